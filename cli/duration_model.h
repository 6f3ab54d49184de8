// How long a download takes on the line. The library's own estimate counts
// only the image's bytes; the model counts every frame in both directions,
// a turnaround for each request and reply, and the pauses after each
// programmed segment, so the progress display does not run ahead of the device.
#pragma once

#include <array>
#include <cstdint>

namespace comflash::tool {

constexpr uint32_t LINE_BAUD = 115200;
constexpr uint32_t BITS_PER_BYTE = 10;       // 8N1: start bit, 8 data bits, stop bit
constexpr uint32_t MAX_BLOCK_LENGTH = 1488;  // bytes of segment data in one data block
constexpr uint32_t DATA_REQUEST_OVERHEAD = 20;  // envelope header and command prefix
constexpr uint32_t PROGRAM_REQUEST_SIZE = 30;
constexpr uint32_t ACK_REPLY_SIZE = 10;      // 8-byte envelope header and 2-byte acknowledgement
constexpr uint32_t SEGMENT_PAUSE_MS = 1000;  // after every programmed segment
// Each exchange costs a little beyond its bytes: the device acting on the
// request, the host waking for the reply and writing the next request.
// Measured against the paced emulator (bench/line): 0.20 to 0.27 ms an
// exchange; rounded up so that a busier host does not outrun the display.
constexpr uint32_t EXCHANGE_TURNAROUND_US = 400;

// Bytes on the line, both directions, for a download of segments of these
// lengths when every request is acknowledged at once.
uint64_t line_bytes(const std::array<uint32_t, 3>& segment_lengths);

// Request and reply exchanges of that download: one a data block, and one
// program request a segment.
uint64_t exchange_count(const std::array<uint32_t, 3>& segment_lengths);

// Line time of those bytes in microseconds, rounded up; requests and replies
// take turns, so nothing overlaps.
uint64_t line_time_us(const std::array<uint32_t, 3>& segment_lengths);

// Line time, a turnaround for every exchange and the three pauses, in
// milliseconds, rounded up.
uint64_t model_duration_ms(const std::array<uint32_t, 3>& segment_lengths);

// The library's own estimate for an image of `image_length` bytes, in seconds
// (what start_download reports).
uint32_t library_estimate_s(uint32_t image_length);

// What the progress display runs against: the longer of the two.
uint64_t expected_duration_ms(uint32_t library_estimate_seconds, uint64_t model_ms);

}  // namespace comflash::tool
