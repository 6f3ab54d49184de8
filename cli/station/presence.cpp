// A port's presence: a change of what it leads to, and the swap it may be.
#include "station/presence.h"

namespace comflash::tool {

bool Presence::seen(const std::string& now_identity, Clock::time_point now) {
    if (now_identity == identity) return false;
    const auto lasted = now - since;
    if (present()) {
        ++times_gone;
        last_device_held = lasted >= SETTLE;
    }
    swapped_cleanly = !present() && !now_identity.empty() && last_device_held && lasted >= AWAY;
    identity = now_identity;
    since = now;
    return true;
}

}  // namespace comflash::tool
