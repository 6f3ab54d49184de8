// The platform clock of the soak's build of the library: the tick count is
// the real monotonic clock, so the reply reader's 500 ms deadline and the
// port's read time-outs keep their meaning, but a pause returns at once and
// is only added up. A download then costs its line time alone.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"

namespace comflash {
namespace {

std::atomic<uint64_t> paused_ms{0};

}  // namespace

uint32_t platform_tick_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

void platform_sleep_ms(uint32_t milliseconds) { paused_ms.fetch_add(milliseconds, std::memory_order_relaxed); }

}  // namespace comflash

// The pauses the engine asked for since the library was loaded, in milliseconds.
extern "C" __attribute__((visibility("default"))) uint64_t comflash_soak_paused_ms() {
    return comflash::paused_ms.load(std::memory_order_relaxed);
}
