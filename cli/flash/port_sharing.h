// Other programs on the port being flashed. A terminal program (screen,
// minicom, cat) or ModemManager probing a new port opens it without a lock
// and reads the device's replies away, and the download then fails as if
// the device never answered: the tool names them before a download, and
// again when replies went missing.
#pragma once

#include <string>
#include <vector>

#include "ports/ports.h"

namespace comflash::tool {

// "screen (pid 4242), cat (pid 77)", each name with its control characters
// as \xNN (as `comflash ports` shows what a device reports).
std::string openers_text(const std::vector<PortOpener>& openers);

// The warning before a download on `where` that `openers` have open (without a
// "warning:" of its own); empty when none.
std::string shared_port_warning(const std::string& where, const std::vector<PortOpener>& openers);

// Those of `later` and then of `earlier` (each pid once): the programs seen
// on the port at the end of a download and at its start.
std::vector<PortOpener> openers_seen(const std::vector<PortOpener>& earlier, const std::vector<PortOpener>& later);

}  // namespace comflash::tool
