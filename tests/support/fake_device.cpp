/*
 * Plays the far end of a serial line for the download engine without real time passing: each call
 * moves or reads the virtual clock instead of waiting. Bytes written by the engine gather into one
 * pending request. When its announced length is reached, the request takes the next scripted
 * reply, is recorded, and has its answer queued by arrival time for later reads. A request whose
 * acknowledgement went out intact is also handed to the device model, which holds the resulting
 * memory. The engine's callbacks are static and reach the instance through one shared pointer.
 */
#include "support/fake_device.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "engine/download_engine.h"
#include "support/virtual_clock.h"

namespace comflash::testing {
namespace {

constexpr uint32_t INTERVAL_TIMEOUT_MS = 100;
constexpr uint32_t TOTAL_TIMEOUT_PER_BYTE_MS = 10;
constexpr uint32_t TOTAL_TIMEOUT_CONSTANT_MS = 100;

// Is `a` later than `b` on a 32-bit clock that may wrap?
bool later(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// Needs at least 7 pending bytes, which the caller checks first. The length is little-endian: 10
// 02 in bytes 5 and 6 means 0x0210, so the frame is 8 + 528 = 536 bytes.
size_t announced_frame_length(const std::vector<uint8_t>& pending) { return 8 + size_t(pending[5] | pending[6] << 8); }

}  // namespace

FakeDevice* FakeDevice::active_ = nullptr;

uint32_t ReceivedFrame::field32(size_t offset) const {
    (void)bytes.at(offset + 3);  // out_of_range for a frame too short
    return emulator::wire::le32(bytes.data() + offset);
}

uint16_t ReceivedFrame::field16(size_t offset) const {
    (void)bytes.at(offset + 1);
    return emulator::wire::le16(bytes.data() + offset);
}

FakeDevice::FakeDevice() { active_ = this; }

FakeDevice::~FakeDevice() {
    // A device that was replaced by a newer one must not switch the newer one off. Destroying the
    // active device leaves none active, even if an older one still exists.
    if (active_ == this) active_ = nullptr;
}

// The installed functions are static, so calls go to whichever device is active when they are
// made, not necessarily to this one.
void FakeDevice::attach(DownloadEngine& engine) const {
    engine.read_fn = &FakeDevice::read;
    engine.write_fn = &FakeDevice::write;
    engine.drain_fn = &FakeDevice::drain;
    engine.sent_fn = &FakeDevice::sent;
    engine.port_lost_fn = &FakeDevice::port_lost;
}

bool FakeDevice::port_lost() { return active_ != nullptr && active_->lost_; }

uint32_t FakeDevice::read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    if (active_ == nullptr) {
        *received = 0;
        return 0xFFFFFFFF;
    }
    return active_->do_read(buffer, count, received);
}

uint32_t FakeDevice::write(const uint8_t* data, uint32_t count) {
    return active_ == nullptr ? 0 : active_->do_write(data, count);
}

void FakeDevice::drain() {
    if (active_ != nullptr) active_->drains_.push_back(VirtualClock::now());
}

bool FakeDevice::sent() {
    if (active_ == nullptr) return false;
    active_->sents_.push_back(VirtualClock::now());
    // Runs before the stall count is looked at, so a hook that calls stall_sent affects this very
    // wait.
    if (active_->sent_hook_) active_->sent_hook_();
    if (active_->stalled_sents_ == 0) {
        VirtualClock::advance(active_->queue_ms_);
        return true;
    }
    --active_->stalled_sents_;
    VirtualClock::advance(active_->stall_ms_);
    return false;
}

void FakeDevice::script(std::initializer_list<Reply> replies) { script_.insert(script_.end(), replies); }

void FakeDevice::push(Reply reply, size_t times) { script_.insert(script_.end(), times, reply); }

void FakeDevice::put_line(const std::vector<uint8_t>& bytes, uint32_t delay_ms, uint32_t spacing_ms) {
    // The line keeps bytes in order of arrival: a reply sent now goes ahead of
    // bytes put there earlier to arrive later.
    uint32_t at = VirtualClock::now() + delay_ms;
    for (uint8_t byte : bytes) {
        // Searches from the back and stops at the first byte that is not later, so bytes with
        // equal arrival times keep the order they were put in. With a byte due at 500, a reply due
        // at 200 goes in ahead of it.
        auto place = line_.end();
        while (place != line_.begin() && later(std::prev(place)->first, at)) --place;
        line_.emplace(place, at, byte);
        at += spacing_ms;
    }
}

std::vector<ReceivedFrame> FakeDevice::data_blocks() const {
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& frame : frames_) {
        if (frame.is_data_block()) out.push_back(frame);
    }
    return out;
}

