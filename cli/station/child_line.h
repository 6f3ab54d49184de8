// What a line of a station's download process (a child `comflash flash
// --json`) tells the station: its warning, its progress, its result. The
// line is read as a FlashEvent, as every parent reads it.
#pragma once

#include <optional>
#include <string>

#include "flash/flash_event.h"

namespace comflash::tool {

struct StationChildLine {
    enum class Kind { other, start, progress, end };
    Kind kind = Kind::other;          // other: not an event the station follows (or no JSON object at all)
    std::string warning;              // start: other programs have the port open; empty for none
    std::optional<unsigned> percent;  // progress: 0 to 99; none for the other kinds
    unsigned retries = 0;             // progress: the failed attempts so far
    std::string retry_reason;         // progress: why the latest attempt failed; empty for none
    bool error = false;               // end: an error event (the tool stopped before the library was asked)
    int exit_code = 0;                // end (a result or an error event)
    std::string reason;               // end: a short why for a failure; empty on success
    std::string message;              // end: what went wrong and what to do
};

// `event`: the line's event, or nullopt for a line that is none.
StationChildLine station_child_line(const std::optional<FlashEvent>& event);
StationChildLine read_station_child_line(const std::string& text);

}  // namespace comflash::tool
