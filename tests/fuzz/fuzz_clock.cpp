// The platform clock for the fuzz targets that drive the reply reader or the
// engine through a ReadFn of their own. Every look at the tick count moves it
// on by one millisecond, so a sync hunt on a line that has run dry ends after
// a bounded number of reads; a pause moves the clock and returns at once.
#include "fuzz_clock.h"

#include "platform/platform.h"

namespace {

uint32_t current_ms = 0;
uint32_t tick_reads = 0;

}  // namespace

namespace comflash {

uint32_t platform_tick_ms() {
    ++tick_reads;
    return current_ms++;
}

void platform_sleep_ms(uint32_t milliseconds) { current_ms += milliseconds; }

}  // namespace comflash

namespace comflash::fuzz {

void clock_reset(uint32_t start_ms) {
    current_ms = start_ms;
    tick_reads = 0;
}

uint32_t clock_tick_reads() { return tick_reads; }

uint32_t clock_now() { return current_ms; }

void clock_advance(uint32_t milliseconds) { current_ms += milliseconds; }

}  // namespace comflash::fuzz
