// A tick count that advances by 1 ms every time it is read (fuzz_clock.cpp).
#pragma once

#include <cstdint>

namespace comflash::fuzz {

// The next platform_tick_ms() returns `start_ms`.
void clock_reset(uint32_t start_ms);
// How often platform_tick_ms() was called since the last reset.
uint32_t clock_tick_reads();

}  // namespace comflash::fuzz
