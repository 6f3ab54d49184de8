// A station port's presence on the virtual clock: a device starts its
// download once it has held for the settle time, a blink or a flapping link
// makes it wait again, and the next device of a clean swap by hand starts at
// once.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "station/presence.h"
#include "support/virtual_clock.h"

namespace comflash::tool {
namespace {

using testing::VirtualClock;

Presence::Clock::time_point now() {
    return Presence::Clock::time_point(std::chrono::milliseconds(VirtualClock::now()));
}

// At `at_ms` the port leads to `identity` (empty: nothing there).
struct Look {
    uint32_t at_ms;
    std::string identity;
};

struct PresenceCase {
    const char* name;
    std::vector<Look> looks;
    uint32_t asked_at_ms;  // when the station asks whether a download may start
    bool settled;
    uint64_t times_gone;
};

// SETTLE 500 ms, AWAY 250 ms.
const PresenceCase CASES[] = {
    {"just plugged in", {{1000, "A"}}, 1499, false, 0},
    {"held for the settle time", {{1000, "A"}}, 1500, true, 0},
    {"nothing there", {{1000, ""}}, 5000, false, 0},
    {"blink: back after 100 ms", {{1000, "A"}, {2000, ""}, {2100, "A"}}, 2599, false, 1},
    {"blink, then held again", {{1000, "A"}, {2000, ""}, {2100, "A"}}, 2600, true, 1},
    {"clean swap: the next after 250 ms away", {{1000, "A"}, {2000, ""}, {2250, "B"}}, 2250, true, 1},
    {"swap too quick to be by hand", {{1000, "A"}, {2000, ""}, {2249, "B"}}, 2250, false, 1},
    {"flapping: the one before never held", {{1000, "A"}, {1200, ""}, {1600, "A"}}, 1600, false, 1},
    {"flapping on and on", {{1000, "A"}, {1100, ""}, {1400, "A"}, {1500, ""}, {1800, "A"}, {1900, ""}, {2200, "A"}},
     2699, false, 3},
    {"flapping, then held", {{1000, "A"}, {1100, ""}, {1400, "A"}, {1500, ""}, {1800, "A"}}, 2300, true, 2},
    {"re-pointed link: another device at once", {{1000, "A"}, {2000, "B"}}, 2000, false, 1},
    {"re-pointed link, held", {{1000, "A"}, {2000, "B"}}, 2500, true, 1},
    {"the same device seen again", {{1000, "A"}, {1200, "A"}, {1400, "A"}}, 1500, true, 0},
};

void PrintTo(const PresenceCase& c, std::ostream* out) { *out << c.name; }

class PresenceTest : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceTest, SettlesAsADeviceHolds) {
    const PresenceCase& c = GetParam();
    VirtualClock::reset(0);
    Presence presence;
    for (const Look& look : c.looks) {
        VirtualClock::advance(look.at_ms - VirtualClock::now());
        presence.seen(look.identity, now());
    }
    VirtualClock::advance(c.asked_at_ms - VirtualClock::now());
    EXPECT_EQ(presence.settled(now()), c.settled);
    EXPECT_EQ(presence.times_gone, c.times_gone);
}

std::string case_name(const ::testing::TestParamInfo<PresenceCase>& look) {
    std::string name;
    for (const char* p = look.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Looks, PresenceTest, ::testing::ValuesIn(CASES), case_name);

TEST(Presence, SaysWhetherWhatItLeadsToChanged) {
    VirtualClock::reset(1000);
    Presence presence;
    EXPECT_FALSE(presence.seen("", now()));
    EXPECT_TRUE(presence.seen("A", now()));
    VirtualClock::advance(100);
    EXPECT_FALSE(presence.seen("A", now()));
    EXPECT_EQ(presence.since, Presence::Clock::time_point(std::chrono::milliseconds(1000)));
    EXPECT_TRUE(presence.seen("B", now()));
    EXPECT_EQ(presence.since, now());
}

TEST(Presence, HeldOnlyAfterTheSettleTimeEvenInACleanSwap) {
    VirtualClock::reset(0);
    Presence presence;
    presence.seen("A", now());
    VirtualClock::advance(600);
    presence.seen("", now());
    VirtualClock::advance(300);
    presence.seen("B", now());
    // May start at once, but is not yet shown as unable to open.
    EXPECT_TRUE(presence.settled(now()));
    EXPECT_FALSE(presence.held(now()));
    VirtualClock::advance(500);
    EXPECT_TRUE(presence.held(now()));
    // Pulled out again: nothing to start.
    presence.seen("", now());
    EXPECT_FALSE(presence.settled(now()));
}

TEST(Presence, NeverThereUntilSomethingWasSeen) {
    VirtualClock::reset(0);
    Presence presence;
    EXPECT_TRUE(presence.never_there());
    presence.seen("A", now());
    EXPECT_FALSE(presence.never_there());
    VirtualClock::advance(10);
    presence.seen("", now());
    EXPECT_FALSE(presence.never_there());
}

}  // namespace
}  // namespace comflash::tool
