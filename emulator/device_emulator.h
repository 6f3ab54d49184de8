// A stand-in for the target device: it answers the library's requests over a
// pseudo-terminal (or a given tty) on a thread of its own.
//
// This is the line: frame hunting, pacing, the reply's timing and the
// pseudo-terminal's care. The device's rules are DeviceModel's
// (device_model.h), the faulty replies make_reply's (reply_faults.h, rules
// as in fault_rule.h); every request is logged with its fields and times
// (request_record.h). POSIX only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_frame.h"
#include "device_model.h"
#include "fault_rule.h"
#include "reply_faults.h"
#include "request_record.h"

namespace comflash::emulator {

// CLOCK_MONOTONIC in microseconds: the time base of every RequestRecord.
uint64_t monotonic_us();

struct EmulatorOptions {
    std::string tty_path;  // empty: make a pseudo-terminal
    bool pace = false;     // hold requests and send replies at 115200 8N1 line speed
    std::vector<FaultRule> faults;
    uint32_t frame_timeout_ms = 250;  // a frame with no new byte for this long is dropped
    // Bytes put on the line at start, before any request: what a device still
    // answering an earlier download leaves waiting in the host's input.
    std::vector<uint8_t> waiting_input;
};

// --waiting-input's text: an even, non-zero number of hex digits, two to a
// byte. False for anything else; *bytes is then unchanged.
bool parse_waiting_input(const std::string& hex, std::vector<uint8_t>* bytes);

// Counts of line traffic that did not make a request.
struct LineStats {
    uint64_t bytes_dropped = 0;  // bytes skipped while hunting for a sync byte
    uint64_t bad_headers = 0;    // a sync byte followed by a header that fails its check
    uint64_t truncated = 0;      // frames that stopped arriving before their end
    uint64_t oversized = 0;      // headers announcing more payload than any request carries
};

class DeviceEmulator {
public:
    DeviceEmulator() = default;
    ~DeviceEmulator();  // stops the thread and closes the line
    DeviceEmulator(const DeviceEmulator&) = delete;
    DeviceEmulator& operator=(const DeviceEmulator&) = delete;

    // Opens the line (a new pseudo-terminal, or options.tty_path) and starts
    // the device thread. False, with a reason in *error, when the line cannot
    // be opened or the emulator already runs.
    bool start(const EmulatorOptions& options, std::string* error = nullptr);
    // Stops the thread and closes the line. Memory and log stay readable.
    void stop();
    // True from start() until stop() or a CloseLine fault.
    bool running() const;
    // The path the host opens: the pseudo-terminal's slave, or options.tty_path.
    const std::string& slave_path() const { return slave_path_; }

    void add_fault(const FaultRule& rule);
    void clear_faults();
    // Forgets memory, staging, log, request count, statistics and the
    // sequence history, and discards bytes waiting on the line in both
    // directions. Fault rules stay; their counts start afresh.
    void reset();

    // Programmed memory per target address.
    std::map<uint32_t, std::vector<uint8_t>> memory() const;
    // The bytes programmed at `target_address`; empty when none.
    std::vector<uint8_t> memory_at(uint32_t target_address) const;
    std::vector<RequestRecord> log() const;
    size_t request_count() const;
    LineStats line_stats() const;
    // Program requests without FLAG_MORE_SEGMENTS that were acknowledged.
    uint64_t downloads_completed() const;

    // Waits until at least `count` requests have been logged (their replies
    // sent or withheld), or the emulator stopped, or `timeout_ms` passed.
    bool wait_for_requests(size_t count, uint32_t timeout_ms) const;

    // Writes each programmed region to `directory`/<address as 8 hex digits>.bin.
    bool dump_memory(const std::string& directory, std::string* error = nullptr) const;
    // Writes the log to `path` as JSON lines.
    bool write_log(const std::string& path, std::string* error = nullptr) const;

    // For an emulator that is not started: takes `count` bytes as if they had
    // just arrived on the line and handles, in the calling thread, every
    // request they complete, exactly as the device thread does; the replies
    // are appended to *replies. Bytes of a frame not yet whole wait for the
    // next call. Faults that wait (delay, split, trickle, endless-reply) wait
    // here too. False when a fault closed the line, or when it runs.
    bool receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>* replies);

private:
    struct Pending {
        RequestRecord record;
        uint64_t generation = 0;
        bool committed = false;
    };

    // Opens `tty_path`, or a new pseudo-terminal when it is empty. False,
    // with the reason, when it cannot.
    bool open_line(const std::string& tty_path, std::string* error);
    // Opens a new pseudo-terminal: master_fd_, slave_path_, slave_hold_fd_
    // and close_watch_fd_. False, with the reason, when it cannot.
    bool open_pseudo_terminal(std::string* error);

    // Device thread
    void thread_main();
    void release_stale_claim();
    void drain_close_events();
    bool service_wake();
    bool parse_input();
    void drop_input(size_t count);
    bool handle_frame(const std::vector<uint8_t>& frame, uint64_t first_byte_us, uint64_t received_us);
    bool send_reply(const Reply& reply, Pending& pending);
    void commit(Pending& pending, bool line_closed);
    bool write_all(const uint8_t* data, size_t length);
    bool wait_until_us(uint64_t deadline_us);  // false when asked to stop or flush
    // With mutex_ held
    bool stop_requested_locked() const { return stop_requested_; }
    bool interrupted_locked() const { return stop_requested_ || flush_requested_; }

    bool stop_requested() const;
    bool interrupted() const;
    void wake();
    void close_line();

    EmulatorOptions options_;
    std::string slave_path_;
    int master_fd_ = -1;       // the line as the emulator reads and writes it
    int slave_hold_fd_ = -1;   // keeps the pty alive while the host has it closed
    int close_watch_fd_ = -1;  // inotify: the slave closed by someone
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::vector<uint8_t>* replies_ = nullptr;  // receive(): where the replies go in place of the line

    // Owned by the device thread.
    std::vector<uint8_t> input_;
    std::vector<uint64_t> input_times_;  // arrival time of each byte in input_
    uint64_t last_input_us_ = 0;
    uint64_t line_free_us_ = 0;  // pacing: when the line has carried what came so far

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    bool running_ = false;
    bool stop_requested_ = false;
    bool flush_requested_ = false;
    uint64_t generation_ = 0;  // stepped by reset(): records of an older one are dropped
    uint64_t next_index_ = 0;
    std::vector<ActiveFault> faults_;
    DeviceModel model_;
    std::vector<RequestRecord> log_;
    LineStats stats_;
};

}  // namespace comflash::emulator
