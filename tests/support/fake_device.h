// A scripted device behind a channel's ReadFn/WriteFn pair, on the virtual
// clock. It parses every request frame it is sent, records it, and answers
// by its script (then by a default, normally an acknowledgement echoing the
// request's sequence number). Acknowledged requests go to the emulator's
// device model (emulator/device_model.h), which stages the data blocks and
// programs memory by the device's rules, so a test can compare what the
// device was given with the image; its replies are built with the device's
// own frame code.
//
// ReadFn and WriteFn take no context, so one FakeDevice at a time is active:
// the one constructed last.
//
// Line timing follows the channel's read time-outs: a read of n bytes ends
// when n bytes have arrived, 100 ms after the last byte, or 10 n + 100 ms
// after it began, and moves the virtual clock to that moment. A read on a
// silent line thus costs exactly 10 n + 100 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "device_model.h"
#include "protocol/link.h"

namespace comflash {
class DownloadEngine;
}

namespace comflash::testing {

enum class Reply {
    ack,                  // A5 02 00 00 00 02 00 FB 05 <sequence>
    wrong_code,           // 06 <sequence>
    wrong_sequence,       // 05 <sequence - 1>: the previous request's acknowledgement, late
    late_refusal,         // 06 <sequence - 1>: the previous request's refusal, late
    eighth_back,          // 05 <sequence - 8>: the oldest number still taken for a late reply
    ninth_back,           // 05 <sequence - 9>: too old to be a late reply
    next_sequence,        // 05 <sequence + 1>: a number no request has carried yet
    extra_payload_byte,   // 05 <sequence> 00
    bad_header_check,     // an acknowledgement whose check byte is off by one
    silence,              // no reply at all
    noise_before_sync,    // a few other bytes, then an acknowledgement
    short_payload,        // announces 2 payload bytes, sends only 05
    oversized_payload,    // announces and sends 200 bytes, starting 05 <sequence>
    write_failure,        // the request's first write reports failure; nothing goes out
    block_write_failure,  // the request's second write (a data block's bytes) reports failure
    one_byte_payload,     // announces and sends 1 payload byte: 05
    gone_at_write,        // the device is pulled out: the request's first write fails, the port is lost
    gone_at_reply,        // the request arrives whole, then the device is pulled out before its reply
};

struct ReceivedFrame {
    std::vector<uint8_t> bytes;    // the whole frame as it arrived
    std::vector<uint32_t> writes;  // sizes of the writes that carried it
    uint32_t at_ms = 0;            // virtual time when it was complete
    Reply reply = Reply::ack;      // how it was answered

    uint8_t command() const { return bytes.at(8); }
    uint8_t sequence() const { return bytes.at(9); }
    uint32_t field32(size_t offset) const;
    uint16_t field16(size_t offset) const;
    bool is_data_block() const { return command() == 1; }
    bool is_program() const { return (command() & 0x7F) == 2; }
    // Data block fields.
    uint32_t segment_length() const { return field32(10); }
    uint16_t block_length() const { return field16(14); }
    uint32_t staging_address() const { return field32(16); }
    std::vector<uint8_t> block() const {
        return bytes.size() > 20 ? std::vector<uint8_t>(bytes.begin() + 20, bytes.end()) : std::vector<uint8_t>();
    }
    // Program fields.
    uint8_t flags() const { return uint8_t(command() & 0x80); }
    uint32_t target_address() const { return field32(10); }
    uint32_t length() const { return field32(14); }
    uint32_t program_staging() const { return field32(18); }
    uint32_t checksum() const { return field32(22); }
    uint32_t trailing_address() const { return field32(26); }
};

class FakeDevice {
public:
    FakeDevice();
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // Installs the device's read and write into the engine.
    void attach(DownloadEngine& engine) const;
    static uint32_t read(uint8_t* buffer, uint32_t count, uint32_t* received);
    static uint32_t write(const uint8_t* data, uint32_t count);
    // Every request has left at once on this line; the calls are counted.
    static void drain();
    // The driver's queue is empty at once, unless the line is set to stall;
    // the calls are counted.
    static bool sent();
    // True once a device_gone reply has pulled the device out; from then on
    // every read returns at once with nothing and every write fails.
    static bool port_lost();

