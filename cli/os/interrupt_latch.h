// Ctrl-C or a termination request, latched for the main thread, which waits
// here for it and for whatever else it waits on: the library's completion,
// the lines of child processes. Those threads change what the main thread
// waits for under the latch's lock and then wake it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace comflash::tool {

class InterruptLatch {
public:
    // Starts watching at the first call (os::watch_interrupts; make it
    // before any other thread starts) and returns the process's latch. It
    // is never destroyed: the watcher's thread, and after an interrupt the
    // library's worker, may still use it while the process ends.
    static InterruptLatch& watch(bool stdin_closes);

    std::mutex& mutex() { return mutex_; }
    // Under mutex(): whether an interrupt came.
    bool is_set() const { return requests_ > 0; }
    // Under mutex(): how many came (a station ends at once on the second).
    unsigned requests() const { return requests_; }
    // Under mutex(): whether the parent has sent a line (a station's "go"
    // to a download process started ahead of its device); only with
    // `stdin_closes`.
    bool parent_said_go() const { return go_; }
    // After a change made under mutex(): wakes the waiting thread.
    void notify() { changed_.notify_all(); }
    // With mutex() held by `lock`: until `ready()` or `timeout`; whether ready.
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Ready ready) {
        return changed_.wait_for(lock, timeout, ready);
    }

private:
    InterruptLatch() = default;
    void set();
    void go();

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned requests_ = 0;
    bool go_ = false;
};

}  // namespace comflash::tool
