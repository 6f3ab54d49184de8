// A clock that tests drive by hand. It replaces the platform's tick count and
// sleep in the unit tests: a sleep moves the clock forward at once and is
// recorded, so a whole download with its pauses runs in microseconds and
// every pause and deadline can be asserted exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace comflash::testing {

class VirtualClock {
public:
    // Back to `start_ms`, with no sleeps recorded and no hook.
    static void reset(uint32_t start_ms = 0);
    static uint32_t now();
    static void advance(uint32_t milliseconds);
    // Every platform_sleep_ms() since the last reset, in order.
    static const std::vector<uint32_t>& sleeps();
    // Called at the start of every sleep with its length, after it is recorded.
    static void on_sleep(std::function<void(uint32_t)> hook);
};

}  // namespace comflash::testing
