// The serial port object: one COM port opened exclusively at 115200 baud,
// 8 data bits, no parity, one stop bit, with synchronous reads and writes
// under fixed read time-outs. One implementation per OS.
//
// Read time-outs (both OSes): a read returns when `count` bytes arrived, when
// 100 ms pass without the next byte once one has arrived, or when
// 10 ms x `count` + 100 ms have passed since it began. A read that fails
// still lasts its time-out, so that a caller hunting for a reply does not
// spin, unless the port is lost: then it returns at once.
#pragma once

#include <cstdint>

#include "serial/output_queue.h"

#if !defined(_WIN32)
#include <termios.h>
#endif

namespace comflash {

// Longest write handed to the OS in one call; longer writes go out in pieces.
constexpr uint32_t SERIAL_WRITE_PIECE = 2048;
constexpr uint32_t SERIAL_READ_FAILED = 0xFFFFFFFFu;
// A write or a drain that the line takes no byte of for this long fails
// rather than blocking the download for ever (CTS held low, an XOFF, a device
// that stopped reading). At 115200 baud a 4 KB driver buffer drains in 360 ms.
constexpr uint32_t SERIAL_STALL_TIMEOUT_MS = 1000;
// Once the driver's output queue is empty, the bytes still in the adapter's
// own buffer, which no driver counts, get the line time of 256 bytes (an
// FT232R's transmit buffer; a 16550's FIFO holds 16) in place of an unbounded
// wait for the chip to report itself empty.
constexpr uint32_t SERIAL_DRAIN_ALLOWANCE_MS = 23;

// Once a write or a drain has stalled (the line took nothing for the stall
// time: a far end that stopped reading), the port takes the line for stalled
// until it sees it move: until then a write that finds no room, and a drain
// whose queue holds no less than at the stall plus what was written since,
// fail at once. So a line that stopped costs one stall time, not one for
// every retry. A write that finds room after waiting for it, or a queue that
// shrank, ends the stall; so does the next open.

// Asked during a write or a drain that waits on a stalled line: true ends the
// wait (the write or drain then fails), so that a cancel is not held up by it.
using StopCheck = bool (*)();

class SerialPort {
public:
    SerialPort();
    ~SerialPort();  // closes the port if it is still open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the port named `name` ("COM1" to "COM255"), and
    // drops any input already waiting: nothing from before the open counts.
    // 1 on success; 0 on failure, and also when the port is already open
    // (which leaves it untouched). `stop`, when not null, is asked while a
    // write or a drain waits for the line.
    int open(const wchar_t* name, StopCheck stop = nullptr);
    // Reads up to `count` bytes within the read time-outs. Returns a nonzero
    // success value, or SERIAL_READ_FAILED; `*received` tells how many bytes
    // were placed in `buffer` either way.
    uint32_t read(uint8_t* buffer, uint32_t count, uint32_t* received);
    // Writes all `count` bytes; returns `count`, or 0 when not every byte
    // went out (and for a count of 0 or a closed port).
    uint32_t write(const uint8_t* data, uint32_t count);
    // Returns once the driver's output queue is empty (the bytes written
    // have left it; an adapter's own buffer may still hold some), or when the
    // line takes none of them for as long as a write would wait, or after an
    // earlier stall has not moved since; false then. A driver that cannot
    // tell its queue counts as empty.
    bool wait_until_sent();
    // wait_until_sent, then the allowance for the adapter's own buffer: the
    // bytes written have left the host.
    bool drain();
    void close();
    void close_if_open();
    int is_open() const { return opened; }
    bool stop_requested() const { return stop_check != nullptr && stop_check(); }
    // True once the OS has said the port's device is gone (an adapter pulled
    // out, a hung-up line): every later read and write fails at once. Stays
    // true until the next open.
    bool lost() const { return gone; }

private:
#if defined(_WIN32)
    // After a failed read or write: notes a device that is gone, or clears the line error.
    void note_failure(unsigned long error);
    // Clears a line error; notes a device that is gone.
    void check_line();
    // Hands `length` bytes to the driver under the stall rule; false when not all were taken.
    bool write_piece(const uint8_t* bytes, uint32_t length);
    // The bytes in the driver's output queue into `queued`; false when the
    // driver cannot tell (a device that is gone is noted).
    bool output_queued(unsigned long& queued);
    void* handle;  // HANDLE; INVALID_HANDLE_VALUE while closed
#else
    // The end of the next slice of a wait that ends at `deadline_us`: a stop is looked for between slices.
    uint64_t stop_slice_end(uint64_t deadline_us) const;
    // The bytes in the driver's output queue into `queued`; false when the
    // driver cannot tell (a device that is gone is noted).
    bool output_queued(unsigned long& queued);
    int handle;  // file descriptor; -1 while closed
    termios saved_settings;
    bool low_latency_set;
#endif
    // A write or a drain failed for a line that took nothing: the stall rule above.
    void note_stall();
    int32_t opened;
    bool gone;
    LineStall line_stall;
    StopCheck stop_check;
};

}  // namespace comflash
