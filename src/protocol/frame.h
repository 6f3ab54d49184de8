// The frame envelope shared by requests and replies: a sync byte, seven more
// header bytes ending in a check byte, then the payload the header announces.
//
//   0  sync          0xA5
//   1  frame type    2 in every request; only covered by the check in a reply
//   2  reserved x3   0 in every request; likewise
//   5  payload length, 16 bits, low byte first
//   7  header check  ~(sum of bytes 1..6), so bytes 1..7 add up to 0xFF
//   8  payload
#pragma once

#include <cstdint>

#include "serial/line_speed.h"

namespace comflash {

constexpr uint8_t FRAME_SYNC = 0xA5;
constexpr uint8_t FRAME_TYPE_TRANSFER = 2;
constexpr uint32_t FRAME_HEADER_LENGTH = 8;
constexpr uint32_t FRAME_MAX_PAYLOAD = 0xFFFF;

// The reply reader's own buffer: the longest reply payload it can take.
constexpr uint32_t RECEIVE_BUFFER_LENGTH = 128;
// A reply's sync byte must turn up within this long of the request's last
// byte going out (see read_reply).
constexpr uint32_t SYNC_DEADLINE_MS = 500;
// The line time of the longest reply the reader takes, its header and a full
// buffer (136 bytes of 10 bits), rounded up: 12 ms.
constexpr uint32_t LONGEST_REPLY_LINE_MS = line_time_ms(FRAME_HEADER_LENGTH + RECEIVE_BUFFER_LENGTH);
// A reply that keeps its deadline is on the line whole this long after its
// wait began. Dropping bytes for a request (an oversized reply's excess,
// stale input before a retry) ends with the first read that ends past it,
// so a device that never stops sending cannot hold a request.
constexpr uint32_t REPLY_WINDOW_MS = SYNC_DEADLINE_MS + LONGEST_REPLY_LINE_MS;
// The most bytes the reader asks for in one read. A read lasts at most 10 ms
// a byte asked plus 100 ms (the channel's time-outs): 420 ms, so a cancel,
// looked for between reads, is seen well within a second.
constexpr uint32_t MAX_READ_LENGTH = 32;

constexpr uint8_t CMD_DATA_BLOCK = 1;
constexpr uint8_t CMD_PROGRAM = 2;
constexpr uint8_t FLAG_MORE_SEGMENTS = 0x80;
constexpr uint32_t STAGING_BASE = 0x04000000;
constexpr uint8_t REPLY_ACK = 5;

// Most bytes in one data block: 93 whole 16-byte cipher blocks, so a block
// decrypted in whole cipher blocks never runs past a buffer of this size.
constexpr uint32_t MAX_BLOCK_LENGTH = 1488;

// Request layouts: the data-block header with its command prefix (the block
// follows in a write of its own), and the whole program request.
constexpr uint32_t DATA_BLOCK_PREFIX_LENGTH = 20;
constexpr uint32_t DATA_BLOCK_PAYLOAD_OVERHEAD = 12;  // command, sequence, lengths, address
constexpr uint32_t PROGRAM_REQUEST_LENGTH = 30;
constexpr uint16_t PROGRAM_PAYLOAD_LENGTH = 22;
// An acknowledgement's payload: REPLY_ACK, then the request's sequence number.
constexpr uint32_t ACK_PAYLOAD_LENGTH = 2;

inline void put_le16(uint8_t* destination, uint16_t value) {
    destination[0] = uint8_t(value);
    destination[1] = uint8_t(value >> 8);
}

inline void put_le32(uint8_t* destination, uint32_t value) {
    destination[0] = uint8_t(value);
    destination[1] = uint8_t(value >> 8);
    destination[2] = uint8_t(value >> 16);
    destination[3] = uint8_t(value >> 24);
}

// The check byte over frame bytes 1 to 6; `type_byte` points at frame byte 1.
inline uint8_t frame_header_check(const uint8_t* type_byte) {
    uint8_t sum = 0;
    for (int i = 0; i < 6; ++i) sum = uint8_t(sum + type_byte[i]);
    return uint8_t(~sum);
}

// Writes the 8 header bytes of a request frame.
inline void put_request_header(uint8_t* frame, uint16_t payload_length) {
    frame[0] = FRAME_SYNC;
    frame[1] = FRAME_TYPE_TRANSFER;
    frame[2] = 0;
    frame[3] = 0;
    frame[4] = 0;
    put_le16(frame + 5, payload_length);
    frame[7] = frame_header_check(frame + 1);
}

}  // namespace comflash
