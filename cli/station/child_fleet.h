// Download processes side by side, one slot each (a port): started together,
// their output lines queued for the main thread by one reader thread per
// child under the latch's lock, and stopped with a bound. Used by a station
// and by a several-port run.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/child_process.h"
#include "os/interrupt_latch.h"

namespace comflash::tool {

// After a stop, how long the children have to end before they are given up:
// a child's stop takes at most 1.5 s for the library and its own start and
// end, and one stuck in a driver's close must not keep this process running.
constexpr std::chrono::seconds CHILD_STOP_WAIT{5};

class ChildFleet {
public:
    using Clock = std::chrono::steady_clock;

    struct Line {
        size_t slot = 0;
        bool end = false;  // the child's output ended
        std::string text;
    };

    ChildFleet(InterruptLatch& latch, size_t slots);
    // Left by an exception while children run: each is asked to stop and
    // waited for and its reader joined, rather than the process ending with a
    // thread still joinable (std::terminate, no record, no exit code of ours).
    ~ChildFleet();
    ChildFleet(const ChildFleet&) = delete;
    ChildFleet& operator=(const ChildFleet&) = delete;

    // Children for `slots` (each empty now), one per command, started side
    // by side as os::start_children does (`wait_for_exec`, `run_here`), each
    // with its reader. Per slot: empty, or why its child did not start.
    std::vector<std::string> start(const std::vector<size_t>& slots, const std::string& executable,
                                   const std::vector<std::vector<std::string>>& commands, bool wait_for_exec,
                                   os::CommandLineRunner run_here = nullptr);
    // Children already started (null for one that did not start) into
    // `slots`, each with its reader: for a caller that must start them before
    // this process has any thread of its own, the latch's among them.
    void adopt(const std::vector<size_t>& slots, std::vector<std::unique_ptr<os::ChildProcess>> children);

    // The child in `slot`, or null.
    os::ChildProcess* child(size_t slot) const { return children_[slot].get(); }
    // How many slots hold a child (one whose output ended, not yet reaped, too).
    size_t running() const { return running_; }

    // Under the latch's lock: whether lines wait, and all of them.
    bool has_lines() const { return !queue_->empty(); }
    std::deque<Line> take_lines();

    // A child whose output has ended: waited for, its reader joined, its slot
    // emptied. Its exit code, or -1 with `how` saying how it ended.
    int reap(size_t slot, std::string& how);
    // Ends the child at once and empties its slot, not waiting for it: one
    // stuck in a driver's close may never end, and its reader with it. The
    // reader, left running, lets the child go once its output ends.
    void abandon(size_t slot);

    // Asks every child whose output has not ended to stop as on Ctrl-C; the
    // first call starts the bound.
    void stop();
    bool stopping() const { return stopping_; }
    // After stop(): when the children are due to have ended.
    Clock::time_point stop_deadline() const { return stopped_at_ + CHILD_STOP_WAIT; }

private:
    void start_reader(size_t slot);

    InterruptLatch& latch_;
    // Shared with the readers: one given up may still run while this process ends.
    std::shared_ptr<std::deque<Line>> queue_ = std::make_shared<std::deque<Line>>();
    // Shared with its reader, which outlives the slot when the child is given up.
    std::vector<std::shared_ptr<os::ChildProcess>> children_;
    std::vector<std::thread> readers_;
    std::vector<bool> output_ended_;
    size_t running_ = 0;
    bool stopping_ = false;
    Clock::time_point stopped_at_;
};

}  // namespace comflash::tool
