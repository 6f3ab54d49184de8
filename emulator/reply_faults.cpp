// What each fault kind does to a reply, and the reply's bytes built from
// the sum of them.
#include "reply_faults.h"

namespace comflash::emulator {
namespace {

constexpr uint8_t WRONG_CODE_DEFAULT = 6;
constexpr uint32_t WRONG_SEQUENCE_DEFAULT = 1;
constexpr uint32_t NOISE_DEFAULT = 8;
constexpr uint32_t SPLIT_GAP_DEFAULT_MS = 50;
constexpr uint32_t DELAY_DEFAULT_MS = 600;
constexpr uint32_t LONG_PAYLOAD_DEFAULT = 200;
constexpr uint32_t TRICKLE_DEFAULT_MS = 100;
constexpr uint32_t ENDLESS_REPLY_DEFAULT_MS = 90;
constexpr uint32_t ENDLESS_PAYLOAD = 0xFFFF;

// Noise never holds the sync byte, but does hold the flow-control bytes
// 0x11 and 0x13 and the bytes a cooked line would translate.
constexpr uint8_t NOISE_PATTERN[] = {0x11, 0x13, 0x00, 0xFF, 0x5A, 0x0D, 0x0A, 0x03, 0x04, 0x7F};

uint32_t value_or(uint32_t value, uint32_t fallback) { return value != 0 ? value : fallback; }

// The reply's contents as the matching rules leave them, before its bytes are built.
struct ReplyShape {
    uint8_t code = 0;
    uint8_t sequence = 0;
    uint32_t payload_length = 2;
    bool bad_check = false;
    uint32_t noise = 0;
    bool trickle_payload_only = false;
};

bool matches(const ActiveFault& fault, const RequestRecord& record) {
    const FaultRule& rule = fault.rule;
    if (rule.times != 0 && fault.used >= rule.times) return false;
    if (rule.request >= 0 && record.index < uint64_t(rule.request)) return false;
    if (rule.command >= 0 && (record.payload_length < 2 || (record.command & ~FLAG_MORE_SEGMENTS) != rule.command)) {
        return false;
    }
    return rule.sequence < 0 || (record.payload_length >= 2 && record.sequence == rule.sequence);
}

void apply(const FaultRule& rule, ReplyShape& shape, Reply& reply) {
    switch (rule.kind) {
        case FaultKind::NoReply: reply.send = false; break;
        case FaultKind::WrongCode: shape.code = uint8_t(value_or(rule.value, WRONG_CODE_DEFAULT)); break;
        case FaultKind::WrongSequence:
            shape.sequence = uint8_t(shape.sequence + value_or(rule.value, WRONG_SEQUENCE_DEFAULT));
            break;
        case FaultKind::BadHeaderCheck: shape.bad_check = true; break;
        case FaultKind::Noise: shape.noise += value_or(rule.value, NOISE_DEFAULT); break;
        case FaultKind::SplitReply: reply.split_gap_ms = value_or(rule.value, SPLIT_GAP_DEFAULT_MS); break;
        case FaultKind::Delay: reply.delay_ms += value_or(rule.value, DELAY_DEFAULT_MS); break;
        case FaultKind::LongPayload: shape.payload_length = value_or(rule.value, LONG_PAYLOAD_DEFAULT); break;
        case FaultKind::CloseLine: reply.close_line = true; break;
        case FaultKind::Trickle:
            reply.trickle_ms = value_or(rule.value, TRICKLE_DEFAULT_MS);
            shape.trickle_payload_only = false;
            break;
        case FaultKind::EndlessReply:
            reply.trickle_ms = value_or(rule.value, ENDLESS_REPLY_DEFAULT_MS);
            shape.payload_length = ENDLESS_PAYLOAD;
            shape.trickle_payload_only = true;
            break;
    }
}

// Noise, then the frame: code, sequence and filler up to the payload length.
void build_bytes(const ReplyShape& shape, Reply& reply) {
    std::vector<uint8_t> payload(shape.payload_length < 2 ? 2 : shape.payload_length);
    payload[0] = shape.code;
    payload[1] = shape.sequence;
    for (size_t i = 2; i < payload.size(); ++i) payload[i] = uint8_t(i);
    payload.resize(shape.payload_length);
    std::vector<uint8_t> frame = wire::reply_frame(payload);
    if (shape.bad_check) frame[7] = uint8_t(frame[7] + 1);
    for (uint32_t i = 0; i < shape.noise; ++i) reply.bytes.push_back(NOISE_PATTERN[i % sizeof NOISE_PATTERN]);
    reply.sync_at = reply.bytes.size();
    reply.bytes.insert(reply.bytes.end(), frame.begin(), frame.end());
    if (reply.trickle_ms > 0) reply.trickle_from = shape.trickle_payload_only ? reply.sync_at + FRAME_HEADER_LENGTH : 0;
}

}  // namespace

Reply make_reply(std::vector<ActiveFault>& faults, RequestRecord& record) {
    Reply reply;
    ReplyShape shape;
    shape.code = record.verdict;
    shape.sequence = record.sequence;
    for (ActiveFault& fault : faults) {
        if (!matches(fault, record)) continue;
        ++fault.used;
        if (!record.faults.empty()) record.faults += ",";
        record.faults += fault_kind_name(fault.rule.kind);
        apply(fault.rule, shape, reply);
    }
    build_bytes(shape, reply);
    record.reply_code = shape.code;
    record.reply_sequence = shape.sequence;
    return reply;
}

}  // namespace comflash::emulator
