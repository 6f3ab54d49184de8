// The warning that names the other programs on a port, and the openers
// seen before and after a download put together.
#include "flash/port_sharing.h"

#include "ports/port_report.h"

namespace comflash::tool {

std::string openers_text(const std::vector<PortOpener>& openers) {
    std::string text;
    for (const PortOpener& opener : openers) {
        if (!text.empty()) text += ", ";
        text += printable(opener.name) + " (pid " + std::to_string(opener.pid) + ")";
    }
    return text;
}

std::string shared_port_warning(const std::string& where, const std::vector<PortOpener>& openers) {
    if (openers.empty()) return {};
    // The singular is used for exactly one opener; the empty list has already returned.
    return where + " is also open in " + openers_text(openers) +
           ", and a program reading it takes the device's replies away from the download; close " +
           (openers.size() == 1 ? "it" : "them") + " (or keep ModemManager off the port) before flashing";
}

std::vector<PortOpener> openers_seen(const std::vector<PortOpener>& earlier, const std::vector<PortOpener>& later) {
    // Starting from the later list puts its programs first and keeps its name for a pid found in
    // both: later {77} and earlier {4242, 77} give 77, 4242.
    std::vector<PortOpener> seen = later;
    for (const PortOpener& opener : earlier) {
        bool known = false;
        // The search covers what has been added so far, so a pid repeated in the earlier list is
        // added once; repeats within the later list stay.
        for (const PortOpener& s : seen) known = known || s.pid == opener.pid;
        if (!known) seen.push_back(opener);
    }
    return seen;
}

}  // namespace comflash::tool
