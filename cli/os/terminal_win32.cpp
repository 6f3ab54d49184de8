// Windows consoles: whether a stream is one (with its escape sequences
// turned on), its width, and console input read key by key without echo.
#include "os/terminal.h"

#include <windows.h>

#include <io.h>

#include <cstdlib>

namespace comflash::tool::os {

std::optional<unsigned> terminal_width(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return std::nullopt;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<unsigned>(unsigned(columns)) : std::nullopt;
}

bool is_terminal(std::FILE* stream) {
    // _isatty() is also true for NUL: ask the console itself.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    const DWORD virtual_terminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & virtual_terminal) != 0 || SetConsoleMode(handle, mode | virtual_terminal) != 0;
}

namespace {

HANDLE quiet_input = INVALID_HANDLE_VALUE;
DWORD original_mode = 0;

void restore_console_input() {
    if (quiet_input != INVALID_HANDLE_VALUE) SetConsoleMode(quiet_input, original_mode);
}

class ConsoleQuietKeyboard final : public QuietKeyboard {
public:
    ~ConsoleQuietKeyboard() override {
        restore_console_input();
        quiet_input = INVALID_HANDLE_VALUE;
    }
};

}  // namespace

std::unique_ptr<QuietKeyboard> quiet_keyboard() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &mode) == FALSE) return nullptr;
    // Keys one by one, without echo; Ctrl-C stays a stop request.
    if (SetConsoleMode(input, mode & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) == FALSE) return nullptr;
    original_mode = mode;
    quiet_input = input;
    static const bool hooked = [] { return std::atexit(restore_console_input) == 0; }();
    (void)hooked;
    return std::make_unique<ConsoleQuietKeyboard>();
}

}  // namespace comflash::tool::os
