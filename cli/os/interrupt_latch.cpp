// The process's one latch, fed by the OS's interrupt watcher.
#include "os/interrupt_latch.h"

#include "os/interrupts.h"

namespace comflash::tool {

InterruptLatch& InterruptLatch::watch(bool stdin_closes) {
    static InterruptLatch* latch = new InterruptLatch;
    // Once a process: a command that flashes again and again watches on.
    static const bool watching = (os::watch_interrupts([] { latch->set(); }, stdin_closes, [] { latch->go(); }), true);
    (void)watching;
    return *latch;
}

void InterruptLatch::go() {
    std::lock_guard<std::mutex> lock(mutex_);
    go_ = true;
    changed_.notify_all();
}

void InterruptLatch::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    changed_.notify_all();
}

}  // namespace comflash::tool
