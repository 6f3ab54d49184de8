// Download processes side by side: every line of every child reaches the
// main thread in order, each child's end is seen and its exit code read, a
// stop asks the children to end, and one that will not end is given up
// without holding the caller. The children are small shell scripts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "station/child_fleet.h"

namespace comflash::tool {
namespace {

const std::string SHELL = "/bin/sh";

std::vector<std::string> script(const std::string& text) { return {"-c", text}; }

// The lines of each slot, until every slot in `slots` has ended or a
// generous bound has passed.
std::map<size_t, std::vector<std::string>> read_until_ended(ChildFleet& fleet, InterruptLatch& latch,
                                                            const std::vector<size_t>& slots) {
    std::map<size_t, std::vector<std::string>> lines;
    std::map<size_t, bool> ended;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock<std::mutex> lock(latch.mutex());
    while (ended.size() < slots.size() && std::chrono::steady_clock::now() < deadline) {
        latch.wait_for(lock, std::chrono::milliseconds(100), [&] { return fleet.has_lines(); });
        for (const ChildFleet::Line& line : fleet.take_lines()) {
            if (line.end) {
                ended[line.slot] = true;
            } else {
                lines[line.slot].push_back(line.text);
            }
        }
    }
    EXPECT_EQ(ended.size(), slots.size()) << "not every child's output ended";
    return lines;
}

TEST(ChildFleet, HandsOverEveryLineAndEachChildsEnd) {
    InterruptLatch& latch = InterruptLatch::watch(false);
    ChildFleet fleet(latch, 3);
    const std::vector<std::string> errors =
        fleet.start({0, 2}, SHELL, {script("echo one; echo two; exit 4"), script("for i in 1 2 3; do echo $i; done")},
                    true);
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(fleet.running(), 2u);
    EXPECT_EQ(fleet.child(1), nullptr);

    auto lines = read_until_ended(fleet, latch, {0, 2});
    EXPECT_EQ(lines[0], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(lines[2], (std::vector<std::string>{"1", "2", "3"}));
    std::string how;
    EXPECT_EQ(fleet.reap(0, how), 4);
    EXPECT_EQ(fleet.reap(2, how), 0);
    EXPECT_EQ(fleet.running(), 0u);
    EXPECT_EQ(fleet.child(0), nullptr);

    // A slot reaped takes a new child.
    fleet.start({0}, SHELL, {script("echo again")}, true);
    EXPECT_EQ(read_until_ended(fleet, latch, {0})[0], std::vector<std::string>{"again"});
    EXPECT_EQ(fleet.reap(0, how), 0);
}

TEST(ChildFleet, SaysWhyAChildDidNotStart) {
    ChildFleet fleet(InterruptLatch::watch(false), 2);
    const std::vector<std::string> errors =
        fleet.start({0, 1}, "/nonexistent/comflash-child", {script("true"), script("true")}, true);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("/nonexistent/comflash-child"), std::string::npos) << errors[0];
    EXPECT_EQ(fleet.child(0), nullptr);
    EXPECT_EQ(fleet.running(), 0u);
}

TEST(ChildFleet, AStopEndsTheChildrenWithinItsBound) {
    InterruptLatch& latch = InterruptLatch::watch(false);
    ChildFleet fleet(latch, 2);
    fleet.start({0, 1}, SHELL, {script("echo ready; exec sleep 60"), script("echo ready; exec sleep 60")}, true);
    EXPECT_FALSE(fleet.stopping());
    const auto before = ChildFleet::Clock::now();
    fleet.stop();
    EXPECT_TRUE(fleet.stopping());
    EXPECT_GE(fleet.stop_deadline(), before + CHILD_STOP_WAIT);
    read_until_ended(fleet, latch, {0, 1});
    for (size_t slot : {0, 1}) {
        std::string how;
        EXPECT_EQ(fleet.reap(slot, how), -1);
        EXPECT_FALSE(how.empty());
    }
}

TEST(ChildFleet, GivesUpAChildThatWillNotEnd) {
    InterruptLatch& latch = InterruptLatch::watch(false);
    ChildFleet fleet(latch, 1);
    // Deaf to the stop; its output stays open in the sleep it leaves behind.
    fleet.start({0}, SHELL, {script("trap '' INT; echo ready; while :; do sleep 1; done")}, true);
    fleet.stop();
    fleet.abandon(0);
    EXPECT_EQ(fleet.child(0), nullptr);
    EXPECT_EQ(fleet.running(), 0u);
}

TEST(ChildFleet, LeftWithChildrenRunningStopsThemAndJoinsTheirReaders) {
    const auto before = std::chrono::steady_clock::now();
    {
        ChildFleet fleet(InterruptLatch::watch(false), 1);
        fleet.start({0}, SHELL, {script("exec sleep 60")}, true);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

}  // namespace
}  // namespace comflash::tool
