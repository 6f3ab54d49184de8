// The clock on POSIX: the monotonic clock's milliseconds, and the engine's
// pause, which a cancel ends early.
#include <ctime>

#include "platform/platform.h"

namespace comflash {

uint32_t platform_tick_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

// The engine's pause: a cancel ends it early (system_posix.cpp).
void platform_sleep_ms(uint32_t milliseconds) { cancel_signal_wait_ms(milliseconds); }

}  // namespace comflash
