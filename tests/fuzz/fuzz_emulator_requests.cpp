// The emulator's request reader: a byte stream as a host would put it on the
// line, handled by DeviceEmulator::receive exactly as the device thread
// handles what it reads. Input: byte 0 picks a fault rule (none, or one that
// changes the reply without waiting), byte 1 the size of the pieces the
// stream arrives in; the rest is the stream.
//
// The same stream is fed whole to a second emulator: what the device makes of
// a stream must not depend on how it was cut. The frames are found again here
// from the line format alone and compared with the log and the line
// statistics; every reply is a well-formed frame carrying the record's code
// and sequence number; memory holds exactly what acknowledged program
// requests wrote, with their checksum.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device_emulator.h"
#include "image_model.h"

using namespace comflash::emulator;
using comflash::fuzz::check;

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint8_t header_check(const uint8_t* frame) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 6; ++i) sum += frame[i];
    return uint8_t(~sum);
}

// A request as the line format defines it: a sync byte, a header whose check
// holds, a payload of at most 4096 bytes; anything else is skipped a byte at a time.
struct Framing {
    std::vector<std::vector<uint8_t>> frames;
    LineStats stats;
};

Framing find_frames(const uint8_t* data, size_t size) {
    Framing found;
    size_t at = 0;
    for (;;) {
        while (at < size && data[at] != FRAME_SYNC) ++at, ++found.stats.bytes_dropped;
        if (size - at < FRAME_HEADER_LENGTH) return found;
        if (header_check(data + at) != data[at + 7]) {
            ++found.stats.bad_headers;
            ++at;
            continue;
        }
        const size_t payload = le16(data + at + 5);
        if (payload > 4096) {
            ++found.stats.oversized;
            ++at;
            continue;
        }
        if (size - at < FRAME_HEADER_LENGTH + payload) return found;
        found.frames.emplace_back(data + at, data + at + FRAME_HEADER_LENGTH + payload);
        at += FRAME_HEADER_LENGTH + payload;
    }
}

// The fault rules tried: each changes only the reply, and none waits.
bool fault_for(uint8_t selector, FaultRule* rule) {
    static const FaultKind kinds[] = {FaultKind::NoReply,        FaultKind::WrongCode, FaultKind::WrongSequence,
                                      FaultKind::BadHeaderCheck, FaultKind::Noise,     FaultKind::LongPayload,
                                      FaultKind::CloseLine};
    const unsigned pick = selector & 7u;
    if (pick == 0) return false;
    rule->kind = kinds[pick - 1];
    rule->value = (selector & 0x80u) != 0 ? 3 : 0;
    if ((selector & 0x40u) != 0) {
        rule->request = (selector >> 3) & 7u;  // from that request on, once
    } else {
        rule->command = -1;
        rule->times = 0;  // every request
    }
    return true;
}

struct Run {
    std::vector<RequestRecord> log;
    std::map<uint32_t, std::vector<uint8_t>> memory;
    LineStats stats;
    uint64_t completed = 0;
    std::vector<uint8_t> replies;
    bool open = true;
};

Run run(const std::vector<uint8_t>& stream, size_t piece, const FaultRule* fault) {
    DeviceEmulator device;
    if (fault != nullptr) device.add_fault(*fault);
    Run result;
    for (size_t at = 0; at < stream.size() && result.open; at += piece) {
        const size_t count = stream.size() - at < piece ? stream.size() - at : piece;
        result.open = device.receive(stream.data() + at, count, &result.replies);
    }
    result.log = device.log();
    result.memory = device.memory();
    result.stats = device.line_stats();
    result.completed = device.downloads_completed();
    return result;
}

bool same_record(const RequestRecord& a, const RequestRecord& b) {
    return a.index == b.index && a.frame_type == b.frame_type && a.command == b.command && a.sequence == b.sequence &&
           a.payload_length == b.payload_length && a.segment_length == b.segment_length &&
           a.block_length == b.block_length && a.target_address == b.target_address && a.length == b.length &&
           a.checksum == b.checksum && a.trailing_address == b.trailing_address &&
           a.staging_address == b.staging_address && a.verdict == b.verdict && a.replied == b.replied &&
           a.reply_code == b.reply_code && a.reply_sequence == b.reply_sequence && a.faults == b.faults;
}

bool same_stats(const LineStats& a, const LineStats& b) {
    return a.bytes_dropped == b.bytes_dropped && a.bad_headers == b.bad_headers && a.truncated == b.truncated &&
           a.oversized == b.oversized;
}

