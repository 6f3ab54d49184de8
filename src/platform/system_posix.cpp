// The platform services on POSIX: the busy lock (one flag per loaded
// library), the detached worker thread, and the cancel signal on a mutex and
// a monotonic condition variable.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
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

// The cancel signal. The mutex and the flag need no making; the condition
// variable is made by cancel_signal_create, on the monotonic clock, so that
// a change of the wall clock leaves a pause as long as it was asked to be.
pthread_mutex_t cancel_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cancel_changed;
bool cancel_changed_made = false;
bool cancel_raised = false;  // guarded by cancel_mutex

void sleep_ms(uint32_t milliseconds) {
    timespec rest{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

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

bool cancel_signal_create() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&cancel_changed, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    cancel_changed_made = made;
    return made;
}

void cancel_signal_destroy() {
    if (cancel_changed_made) pthread_cond_destroy(&cancel_changed);
    cancel_changed_made = false;
}

void cancel_signal_lock() { pthread_mutex_lock(&cancel_mutex); }

void cancel_signal_unlock() { pthread_mutex_unlock(&cancel_mutex); }

void cancel_signal_raise() {
    cancel_raised = true;
    if (cancel_changed_made) pthread_cond_broadcast(&cancel_changed);
}

void cancel_signal_lower() { cancel_raised = false; }

void cancel_signal_wait_ms(uint32_t milliseconds) {
    if (!cancel_changed_made) {
        sleep_ms(milliseconds);
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(milliseconds / 1000);
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&cancel_mutex);
    // A wake-up without a raise (spurious) waits on to the same deadline;
    // ETIMEDOUT, or any error, ends the wait.
    int waited = 0;
    while (!cancel_raised && waited == 0) waited = pthread_cond_timedwait(&cancel_changed, &cancel_mutex, &deadline);
    pthread_mutex_unlock(&cancel_mutex);
}

}  // namespace comflash
