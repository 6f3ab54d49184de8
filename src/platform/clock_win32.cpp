#include <windows.h>

#include "platform/platform.h"

namespace comflash {

uint32_t platform_tick_ms() { return GetTickCount(); }

void platform_sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace comflash