std::vector<ReceivedFrame> FakeDevice::programs() const {
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& frame : frames_) {
        if (frame.is_program()) out.push_back(frame);
    }
    return out;
}

const std::vector<uint8_t>& FakeDevice::memory(uint32_t address) const {
    // Static, so the reference returned for an address never programmed stays valid.
    static const std::vector<uint8_t> none;
    const auto found = model_.memory().find(address);
    return found == model_.memory().end() ? none : found->second;
}

uint32_t FakeDevice::do_read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    if (read_hook_) read_hook_();
    read_counts_.push_back(count);
    if (lost_) {
        ++calls_after_loss_;
        *received = 0;
        return 0xFFFFFFFF;
    }
    // Taken after the hook, so time the hook spends does not count against this read's time-outs.
    const uint32_t start = VirtualClock::now();
    const uint32_t deadline = start + TOTAL_TIMEOUT_PER_BYTE_MS * count + TOTAL_TIMEOUT_CONSTANT_MS;
    uint32_t got = 0;
    uint32_t last = start;  // when the previous byte was taken
    while (got < count && !line_.empty()) {
        const uint32_t arrival = line_.front().first;
        // A byte that was already waiting counts as taken at the current moment; otherwise the
        // clock arithmetic below would go backwards.
        const uint32_t taken = later(arrival, last) ? arrival : last;
        // A byte too late for this read stays on the line for the next one.
        if (later(taken, deadline)) break;
        // The gap limit applies only after the first byte, and a gap of exactly 100 ms still
        // continues the read.
        if (got > 0 && taken - last > INTERVAL_TIMEOUT_MS) break;
        buffer[got++] = line_.front().second;
        line_.pop_front();
        last = taken;
    }
    uint32_t end = last;
    if (got < count) {
        end = deadline;
        // A short read ends at whichever limit comes first. With 7 asked the deadline is 170 ms:
        // if the last byte came at 0 the read ends at 100, if it came at 150 it ends at 170.
        if (got > 0 && later(deadline, last + INTERVAL_TIMEOUT_MS)) end = last + INTERVAL_TIMEOUT_MS;
    }
    VirtualClock::advance(end - start);
    *received = got;
    return 1;
}

// Peeking lets the first write of a request learn its fate while the entry stays for the complete
// frame. The default is never used up.
Reply FakeDevice::next_reply(bool consume) {
    if (script_.empty()) return default_reply_;
    const Reply reply = script_.front();
    if (consume) script_.pop_front();
    return reply;
}

uint32_t FakeDevice::do_write(const uint8_t* data, uint32_t count) {
    if (count == 0) return 0;
    if (lost_) {
        ++calls_after_loss_;
        return 0;
    }
    // Nothing pending means this write starts a new request, the only point where a first-write
    // failure can apply.
    if (pending_.empty()) {
        const Reply reply = next_reply(false);
        if (reply == Reply::gone_at_write) {
            next_reply(true);
            lost_ = true;
            ++failed_writes_;
            return 0;
        }
        if (reply == Reply::write_failure) {
            next_reply(true);
            ++failed_writes_;
            return 0;
        }
        fail_next_write_ = reply == Reply::block_write_failure;
    } else if (fail_next_write_) {
        // The request's bytes so far are lost with it.
        next_reply(true);
        fail_next_write_ = false;
        // With nothing pending, the next write is treated as a new request and looks up its own
        // reply.
        pending_.clear();
        pending_writes_.clear();
        ++failed_writes_;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (pending_.empty() && data[i] != 0xA5) continue;  // not a frame start
        pending_.push_back(data[i]);
    }
    pending_writes_.push_back(count);
    if (pending_.size() >= 8 && pending_.size() >= announced_frame_length(pending_)) frame_complete();
    return count;
}

