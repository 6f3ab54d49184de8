// The children of a station or a several-port run, and their lines.
#include "station/child_fleet.h"

namespace comflash::tool {

ChildFleet::ChildFleet(InterruptLatch& latch, size_t slots)
    : latch_(latch), children_(slots), readers_(slots), output_ended_(slots, false) {}

ChildFleet::~ChildFleet() {
    for (size_t slot = 0; slot < children_.size(); ++slot) {
        if (!readers_[slot].joinable()) continue;
        std::string how;
        children_[slot]->interrupt();
        children_[slot]->wait(how);
        readers_[slot].join();
    }
}

std::vector<std::string> ChildFleet::start(const std::vector<size_t>& slots, const std::string& executable,
                                           const std::vector<std::vector<std::string>>& commands, bool wait_for_exec,
                                           os::CommandLineRunner run_here) {
    std::vector<std::string> errors;
    std::vector<std::unique_ptr<os::ChildProcess>> started =
        os::start_children(executable, commands, errors, wait_for_exec, run_here);
    for (size_t k = 0; k < slots.size(); ++k) {
        if (started[k]) errors[k].clear();
    }
    adopt(slots, std::move(started));
    return errors;
}

void ChildFleet::adopt(const std::vector<size_t>& slots, std::vector<std::unique_ptr<os::ChildProcess>> children) {
    for (size_t k = 0; k < slots.size(); ++k) {
        if (!children[k]) continue;
        const size_t slot = slots[k];
        children_[slot] = std::move(children[k]);
        output_ended_[slot] = false;
        ++running_;
        start_reader(slot);
    }
}

void ChildFleet::start_reader(size_t slot) {
    InterruptLatch& latch = latch_;
    readers_[slot] = std::thread([&latch, queue = queue_, child = children_[slot], slot] {
        std::string text;
        while (child->read_line(text)) {
            std::lock_guard<std::mutex> guard(latch.mutex());
            queue->push_back({slot, false, text});
            latch.notify();
        }
        std::lock_guard<std::mutex> guard(latch.mutex());
        queue->push_back({slot, true, {}});
        latch.notify();
    });
}

std::deque<ChildFleet::Line> ChildFleet::take_lines() {
    std::deque<Line> lines;
    lines.swap(*queue_);
    for (const Line& line : lines) {
        if (line.end) output_ended_[line.slot] = true;
    }
    return lines;
}

int ChildFleet::reap(size_t slot, std::string& how) {
    const int status = children_[slot]->wait(how);
    if (readers_[slot].joinable()) readers_[slot].join();
    children_[slot].reset();
    --running_;
    return status;
}

void ChildFleet::abandon(size_t slot) {
    children_[slot]->kill();
    if (readers_[slot].joinable()) readers_[slot].detach();
    children_[slot].reset();
    --running_;
}

void ChildFleet::stop() {
    for (size_t slot = 0; slot < children_.size(); ++slot) {
        if (children_[slot] && !output_ended_[slot]) children_[slot]->interrupt();
    }
    if (stopping_) return;
    stopping_ = true;
    stopped_at_ = Clock::now();
}

}  // namespace comflash::tool
