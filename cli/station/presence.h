// What a station's port leads to over time, and whether a download may start
// on it: a device must hold for a moment (a link that flaps gets one download
// once it holds, not one at every blink), except the next device of a clean
// swap by hand, which starts at once. Pure logic: the caller gives the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace comflash::tool {

// How long a port must keep leading to one device before its download
// starts.
constexpr std::chrono::milliseconds SETTLE{500};
// A device that had held, taken out and away this long, then the next put
// in: a swap by hand, not a blink. That one starts at once rather than
// after SETTLE, which would cost every device on a line half a second. The
// first device of a run, and any after a blink, still wait for SETTLE.
constexpr std::chrono::milliseconds AWAY{250};

// What a port leads to, as last seen, and since when.
struct Presence {
    using Clock = std::chrono::steady_clock;

    std::string identity;  // port_identity; empty: nothing there
    Clock::time_point since;
    // How often it was seen gone or leading to another device. A device
    // pulled out and the next plugged in while its download's process still
    // ends is seen here.
    uint64_t times_gone = 0;
    bool last_device_held = false;  // the device there before had held for SETTLE
    bool swapped_cleanly = false;   // the one there now came after that one was away for AWAY

    bool present() const { return !identity.empty(); }
    bool held(Clock::time_point now) const { return present() && now - since >= SETTLE; }
    // Whether a download may start on it now.
    bool settled(Clock::time_point now) const { return held(now) || (present() && swapped_cleanly); }
    // Nothing there, and nothing has been since the start.
    bool never_there() const { return !present() && times_gone == 0; }

    // What it leads to `now`; false when it still leads where it did.
    bool seen(const std::string& now_identity, Clock::time_point now);
};

}  // namespace comflash::tool