void FakeDevice::frame_complete() {
    ReceivedFrame frame;
    // Swapping with the empty frame also clears the pending state for the next request.
    frame.bytes.swap(pending_);
    frame.writes.swap(pending_writes_);
    frame.at_ms = VirtualClock::now();
    // A request made of one write has no second write to fail: block_write_failure
    // scripted for it answers as an acknowledgement.
    frame.reply = next_reply(true);
    fail_next_write_ = false;
    // Must come before the move below, which empties the frame that answer reads.
    answer(frame, frame.reply);
    frames_.push_back(std::move(frame));
}

void FakeDevice::answer(const ReceivedFrame& frame, Reply reply) {
    const uint8_t sequence = frame.bytes.size() > 9 ? frame.bytes[9] : 0;
    std::vector<uint8_t> out;
    bool acknowledged = false;
    switch (reply) {
        case Reply::ack:
        case Reply::block_write_failure:
            out = reply_frame({5, sequence});
            acknowledged = true;
            break;
        case Reply::noise_before_sync:
            out = {0x00, 0x5A, 0xFF, 0x13};
            {
                const std::vector<uint8_t> ack = reply_frame({5, sequence});
                out.insert(out.end(), ack.begin(), ack.end());
            }
            acknowledged = true;
            break;
        case Reply::wrong_code: out = reply_frame({6, sequence}); break;
        // The casts wrap as the 8-bit sequence does: for sequence 0 the previous number is 255.
        case Reply::wrong_sequence: out = reply_frame({5, uint8_t(sequence - 1)}); break;
        case Reply::late_refusal: out = reply_frame({6, uint8_t(sequence - 1)}); break;
        case Reply::eighth_back: out = reply_frame({5, uint8_t(sequence - 8)}); break;
        case Reply::ninth_back: out = reply_frame({5, uint8_t(sequence - 9)}); break;
        case Reply::next_sequence: out = reply_frame({5, uint8_t(sequence + 1)}); break;
        case Reply::extra_payload_byte: out = reply_frame({5, sequence, 0}); break;
        case Reply::bad_header_check:
            out = reply_frame({5, sequence});
            // Byte 7 is the header check, so FB becomes FC while the payload stays correct.
            out[7] = uint8_t(out[7] + 1);
            break;
        case Reply::short_payload:
            out = reply_frame({5, sequence});
            // The header still announces 2 payload bytes, so a reader waits for one that does not
            // come.
            out.pop_back();
            break;
        case Reply::one_byte_payload: out = reply_frame({5}); break;
        case Reply::oversized_payload: {
            std::vector<uint8_t> payload(200, 0);
            payload[0] = 5;
            payload[1] = sequence;
            out = reply_frame(payload);
            break;
        }
        case Reply::gone_at_reply: lost_ = true; break;
        case Reply::silence:
        case Reply::write_failure:
        case Reply::gone_at_write: break;
    }
    put_line(out);
    // A request the device never acknowledged left nothing behind.
    if (!acknowledged) return;
    // Damaged acknowledgements, such as a short payload, do not get this far, so the model sees
    // such a request only if it is sent again and acknowledged. The record is dropped; the effect
    // stays in the model.
    emulator::RequestRecord record;
    model_.judge(frame.bytes, record);
}

}  // namespace comflash::testing
