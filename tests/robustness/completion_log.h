// Completions of the library's downloads as a test sees them. The completion
// is a plain function, so the record is process-wide; each download passes a
// token of its own as user data, and the record counts arrivals per token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "comflash.h"

namespace comflash::robustness {

struct Arrival {
    uintptr_t token = 0;
    uint32_t result = 0;
    std::chrono::steady_clock::time_point at;
};

class CompletionLog {
public:
    // Storage for `capacity` arrivals is taken here, once: later arrivals
    // allocate nothing, so heap figures taken between downloads are the
    // library's alone. Arrivals beyond it are counted, not stored.
    void reserve(size_t capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.reserve(capacity);
    }

    void record(uintptr_t token, uint32_t result) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++total_;
        if (arrivals_.size() < arrivals_.capacity()) {
            arrivals_.push_back({token, result, std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }

    size_t total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }

    // Waits until `count` completions have arrived in all; false after `timeout`.
    bool wait_for_total(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return total_ >= count; });
    }

    // How many stored arrivals carry `token`, and the last one's record.
    size_t count_of(uintptr_t token, Arrival* last = nullptr) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const Arrival& arrival : arrivals_) {
            if (arrival.token != token) continue;
            ++n;
            if (last != nullptr) *last = arrival;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
    size_t total_ = 0;
};

inline CompletionLog& completion_log() {
    static CompletionLog* log = new CompletionLog;  // outlives any worker still running at exit
    return *log;
}

inline void COMFLASH_CALL record_completion(uintptr_t token, uint32_t result) {
    completion_log().record(token, result);
}

// The worker releases the busy lock just after the completion returns: waits
// for that. False when the library stayed busy for `timeout`.
inline bool wait_until_idle(uint8_t port, std::chrono::milliseconds timeout) {
    // image_length 64 at byte 4, a checksum of 1 where the words add up to 64.
    // start_download refuses it as busy while the lock is held and as invalid
    // once it is free, without touching the port.
    static const uint8_t image[64] = {0, 0, 0, 0, 64, 0, 0, 0, 1};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (start_download(port, image, sizeof image, record_completion, 0, nullptr) == RESULT_INVALID_IMAGE) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace comflash::robustness
