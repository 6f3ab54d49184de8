// The duration model's arithmetic: the bytes of every frame and reply at
// 8N1 on the line speed, a turnaround per exchange, the segments' pauses.
#include "duration_model.h"

#include "engine/image_format.h"
#include "engine/segment_policy.h"
#include "protocol/frame.h"
#include "protocol/line_speed.h"

namespace comflash::tool {

namespace {

// 8N1: a start bit, 8 data bits and a stop bit.
constexpr uint32_t BITS_PER_BYTE = 10;
// An acknowledgement: the envelope's header and its payload.
constexpr uint32_t ACK_REPLY_LENGTH = FRAME_HEADER_LENGTH + ACK_PAYLOAD_LENGTH;

// Rounds up, so one byte over MAX_BLOCK_LENGTH makes two blocks and an empty segment none.
// Widening first keeps the addition from wrapping for lengths near 2^32.
uint64_t block_count(uint32_t segment_length) {
    return (uint64_t(segment_length) + MAX_BLOCK_LENGTH - 1) / MAX_BLOCK_LENGTH;
}

}  // namespace

uint64_t line_bytes(const std::array<uint32_t, 3>& segment_lengths) {
    uint64_t bytes = 0;
    for (uint32_t length : segment_lengths) {
        bytes += length + block_count(length) * (DATA_BLOCK_PREFIX_LENGTH + ACK_REPLY_LENGTH);
        // Added even for a zero length: an empty segment still costs one program request and its
        // reply, matching the + 1 in exchange_count.
        bytes += PROGRAM_REQUEST_LENGTH + ACK_REPLY_LENGTH;
    }
    return bytes;
}

uint64_t exchange_count(const std::array<uint32_t, 3>& segment_lengths) {
    uint64_t exchanges = 0;
    for (uint32_t length : segment_lengths) exchanges += block_count(length) + 1;
    return exchanges;
}

uint64_t line_time_us(const std::array<uint32_t, 3>& segment_lengths) {
    // At most about 4.4e9 bytes: times 10^7 stays far below 2^64.
    const uint64_t scaled = line_bytes(segment_lengths) * BITS_PER_BYTE * 1000000u;
    return (scaled + LINE_BAUD_RATE - 1) / LINE_BAUD_RATE;
}

uint64_t model_duration_ms(const std::array<uint32_t, 3>& segment_lengths) {
    const uint64_t busy_us = line_time_us(segment_lengths) + exchange_count(segment_lengths) * EXCHANGE_TURNAROUND_US;
    // Adding 999 rounds up: 1001 us counts as 2 ms.
    return (busy_us + 999) / 1000 + uint64_t(SEGMENT_COUNT) * SEGMENT_PAUSE_MS;
}

uint64_t expected_duration_ms(uint32_t library_estimate_seconds, uint64_t model_ms) {
    const uint64_t library_ms = uint64_t(library_estimate_seconds) * 1000;
    return library_ms > model_ms ? library_ms : model_ms;
}

double model_block_rate_bytes_per_ms() {
    // Subtracting the empty download cancels the three program requests, leaving one block with
    // its prefix and acknowledgement.
    const double block_us =
        double(line_time_us({MAX_BLOCK_LENGTH, 0, 0}) - line_time_us({0, 0, 0})) + EXCHANGE_TURNAROUND_US;
    return MAX_BLOCK_LENGTH * 1000.0 / block_us;
}

uint64_t next_block_end(uint32_t segment_length, uint64_t acknowledged) {
    if (acknowledged >= segment_length) return segment_length;
    // A position on a boundary moves on to the next: MAX_BLOCK_LENGTH acknowledged gives twice
    // that, cut to the segment's length for a short last block.
    const uint64_t end = (acknowledged / MAX_BLOCK_LENGTH + 1) * MAX_BLOCK_LENGTH;
    return end < segment_length ? end : segment_length;
}

uint64_t pauses_to_come_ms(uint32_t segments_programmed, std::optional<uint64_t> pause_elapsed_ms) {
    // Capped so that the subtraction below cannot wrap.
    const uint32_t programmed = segments_programmed < SEGMENT_COUNT ? segments_programmed : SEGMENT_COUNT;
    uint64_t ms = uint64_t(SEGMENT_COUNT - programmed) * SEGMENT_PAUSE_MS;
    if (pause_elapsed_ms && *pause_elapsed_ms < SEGMENT_PAUSE_MS) ms += SEGMENT_PAUSE_MS - *pause_elapsed_ms;
    return ms;
}

}  // namespace comflash::tool
