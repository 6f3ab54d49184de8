// The chip's UART side: a pseudo-terminal whose slave the device (the
// emulator) opens through a symbolic link, the modem lines, and the line
// settings the host made. Shared by the endpoint threads and the control
// requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace chip_model {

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
    int master() const { return master_; }

    // Bytes the host sent that the device has not read yet: the chip's
    // transmit queue.
    uint32_t waiting_for_device() const;
    // Bytes the device sent that have not gone to the host yet.
    uint32_t waiting_for_host() const;
    // Drops what the chip holds, in either direction.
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

    // Says the line's settings on stderr when they changed ("115200 8N1").
    void settings(const std::string& text);
    // One line on stderr, with the family first.
    void say(const std::string& text) const;

private:
    std::string family_;
    std::string link_;
    int master_ = -1;
    int slave_ = -1;  // held open, so that the master reads nothing but data while the device is away
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t changes_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
    bool stopped_ = false;
    std::string settings_;
};

// "115200 8N1" from the parts the chips encode.
std::string describe_line(uint32_t baud, int data_bits, char parity, const char* stop_bits);

}  // namespace chip_model
