// The clock on Windows: the tick count, and the engine's pause, which a
// cancel ends early.
#include <windows.h>

#include "platform/platform.h"

namespace comflash {

uint32_t platform_tick_ms() { return GetTickCount(); }

// The engine's pause: a cancel ends it early (system_win32.cpp).
void platform_sleep_ms(uint32_t milliseconds) { cancel_signal_wait_ms(milliseconds); }

}  // namespace comflash
