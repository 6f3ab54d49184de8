// The wait for the driver's output queue to empty under the stall rule
// (serial_port.h), and the rule's memory of a line that stalled: the same for
// both backends, which differ only in how they count the queue and tell time.
#pragma once

#include <cstdint>

#include "serial/line_speed.h"

namespace comflash {

// How long a wait for the output queue sleeps before it looks again while the
// queue holds `queued` bytes: their line time, from 1 ms to 50 ms. A request
// that drains at line speed is looked at a few times, not every millisecond
// of its 131 ms, and a stop is still seen within 50 ms.
inline uint64_t queue_look_interval_us(unsigned long queued) {
    const uint64_t line_us = uint64_t(queued) * 10 * 1000000 / LINE_BAUD_RATE;
    return line_us < 1000 ? 1000 : line_us > 50000 ? 50000 : line_us;
}

// Whether the line has stalled and not moved since, and what the driver's
// queue held at the stall plus the bytes written since: a queue below that
// shows the far end reading again.
class LineStall {
public:
    bool stalled() const { return stalled_; }
    void note(unsigned long queued) {
        stalled_ = true;
        queued_ = queued;
    }
    void clear() {
        stalled_ = false;
        queued_ = 0;
    }
    void wrote(unsigned long bytes) {
        if (stalled_) queued_ += bytes;
    }
    // A look at the queue while stalled: true (and the stall over) once it shrank.
    bool shrank(unsigned long queued) {
        if (stalled_ && queued < queued_) clear();
        return !stalled_;
    }

private:
    bool stalled_ = false;
    unsigned long queued_ = 0;
};

// Waits until the driver's output queue is empty: true then, and when
// `count(queued)` cannot tell (returns false). False at once on a line that
// stalled before and has not moved since; false, with the stall noted, when
// the count stays the same for `stall_us`; false when `stop()` asks.
// `now_us()` and `sleep_until_us(t)` are the backend's clock.
template <class Count, class Now, class SleepUntil, class Stop>
bool wait_for_empty_queue(LineStall& stall, uint64_t stall_us, Count count, Now now_us, SleepUntil sleep_until_us,
                          Stop stop) {
    uint64_t stall_deadline = 0;
    unsigned long last_queued = 0;
    for (bool first = true;; first = false) {
        unsigned long queued = 0;
        if (!count(queued)) return true;
        if (stall.stalled() && !stall.shrank(queued)) return false;
        if (queued == 0) return true;
        const uint64_t now = now_us();
        if (first || queued != last_queued) {
            last_queued = queued;
            stall_deadline = now + stall_us;
        } else if (stop()) {
            return false;
        } else if (now >= stall_deadline) {
            stall.note(queued);
            return false;
        }
        sleep_until_us(now + queue_look_interval_us(queued));
    }
}

}  // namespace comflash
