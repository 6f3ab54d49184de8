// The few operating-system services the library needs. Each has one Win32
// and one POSIX implementation; tests link a virtual clock in place of the
// real one (tests/support/virtual_clock.cpp).
#pragma once

#include <cstdint>

namespace comflash {

// Clock (clock_win32.cpp, clock_posix.cpp)

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t platform_tick_ms();
// Blocks the calling thread for `milliseconds`, or less while the cancel
// signal is raised (the real clocks wait on cancel_signal_wait_ms).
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

// Cancel signal (system_win32.cpp, system_posix.cpp)

// One per loaded library, lowered at first. While it is raised, waits in
// cancel_signal_wait_ms end at once, the one under way included. Without
// cancel_signal_create (or when it failed) the waits are plain sleeps.
bool cancel_signal_create();
void cancel_signal_destroy();
// The signal's lock, held around deciding to raise or lower it together
// with the raise or the lower, so that a raise decided for one download
// cannot land after the lower that starts the next.
void cancel_signal_lock();
void cancel_signal_unlock();
// With the lock held.
void cancel_signal_raise();
void cancel_signal_lower();
// Waits `milliseconds`, or until the signal is raised. Called without the lock.
void cancel_signal_wait_ms(uint32_t milliseconds);

}  // namespace comflash
