// The device's rules for a request: its envelope, its sequence number, then
// the data block's place in the staged run or the program request's fields
// and checksum.
#include "device_model.h"

namespace comflash::emulator {
namespace {

bool is_data_block(uint8_t command) { return command == CMD_DATA_BLOCK; }
bool is_program(uint8_t command) { return (command & ~FLAG_MORE_SEGMENTS) == CMD_PROGRAM; }

// The request's fields into *record, as far as the payload holds them.
void decode(const std::vector<uint8_t>& frame, RequestRecord& record) {
    const uint8_t* payload = frame.data() + FRAME_HEADER_LENGTH;
    const size_t payload_length = frame.size() - FRAME_HEADER_LENGTH;
    record.frame_type = frame[1];
    record.payload_length = uint16_t(payload_length);
    if (payload_length >= 2) {
        record.command = payload[0];
        record.sequence = payload[1];
    }
    if (is_data_block(record.command) && payload_length >= DATA_BLOCK_PREFIX) {
        record.segment_length = wire::le32(payload + 2);
        record.block_length = wire::le16(payload + 6);
        record.staging_address = wire::le32(payload + 8);
    }
    if (is_program(record.command) && payload_length >= PROGRAM_PAYLOAD) {
        record.target_address = wire::le32(payload + 2);
        record.length = wire::le32(payload + 6);
        record.staging_address = wire::le32(payload + 10);
        record.checksum = wire::le32(payload + 14);
        record.trailing_address = wire::le32(payload + 18);
    }
}

// REPLY_ACK when the frame's type, reserved bytes, command and payload
// length are those of a transfer request; the refusal code otherwise.
uint8_t envelope_verdict(const std::vector<uint8_t>& frame, const RequestRecord& record) {
    const size_t payload_length = frame.size() - FRAME_HEADER_LENGTH;
    if (frame[1] != FRAME_TYPE_TRANSFER || frame[2] != 0 || frame[3] != 0 || frame[4] != 0 || payload_length < 2) {
        return REPLY_BAD_FRAME;
    }
    if (is_data_block(record.command)) {
        const bool whole =
            payload_length >= DATA_BLOCK_PREFIX && payload_length == DATA_BLOCK_PREFIX + record.block_length;
        return whole ? REPLY_ACK : REPLY_BAD_FRAME;
    }
    if (is_program(record.command)) return payload_length == PROGRAM_PAYLOAD ? REPLY_ACK : REPLY_BAD_FRAME;
    return REPLY_BAD_COMMAND;
}

}  // namespace

uint8_t DeviceModel::judge(const std::vector<uint8_t>& frame, RequestRecord& record) {
    decode(frame, record);
    const uint8_t envelope = envelope_verdict(frame, record);
    if (envelope != REPLY_ACK) return envelope;
    if (!sequence_acceptable(record.sequence)) return REPLY_BAD_SEQUENCE;
    have_last_sequence_ = true;
    last_sequence_ = record.sequence;
    if (is_data_block(record.command))
        return stage_block(frame.data() + FRAME_HEADER_LENGTH + DATA_BLOCK_PREFIX, record);
    return program(record);
}

bool DeviceModel::sequence_acceptable(uint8_t sequence) const {
    // A download starts at 0; each request steps the number and a repeated
    // attempt repeats the number of the request that failed.
    if (sequence == 0 || !have_last_sequence_) return sequence == 0;
    return sequence == last_sequence_ || sequence == uint8_t(last_sequence_ + 1);
}

uint8_t DeviceModel::stage_block(const uint8_t* block, const RequestRecord& record) {
    const uint32_t length = record.block_length;
    if (length == 0 || length > MAX_BLOCK_LENGTH || record.segment_length > STAGING_SIZE ||
        record.staging_address < STAGING_BASE) {
        return REPLY_BAD_FIELDS;
    }
    const uint64_t offset = record.staging_address - STAGING_BASE;
    if (offset + length > record.segment_length) return REPLY_BAD_FIELDS;
    if (offset == 0) {
        staging_.bytes.clear();
        staging_.segment_length = record.segment_length;
        staging_.active = true;
    } else if (!staging_.active || staging_.segment_length != record.segment_length ||
               staging_.bytes.size() != offset) {
        return REPLY_BAD_FIELDS;  // not where the staged run ends
    }
    staging_.bytes.insert(staging_.bytes.end(), block, block + length);
    return REPLY_ACK;
}

uint8_t DeviceModel::program(const RequestRecord& record) {
    if (record.staging_address != STAGING_BASE || record.trailing_address != TRAILING_ADDRESS) return REPLY_BAD_FIELDS;
    const uint32_t length = record.length;
    if (length > 0 && (!staging_.active || staging_.segment_length != length || staging_.bytes.size() != length)) {
        return REPLY_BAD_FIELDS;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += staging_.bytes[i];
    if (uint32_t(~sum) != record.checksum) return REPLY_BAD_CHECKSUM;
    memory_[record.target_address].assign(staging_.bytes.begin(), staging_.bytes.begin() + length);
    staging_ = Staging();
    if ((record.command & FLAG_MORE_SEGMENTS) == 0) ++downloads_completed_;
    return REPLY_ACK;
}

}  // namespace comflash::emulator
