// How long a download takes on the line. The library's own estimate
// (library/download_estimate.h) counts only the image's bytes; the model
// counts every frame in both directions (protocol/frame.h), a turnaround for
// each request and reply, and the pauses after each programmed segment, so
// the progress display does not run ahead of the device.
#pragma once

#include <array>
#include <cstdint>

namespace comflash::tool {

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

// What the progress display runs against: the longer of the library's
// estimate (what start_download reports) and the model.
uint64_t expected_duration_ms(uint32_t library_estimate_seconds, uint64_t model_ms);

}  // namespace comflash::tool
