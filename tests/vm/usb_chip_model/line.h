// The chip's UART side: a pseudo-terminal whose slave the device (the
// emulator) opens through a symbolic link, the modem lines, and the line
// settings the host made. Shared by the endpoint threads and the control
// requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace chip_model {

// The UART's settings as a chip's registers give them.
struct LineSettings {
    uint32_t baud = 0;  // the rate the chip's divisors give, not the one asked for
    unsigned data_bits = 8;
    char parity = 'N';            // N, O, E, M, S
    unsigned stop_half_bits = 2;  // 2: one stop bit, 3: one and a half, 4: two
    bool breaking = false;
    // "115200 8N1"
    std::string text() const;
    // Start, data, parity and stop bits, the half bit rounded up.
    unsigned frame_bits() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + (stop_half_bits + 1) / 2; }
};

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
    bool ring = false;
};

class Line {
public:
    explicit Line(std::string family) : family_(std::move(family)) {}
    ~Line() { close(); }
    // A new pseudo-terminal, raw, with `link` pointing at its slave. A stale
    // link (to nothing) is replaced; anything else at `link` is an error.
    bool open(const std::string& link, std::string* error);
    void close();

    // Bytes off the line's transmit side to the device. What the device does
    // not take (it stopped reading and the pseudo-terminal is full) is lost,
    // as on a line: a UART sends whether or not the far end listens.
    void send_to_device(const uint8_t* data, size_t size);
    // Bytes the device sent, up to `size`: waits until there are some;
    // 0 when a signal came first.
    size_t receive_from_device(uint8_t* data, size_t size);

    // The host set the UART: says the settings on stderr when they changed
    // ("line 115200 8N1"), and paces the transmit FIFO by them: the chip
    // takes bytes from the host only as fast as it sends them on. 0 baud:
    // no pacing.
    void configure(const LineSettings& settings);
    // Waits (up to one interval, or until a signal) until the transmit FIFO
    // of `fifo` bytes has room for `bytes` more; false while it has not.
    bool wait_for_room(size_t bytes, size_t fifo) const;
    // `bytes` from the host went into the transmit FIFO.
    void transmit(size_t bytes);

    // Bytes the host sent that are still in the transmit FIFO, not yet out
    // on the line. Those the device has not read are past the chip.
    uint32_t waiting_for_device() const;
    // Bytes the device sent that have not gone to the host yet.
    uint32_t waiting_for_host() const;
    // Empties the chip's queues: the transmit FIFO (the line is free at
    // once), and the bytes from the device that have not gone to the host.
    void purge(bool to_device, bool to_host);

    // A pseudo-terminal has no modem lines: the device side shows a device
    // that is powered and ready (CTS, DSR and DCD asserted, no ring).
    ModemInputs inputs() const { return {true, true, true, false}; }
    void set_modem_control(bool dtr, bool rts);
    bool dtr() const;
    bool rts() const;
    // Blocks until the modem control lines changed after `seen` (or stop()),
    // returns the change count.
    uint64_t wait_for_change(uint64_t seen);
    void stop();

    // One line on stderr, with the family first.
    void say(const std::string& text) const;

private:
    std::string family_;
    std::string link_;
    int master_ = -1;
    int slave_ = -1;     // held open, so that the master reads nothing but data while the device is away
    uint64_t lost_ = 0;  // bytes the device did not take since it last did
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t changes_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
    bool stopped_ = false;
    std::string settings_;  // as last said
    // When the last byte in the transmit FIFO has gone out, and one byte's time.
    std::chrono::steady_clock::time_point line_free_{};
    std::chrono::nanoseconds byte_time_{0};
};

}  // namespace chip_model
