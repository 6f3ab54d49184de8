/*
 * Defines the platform's tick and sleep functions over the same variables that VirtualClock
 * controls, so code under test and the test share one time. Tests should call reset() first, as
 * the state outlives each test.
 */
#include "support/virtual_clock.h"

#include "platform/platform.h"

namespace comflash {
namespace {

uint32_t current_ms = 0;
std::vector<uint32_t> recorded_sleeps;
std::function<void(uint32_t)> sleep_hook;

}  // namespace

uint32_t platform_tick_ms() { return current_ms; }

void platform_sleep_ms(uint32_t milliseconds) {
    recorded_sleeps.push_back(milliseconds);
    // Runs before the clock moves, so now() inside the hook still gives the time the sleep began.
    if (sleep_hook) sleep_hook(milliseconds);
    current_ms += milliseconds;
}

namespace testing {

void VirtualClock::reset(uint32_t start_ms) {
    current_ms = start_ms;
    recorded_sleeps.clear();
    sleep_hook = nullptr;
}

uint32_t VirtualClock::now() { return current_ms; }

void VirtualClock::advance(uint32_t milliseconds) { current_ms += milliseconds; }

const std::vector<uint32_t>& VirtualClock::sleeps() { return recorded_sleeps; }

void VirtualClock::on_sleep(std::function<void(uint32_t)> hook) { sleep_hook = std::move(hook); }

}  // namespace testing
}  // namespace comflash
