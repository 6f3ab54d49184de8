// A tick count that advances by 1 ms every time it is read (fuzz_clock.cpp).
#pragma once

#include <cstdint>

namespace comflash::fuzz {

// The next platform_tick_ms() returns `start_ms`.
void clock_reset(uint32_t start_ms);
// How often platform_tick_ms() was called since the last reset.
uint32_t clock_tick_reads();
// The tick count the next platform_tick_ms() returns, without looking.
uint32_t clock_now();
// Moves the clock on, as time spent in a read does.
void clock_advance(uint32_t milliseconds);

}  // namespace comflash::fuzz
