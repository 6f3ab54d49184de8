// The station's table on a terminal: one line per port, fitted to the
// terminal's width. What must show (the port's number, its state with the
// device number and progress) always does; the port's name is shortened from
// its start, then the counts and the details go, before a line could wrap.
#pragma once

#include <string>
#include <vector>

namespace comflash::tool {

struct TableRow {
    std::string number;  // the port's number, typed before Enter to start that port
    std::string port;
    std::string counts;                // "3 OK, 1 failed"
    std::string state;                 // "flashing 42 % #17": always shown whole
    std::vector<std::string> details;  // shown in order while they fit, each with its own separator
};

// The rows as lines without their line end, none wider than `columns` - 1
// (a full line would wrap on some terminals); `columns` 0: as wide as they come.
std::vector<std::string> fit_table(const std::vector<TableRow>& rows, size_t columns);

// `text` in at most `width` characters: its end kept, its start given as "…".
std::string shorten_from_start(const std::string& text, size_t width);

}  // namespace comflash::tool
