// A station's two watchers, each on a detached thread of its own: the ports'
// presence (looked at the moment a port changes, however long the main
// thread is busy) and, for --watch=enter, the keys typed. What they see they
// hand to the main thread in the inbox, under the latch's lock, and wake it.
#pragma once

#include <string>
#include <vector>

#include "os/interrupt_latch.h"
#include "station/presence.h"

namespace comflash::tool {

struct StationInbox {
    std::string keys;          // typed for --watch=enter, not yet looked at
    bool input_ended = false;  // standard input reached its end
    bool ports_changed = true;
    std::vector<Presence> presence;  // per port: what it leads to
};

// The process's inbox. Never destroyed: the watchers may still run while
// the process ends.
StationInbox& station_inbox();

// Watches what `devices` lead to (port_identity) into the inbox's
// `presence`, which must hold one Presence per device.
void start_presence_thread(InterruptLatch& latch, std::vector<std::string> devices);
// Reads standard input key by key into the inbox's `keys`.
void start_input_thread(InterruptLatch& latch);

}  // namespace comflash::tool
