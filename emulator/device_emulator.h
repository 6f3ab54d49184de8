// A stand-in for the target device: it answers the library's requests over a
// pseudo-terminal (or a given tty) on a thread of its own.
//
// The emulator plays the device side of the frame envelope and of the two
// transfer commands. Data blocks are staged at STAGING_BASE + offset; a
// program request copies the staged bytes to its target address when its
// checksum (the complement of the byte sum of the staged bytes) matches.
// Every field of every request is checked; a request that breaks a rule is
// answered with one of the refusal codes below, never with REPLY_ACK.
//
// Faults are injected by rules (see FaultRule and parse_fault_rule); every
// request is logged with its fields and times. POSIX only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace comflash::emulator {

// Protocol constants, as the device sees them.
constexpr uint8_t FRAME_SYNC = 0xA5;
constexpr uint8_t FRAME_TYPE_TRANSFER = 2;
constexpr size_t FRAME_HEADER_LENGTH = 8;  // sync, type, 3 reserved, 2 length, check
constexpr uint8_t CMD_DATA_BLOCK = 1;
constexpr uint8_t CMD_PROGRAM = 2;
constexpr uint8_t FLAG_MORE_SEGMENTS = 0x80;
constexpr uint32_t STAGING_BASE = 0x04000000;
constexpr uint32_t STAGING_SIZE = 0x02000000;  // 32 MiB: up to the next device region
constexpr uint32_t MAX_BLOCK_LENGTH = 1488;
constexpr uint32_t DATA_BLOCK_PREFIX = 12;  // command, sequence, segment length, block length, staging address
constexpr uint32_t PROGRAM_PAYLOAD = 22;
constexpr uint32_t TRAILING_ADDRESS = 0x08000000;

// Reply codes. Only REPLY_ACK acknowledges; the others say why a request was refused.
constexpr uint8_t REPLY_ACK = 5;
constexpr uint8_t REPLY_BAD_FRAME = 0x21;     // frame type, reserved bytes or payload length wrong
constexpr uint8_t REPLY_BAD_COMMAND = 0x22;   // unknown command byte or flags
constexpr uint8_t REPLY_BAD_SEQUENCE = 0x23;  // neither the last number, the one after it, nor 0
constexpr uint8_t REPLY_BAD_FIELDS = 0x24;    // segment length, block length or addresses inconsistent
constexpr uint8_t REPLY_BAD_CHECKSUM = 0x25;  // program checksum does not match the staged bytes

// 115200 baud, 8N1: ten bit times per byte.
constexpr double LINE_BYTE_US = 1e6 / 11520.0;  // 86.8 us

// CLOCK_MONOTONIC in microseconds: the time base of every RequestRecord.
uint64_t monotonic_us();

enum class FaultKind {
    NoReply,         // the request is handled, its reply is not sent
    WrongCode,       // reply code `value` (default 6) in place of the device's own
    WrongSequence,   // the reply echoes the request's sequence + `value` (default 1)
    BadHeaderCheck,  // the reply's header check is off by one
    Noise,           // `value` bytes (default 8) other than 0xA5 before the reply's sync byte
    SplitReply,      // the reply goes out in pieces with `value` ms (default 50) between them
    Delay,           // the reply goes out `value` ms late
    LongPayload,     // the reply payload is `value` bytes long (default 200): 5, the sequence, filler
    CloseLine,       // the emulator closes its end of the line and stops, before replying
    Trickle,         // every byte of the reply, the first included, `value` ms (default 100) after the last
    EndlessReply,    // a header announcing 65535 payload bytes at once, then a payload byte every `value` ms (90)
};

// One fault rule. It matches a request either by index (`request`, the
// 0-based number of the request since start or reset) or by command and/or
// sequence number, and applies to the first `times` requests that match
// (0: every one). With an index, the rule covers that request and, for
// times > 1, the ones right after it. Every matching rule applies; faults
// change only the reply: the request itself is handled as usual.
struct FaultRule {
    FaultKind kind = FaultKind::NoReply;
    uint32_t value = 0;    // meaning per kind; 0 takes the kind's default
    int64_t request = -1;  // >= 0: match by index
    int command = -1;      // CMD_DATA_BLOCK or CMD_PROGRAM (flags ignored); -1: any
    int sequence = -1;     // 0-255; -1: any
    uint32_t times = 1;    // 0: unlimited
};

