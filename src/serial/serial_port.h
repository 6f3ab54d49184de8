// The serial port object: one COM port opened exclusively at 115200 baud,
// 8 data bits, no parity, one stop bit, with synchronous reads and writes
// under fixed read time-outs. One implementation per OS.
//
// Read time-outs (both OSes): a read returns when `count` bytes arrived, when
// 100 ms pass without the next byte once one has arrived, or when
// 10 ms x `count` + 100 ms have passed since it began.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <termios.h>
#endif

namespace comflash {

// Longest write handed to the OS in one call; longer writes go out in pieces.
constexpr uint32_t SERIAL_WRITE_PIECE = 2048;
constexpr uint32_t SERIAL_READ_FAILED = 0xFFFFFFFFu;

class SerialPort {
public:
    SerialPort();
    ~SerialPort();  // closes the port if it is still open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the port named `name` ("COM1" to "COM255"), and
    // drops any input already waiting: nothing from before the open counts.
    // 1 on success; 0 on failure, and also when the port is already open
    // (which leaves it untouched).
    int open(const wchar_t* name);
    // Reads up to `count` bytes within the read time-outs. Returns a nonzero
    // success value, or SERIAL_READ_FAILED; `*received` tells how many bytes
    // were placed in `buffer` either way.
    uint32_t read(uint8_t* buffer, uint32_t count, uint32_t* received);
    // Writes all `count` bytes; returns `count`, or 0 when not every byte
    // went out (and for a count of 0 or a closed port).
    uint32_t write(const uint8_t* data, uint32_t count);
    // Returns once the bytes written have left the host, or when the line
    // takes none of them for as long as a write would wait; false then.
    bool drain();
    void close();
    void close_if_open();
    int is_open() const { return opened; }

private:
#if defined(_WIN32)
    void* handle;  // HANDLE; INVALID_HANDLE_VALUE while closed
#else
    int handle;  // file descriptor; -1 while closed
    termios saved_settings;
    bool low_latency_set;
#endif
    int32_t opened;
};

}  // namespace comflash
