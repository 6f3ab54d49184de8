// How long a download takes on the line. The library's own estimate
// (engine/download_estimate.h) counts only the image's bytes; the model
// counts every frame in both directions (protocol/frame.h), a turnaround for
// each request and reply, and the pauses after each programmed segment, so
// the progress display does not run ahead of the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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

// What the start of a download announces: the longer of the library's
// estimate (what start_download reports) and the model.
uint64_t expected_duration_ms(uint32_t library_estimate_seconds, uint64_t model_ms);

// Payload bytes per millisecond of a whole block on the line, by the model:
// what the progress display moves at before it has measured the line.
double model_block_rate_bytes_per_ms();

// The end, in bytes from the start of its segment, of the block after the
// first `acknowledged` bytes of a segment of `segment_length` bytes; the
// segment's length once every block is acknowledged.
uint64_t next_block_end(uint32_t segment_length, uint64_t acknowledged);

// The pauses still to come, in milliseconds, with `segments_programmed`
// segments programmed: one after each segment not yet programmed, plus what
// is left of the pause under way, `pause_elapsed_ms` into it (nullopt: no pause
// under way).
uint64_t pauses_to_come_ms(uint32_t segments_programmed, std::optional<uint64_t> pause_elapsed_ms);

}  // namespace comflash::tool
