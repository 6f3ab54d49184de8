#include <pthread.h>

#include <atomic>
#include <new>

#include "platform/platform.h"

namespace comflash {
namespace {

// One flag per loaded library: there is no named event on POSIX.
std::atomic<bool> busy_flag{false};

struct ThreadStart {
    ThreadProc proc;
    void* argument;
};

void* thread_entry(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.proc(start.argument);
    return nullptr;
}

}  // namespace

bool busy_lock_create() {
    busy_flag.store(false);
    return true;
}

void busy_lock_destroy() {}

bool busy_lock_try_take() {
    bool expected = false;
    return busy_flag.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void busy_lock_release() { busy_flag.store(false, std::memory_order_release); }

bool thread_start_detached(ThreadProc proc, void* argument) {
    // The shared object is linked -z nodelete, so it stays mapped while the thread runs.
    ThreadStart* start = new (std::nothrow) ThreadStart{proc, argument};
    if (start == nullptr) return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_entry, start) != 0) {
        delete start;
        return false;
    }
    pthread_detach(thread);
    return true;
}

}  // namespace comflash
