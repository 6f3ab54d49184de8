#include "flash/progress.h"

namespace comflash::tool {

unsigned progress_percent(uint64_t elapsed_ms, uint64_t expected_ms) {
    if (expected_ms == 0) return 0;
    if (elapsed_ms >= expected_ms) return PROGRESS_CAP;
    // elapsed_ms < expected_ms here; divide first where multiplying would overflow.
    const uint64_t percent =
        elapsed_ms > UINT64_MAX / 100 ? elapsed_ms / (expected_ms / 100) : elapsed_ms * 100 / expected_ms;
    return percent > PROGRESS_CAP ? PROGRESS_CAP : unsigned(percent);
}

std::string progress_bar(unsigned percent, unsigned width) {
    if (percent > 100) percent = 100;
    const unsigned filled = percent * width / 100;
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string format_seconds(uint64_t ms) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + " s";
}

}  // namespace comflash::tool