    // Answers for the next requests, in order, one per request.
    void script(std::initializer_list<Reply> replies);
    void push(Reply reply, size_t times = 1);
    // The answer once the script has run out.
    void set_default(Reply reply) { default_reply_ = reply; }
    // The next `times` waits for the queue to empty fail, as on a line whose
    // far end stopped reading, each after `stall_ms` of virtual time.
    void stall_sent(size_t times, uint32_t stall_ms = 0) {
        stalled_sents_ = times;
        stall_ms_ = stall_ms;
    }
    // Every wait for the queue to empty lasts `ms` of virtual time: a line
    // slower than its speed (a busy adapter, flow control).
    void queue_empties_after(uint32_t ms) { queue_ms_ = ms; }
    // Called at the start of every read, before the line is looked at: what
    // another thread might do while the engine waits for a reply.
    void on_read(std::function<void()> hook) { read_hook_ = std::move(hook); }
    // Called at the start of every wait for the queue to empty.
    void on_sent(std::function<void()> hook) { sent_hook_ = std::move(hook); }

    // Raw bytes on the line, the first arriving `delay_ms` after now and each
    // next one `spacing_ms` later.
    void put_line(const std::vector<uint8_t>& bytes, uint32_t delay_ms = 0, uint32_t spacing_ms = 0);
    size_t pending_line_bytes() const { return line_.size(); }

    const std::vector<ReceivedFrame>& frames() const { return frames_; }
    std::vector<ReceivedFrame> data_blocks() const;
    std::vector<ReceivedFrame> programs() const;
    // Sizes asked by every read call, in order.
    const std::vector<uint32_t>& read_counts() const { return read_counts_; }
    size_t failed_writes() const { return failed_writes_; }
    // Reads and writes tried after the device was pulled out.
    size_t calls_after_loss() const { return calls_after_loss_; }
    // Virtual times at which the engine waited for its output to leave.
    const std::vector<uint32_t>& drains() const { return drains_; }
    // Virtual times at which the engine waited for the driver's queue to empty.
    const std::vector<uint32_t>& sents() const { return sents_; }

    // What the acknowledged program commands wrote at `address` (the last one wins).
    const std::vector<uint8_t>& memory(uint32_t address) const;
    bool programmed(uint32_t address) const { return model_.memory().count(address) != 0; }

    // The reply frame for a payload, as the device sends it.
    static std::vector<uint8_t> reply_frame(const std::vector<uint8_t>& payload, uint8_t frame_type = 2) {
        return emulator::wire::reply_frame(payload, frame_type);
    }

private:
    uint32_t do_read(uint8_t* buffer, uint32_t count, uint32_t* received);
    uint32_t do_write(const uint8_t* data, uint32_t count);
    Reply next_reply(bool consume);
    void frame_complete();
    void answer(const ReceivedFrame& frame, Reply reply);

    std::deque<Reply> script_;
    Reply default_reply_ = Reply::ack;
    std::deque<std::pair<uint32_t, uint8_t>> line_;  // arrival time, byte
    std::vector<uint8_t> pending_;                   // the request being received
    std::vector<uint32_t> pending_writes_;
    bool fail_next_write_ = false;
    bool lost_ = false;
    size_t calls_after_loss_ = 0;
    std::vector<ReceivedFrame> frames_;
    std::vector<uint32_t> read_counts_;
    size_t failed_writes_ = 0;
    std::vector<uint32_t> drains_;
    std::vector<uint32_t> sents_;
    size_t stalled_sents_ = 0;
    uint32_t stall_ms_ = 0;
    uint32_t queue_ms_ = 0;
    emulator::DeviceModel model_;  // what the acknowledged requests did
    std::function<void()> read_hook_;
    std::function<void()> sent_hook_;

    static FakeDevice* active_;
};

}  // namespace comflash::testing
