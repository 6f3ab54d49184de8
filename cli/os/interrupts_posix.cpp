// POSIX interrupts: SIGINT, SIGTERM and SIGHUP taken by a thread of their
// own through sigwait, and a child's end of standard input.
#include "os/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/posix_io.h"

namespace comflash::tool::os {

void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes, std::function<void()> on_input_line) {
    // A closed output pipe must show up as a failed write, not end the
    // process in the middle of a download.
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (stdin_closes) {
        // The parent's lines, then the end of its pipe: the parent has gone or wants this to stop.
        std::thread([on_interrupt, on_input_line] {
            char chunk[64];
            ssize_t n;
            while ((n = ::read(STDIN_FILENO, chunk, sizeof chunk)) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (chunk[i] == '\n' && on_input_line) on_input_line();
                }
            }
            on_interrupt();
        }).detach();
    }
    std::thread([signals, callback = std::move(on_interrupt)] {
        for (;;) {
            int signal_number = 0;
            if (sigwait(&signals, &signal_number) == 0) callback();
        }
    }).detach();
}

}  // namespace comflash::tool::os
