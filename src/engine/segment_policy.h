// How a segment is sent: the attempts it gets before the download fails, and
// the pause after each programmed segment. The tool's duration model and its
// retry messages count with the same figures.
#pragma once

#include <cstdint>

namespace comflash {

constexpr uint32_t SEGMENT_ATTEMPTS = 10;
constexpr uint32_t SEGMENT_PAUSE_MS = 1000;

}  // namespace comflash
