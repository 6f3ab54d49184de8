// The few operating-system services the library needs. Each has one Win32
// and one POSIX implementation; tests link a virtual clock in place of the
// real one (tests/support/virtual_clock.cpp).
#pragma once

#include <cstdint>

namespace comflash {

// Clock (clock_win32.cpp, clock_posix.cpp)

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t platform_tick_ms();
// Blocks the calling thread for `milliseconds`.
void platform_sleep_ms(uint32_t milliseconds);

// Busy lock and threads (system_win32.cpp, system_posix.cpp)

// Creates the process's one-download-at-a-time lock, free. On Windows it is a
// named event shared by every copy of the library in the process. Returns
// false when it could not be made; taking it then always fails.
bool busy_lock_create();
void busy_lock_destroy();
// Takes the lock without waiting; false when it is held (or unusable).
bool busy_lock_try_take();
void busy_lock_release();

using ThreadProc = void (*)(void* argument);

// Starts `proc(argument)` on a new detached thread. The thread keeps the
// library loaded until `proc` has returned, so a host that unloads the
// library meanwhile does not pull the code from under it.
bool thread_start_detached(ThreadProc proc, void* argument);

}  // namespace comflash
