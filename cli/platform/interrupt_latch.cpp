/*
 * Turns an interrupt into a flag set under a mutex and wakes every waiter; one latch serves the
 * whole process.
 */
#include "platform/interrupt_latch.h"

#include "platform/os.h"

namespace comflash::tool {

InterruptLatch& InterruptLatch::watch(bool stdin_closes) {
    // Never deleted, so a callback during exit still finds it.
    static InterruptLatch* latch = new InterruptLatch;
    os::watch_interrupts([] { latch->set(); }, stdin_closes);
    return *latch;
}

void InterruptLatch::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
}

}  // namespace comflash::tool