// Parses one rule of the form  KIND[=VALUE]@MATCH[,MATCH...]
//   KIND  no-reply | wrong-code | wrong-seq | bad-check | noise | split | delay | long | close |
//         trickle | endless-reply
//   MATCH request=N | data | program | any | seq=S | times=N | always
// e.g. "no-reply@request=5", "wrong-code@program,seq=3,times=10",
// "delay=600@request=0", "no-reply@any,always". The @MATCH part is required.
// The full grammar is in emulator/README.md. Returns false (and a reason in *error, when given) for
// text that is not a rule; *rule is then unchanged.
bool parse_fault_rule(const std::string& text, FaultRule* rule, std::string* error = nullptr);
// The rule in the syntax above.
std::string format_fault_rule(const FaultRule& rule);
// The rule syntax with every kind, every match and examples, for --help.
const char* fault_rule_help();

// One request as the emulator received it.
struct RequestRecord {
    uint64_t index = 0;  // 0-based since start or reset
    uint8_t frame_type = 0;
    uint8_t command = 0;  // the command byte as sent, flags included
    uint8_t sequence = 0;
    uint16_t payload_length = 0;
    // Data block fields
    uint32_t segment_length = 0;
    uint32_t block_length = 0;
    // Program fields
    uint32_t target_address = 0;
    uint32_t length = 0;
    uint32_t checksum = 0;
    uint32_t trailing_address = 0;
    // Both
    uint32_t staging_address = 0;
    // What the device made of it: REPLY_ACK or a refusal code, before faults.
    uint8_t verdict = 0;
    // The reply as sent (after faults); replied is false when none went out.
    bool replied = false;
    uint8_t reply_code = 0;
    uint8_t reply_sequence = 0;
    std::string faults;  // the kinds applied, comma separated ("" for none)
    // Times (monotonic_us): first byte (the sync byte) arrived, whole frame
    // arrived (on a paced line: whole after its line time), the reply's first
    // byte started on the line and its last byte handed to the line (0 when none).
    uint64_t first_byte_us = 0;
    uint64_t received_us = 0;
    uint64_t reply_start_us = 0;
    uint64_t reply_us = 0;
};

// One JSON object, no newline: the line format of the request log file.
std::string to_json(const RequestRecord& record);

struct EmulatorOptions {
    std::string tty_path;  // empty: make a pseudo-terminal
    bool pace = false;     // hold requests and send replies at 115200 8N1 line speed
    std::vector<FaultRule> faults;
    uint32_t frame_timeout_ms = 250;  // a frame with no new byte for this long is dropped
    // Bytes put on the line at start, before any request: what a device still
    // answering an earlier download leaves waiting in the host's input.
    std::vector<uint8_t> waiting_input;
};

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

private:
    struct Staging {
        std::vector<uint8_t> bytes;
        uint32_t segment_length = 0;
        bool active = false;
    };
    struct ActiveFault {
        FaultRule rule;
        uint32_t used = 0;
    };
    struct Reply {
        std::vector<uint8_t> bytes;  // noise, then the frame
        size_t sync_at = 0;
        bool send = true;
        bool close_line = false;
        uint32_t delay_ms = 0;
        uint32_t split_gap_ms = 0;
        uint32_t trickle_ms = 0;  // > 0: the bytes from trickle_from on go out one at a time, this far apart
        size_t trickle_from = 0;
    };
    struct Pending {
        RequestRecord record;
        uint64_t generation = 0;
        bool committed = false;
    };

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
    uint8_t judge(const std::vector<uint8_t>& frame, RequestRecord& record);
    Reply make_reply(RequestRecord& record);
    bool sequence_acceptable(uint8_t sequence) const;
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
    std::map<uint32_t, std::vector<uint8_t>> memory_;
    Staging staging_;
    std::vector<RequestRecord> log_;
    LineStats stats_;
    uint64_t downloads_completed_ = 0;
    bool have_last_sequence_ = false;
    uint8_t last_sequence_ = 0;
};

}  // namespace comflash::emulator
