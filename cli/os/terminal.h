// The terminal the tool draws on and reads keys from, one implementation per
// OS (terminal_posix.cpp, terminal_win32.cpp).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

namespace comflash::tool::os {

// Whether `stream` is an interactive terminal; prepares it for the cursor
// control sequences the progress display writes (Windows consoles).
bool is_terminal(std::FILE* stream);

// The columns of the terminal `stream` writes to, read anew at every call
// so that a display follows a resize; nullopt when it is not a terminal or
// does not say how wide it is (0 columns).
std::optional<unsigned> terminal_width(std::FILE* stream);

// While it lives, keys typed on the terminal that standard input reads reach
// the program one by one and are not echoed (the station's table would be
// broken by an echo); the terminal's own settings come back when it goes,
// and also on exit(), on any signal whose default action ends the process
// (which then ends it so, with the signal's own status) and while the
// process is stopped (Ctrl-Z). Null when standard input is no terminal.
class QuietKeyboard {
public:
    virtual ~QuietKeyboard() = default;
};
std::unique_ptr<QuietKeyboard> quiet_keyboard();

}  // namespace comflash::tool::os
