// Ctrl-C and termination requests as the OS delivers them, one
// implementation per OS (interrupts_posix.cpp, interrupts_win32.cpp); the
// process latches them in InterruptLatch (interrupt_latch.h).
#pragma once

#include <functional>

namespace comflash::tool::os {

// Calls `on_interrupt`, from a thread of its own, on every Ctrl-C or
// termination request (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C,
// Ctrl-Break, the console closing). Whoever waits for the first one stops in
// bounded time, and a download takes later ones as the same request (a
// Ctrl-C that reaches a child both from the terminal and from its parent is
// one request); a station ends at once on a second. Call
// before any other thread starts: on POSIX the signals are then taken from
// every thread. With `stdin_closes` (a child process, whose standard input is
// a pipe from its parent) also when standard input reaches its end, the
// parent's way to stop it on Windows; and then `on_input_line` is called, from
// that thread, for each line the parent sends.
void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes,
                      std::function<void()> on_input_line = nullptr);

}  // namespace comflash::tool::os
