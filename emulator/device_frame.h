// The frame envelope and the request layout as the device sees them, in
// code of the device's own (not the library's src/protocol/): the emulator
// and the tests' fake device read requests and build replies with it, so a
// mistake in the library's frame code cannot pass by agreeing with itself.
// Header-only and portable: the fake device runs on every platform.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace comflash::emulator {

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

// The line speed, 8N1: ten bit times per byte.
constexpr uint32_t LINE_BAUD = 115200;
constexpr double LINE_BYTE_US = 1e6 * 10 / LINE_BAUD;  // 86.8 us

// The helpers apart in a namespace of their own: code that brings in the
// emulator's names may well keep its own copies of them.
namespace wire {

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The complement of the low byte of the sum of header bytes 1 to 6.
inline uint8_t header_check(const uint8_t* frame) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 6; ++i) sum += frame[i];
    return uint8_t(~sum);
}

// The frame carrying `payload`, as the device sends it.
inline std::vector<uint8_t> reply_frame(const std::vector<uint8_t>& payload, uint8_t frame_type = FRAME_TYPE_TRANSFER) {
    std::vector<uint8_t> frame(FRAME_HEADER_LENGTH + payload.size());
    frame[0] = FRAME_SYNC;
    frame[1] = frame_type;
    frame[5] = uint8_t(payload.size());
    frame[6] = uint8_t(payload.size() >> 8);
    frame[7] = header_check(frame.data());
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_HEADER_LENGTH);
    return frame;
}

}  // namespace wire
}  // namespace comflash::emulator