bool known_verdict(uint8_t verdict) {
    return verdict == REPLY_ACK || verdict == REPLY_BAD_FRAME || verdict == REPLY_BAD_COMMAND ||
           verdict == REPLY_BAD_SEQUENCE || verdict == REPLY_BAD_FIELDS || verdict == REPLY_BAD_CHECKSUM;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FaultRule rule;
    const bool has_fault = fault_for(data[0], &rule);
    const size_t piece = size_t(data[1]) + 1;
    const std::vector<uint8_t> stream(data + 2, data + size);

    const Run pieces = run(stream, piece, has_fault ? &rule : nullptr);
    const Run whole = run(stream, stream.size() + 1, has_fault ? &rule : nullptr);

    check(pieces.open == whole.open, "the line closes whatever pieces the stream came in");
    check(pieces.log.size() == whole.log.size(), "as many requests whatever the pieces");
    for (size_t i = 0; i < pieces.log.size(); ++i) {
        check(same_record(pieces.log[i], whole.log[i]), "the same requests whatever the pieces");
    }
    check(pieces.memory == whole.memory && pieces.completed == whole.completed, "the same memory whatever the pieces");
    check(same_stats(pieces.stats, whole.stats), "the same line statistics whatever the pieces");
    check(pieces.replies == whole.replies, "the same replies whatever the pieces");

    const Run& r = whole;
    const Framing expected = find_frames(stream.data(), stream.size());
    // A close fault ends the line at the first request it matches.
    size_t close_at = expected.frames.size();
    if (has_fault && rule.kind == FaultKind::CloseLine && !expected.frames.empty()) {
        close_at = rule.request >= 0 ? size_t(rule.request) : 0;
    }
    const bool closed = close_at < expected.frames.size();
    check(r.open == !closed, "only a close fault closes the line");
    check(r.log.size() == (closed ? close_at + 1 : expected.frames.size()), "one record per frame on the line");
    if (!closed) check(same_stats(r.stats, expected.stats), "the line statistics count what is no frame");

    // The replies, in order: noise (never a sync byte), then a frame.
    size_t at = 0;
    uint64_t acked_final_programs = 0;
    std::map<uint32_t, const RequestRecord*> last_program;
    for (size_t i = 0; i < r.log.size(); ++i) {
        const RequestRecord& record = r.log[i];
        const std::vector<uint8_t>& frame = expected.frames[i];
        check(record.index == i, "records are numbered from 0");
        check(record.payload_length == frame.size() - FRAME_HEADER_LENGTH && record.frame_type == frame[1],
              "the record is of its frame");
        check(known_verdict(record.verdict), "the verdict is an acknowledgement or a refusal");
        check(record.faults.empty() == !(has_fault && (rule.request < 0 || record.index == uint64_t(rule.request))),
              "a fault applies to the requests it matches");
        const uint8_t base = uint8_t(record.command & ~FLAG_MORE_SEGMENTS);
        if (record.verdict == REPLY_ACK) {
            check(frame[1] == FRAME_TYPE_TRANSFER && frame[2] == 0 && frame[3] == 0 && frame[4] == 0,
                  "an acknowledged frame is a transfer frame");
            if (record.command == CMD_DATA_BLOCK) {
                check(record.block_length >= 1 && record.block_length <= MAX_BLOCK_LENGTH &&
                          record.payload_length == DATA_BLOCK_PREFIX + record.block_length,
                      "an acknowledged data block has its length");
                check(record.staging_address >= STAGING_BASE &&
                          uint64_t(record.staging_address - STAGING_BASE) + record.block_length <=
                              record.segment_length,
                      "an acknowledged data block lies in its segment");
            } else {
                check(base == CMD_PROGRAM && record.payload_length == PROGRAM_PAYLOAD,
                      "only data blocks and program requests are acknowledged");
                check(record.staging_address == STAGING_BASE && record.trailing_address == TRAILING_ADDRESS,
                      "an acknowledged program request names the staging area");
                last_program[record.target_address] = &record;
                if ((record.command & FLAG_MORE_SEGMENTS) == 0) ++acked_final_programs;
            }
        }
        if (!record.replied) {
            check(has_fault && (rule.kind == FaultKind::NoReply || rule.kind == FaultKind::CloseLine) &&
                      !record.faults.empty(),
                  "every request is answered unless a fault withholds it");
            continue;
        }
        while (at < r.replies.size() && r.replies[at] != FRAME_SYNC) ++at;
        check(r.replies.size() - at >= FRAME_HEADER_LENGTH + 2, "a reply is a whole frame");
        const uint8_t* reply = r.replies.data() + at;
        const size_t payload = le16(reply + 5);
        check(reply[1] == FRAME_TYPE_TRANSFER && reply[2] == 0 && reply[3] == 0 && reply[4] == 0,
              "a reply is a transfer frame");
        const bool bad_check = !record.faults.empty() && rule.kind == FaultKind::BadHeaderCheck;
        check((header_check(reply) == reply[7]) != bad_check, "a reply's header check holds unless a fault breaks it");
        check(payload >= 2 && r.replies.size() - at >= FRAME_HEADER_LENGTH + payload, "a reply carries its payload");
        check(reply[8] == record.reply_code && reply[9] == record.reply_sequence, "the reply says what the log says");
        if (record.faults.empty()) {
            check(payload == 2 && record.reply_code == record.verdict && record.reply_sequence == record.sequence,
                  "a reply without faults gives the verdict and the request's number");
        }
        at += FRAME_HEADER_LENGTH + payload;
    }
    if (!closed) check(r.replies.size() == at, "nothing but replies goes to the host");

    check(r.completed == acked_final_programs, "a completed download is an acknowledged last program request");
    check(r.memory.size() == last_program.size(), "memory holds one region per programmed address");
    for (const auto& [address, record] : last_program) {
        const auto region = r.memory.find(address);
        check(region != r.memory.end() && region->second.size() == record->length,
              "a programmed region has the program request's length");
        uint32_t sum = 0;
        for (uint8_t byte : region->second) sum += byte;
        check(uint32_t(~sum) == record->checksum, "a programmed region has the program request's checksum");
    }
    return 0;
}
