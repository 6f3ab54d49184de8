#include "support/virtual_clock.h"

#include "platform/platform.h"

namespace comflash {
namespace {

uint32_t current_ms = 0;
std::vector<uint32_t> recorded_sleeps;

}  // namespace

uint32_t platform_tick_ms() { return current_ms; }

void platform_sleep_ms(uint32_t milliseconds) {
    recorded_sleeps.push_back(milliseconds);
    current_ms += milliseconds;
}

namespace testing {

void VirtualClock::reset(uint32_t start_ms) {
    current_ms = start_ms;
    recorded_sleeps.clear();
}

uint32_t VirtualClock::now() { return current_ms; }

void VirtualClock::advance(uint32_t milliseconds) { current_ms += milliseconds; }

const std::vector<uint32_t>& VirtualClock::sleeps() { return recorded_sleeps; }

}  // namespace testing
}  // namespace comflash
