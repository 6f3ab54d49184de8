// POSIX terminals: whether a stream is one, its width, and a keyboard read
// key by key without echo that gives the terminal back however the process
// ends or stops.
#include "os/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace comflash::tool::os {

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::optional<unsigned> terminal_width(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return unsigned(size.ws_col);
}

namespace {

// The terminal's settings as the station found them, and as it wants them:
// plain data, since the signal handlers below read them.
struct termios original_settings {};
struct termios quiet_settings {};
volatile sig_atomic_t keyboard_quiet = 0;

void restore_keyboard() {
    if (keyboard_quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &original_settings);
}

// A fatal signal: the settings back, then the signal's own default action.
void on_fatal_signal(int number) {
    restore_keyboard();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

// Every signal whose default action ends the process, a handler can take
// and the station does not take in order itself (SIGINT, SIGTERM and SIGHUP
// stop it through watch_interrupts): any of them may come from outside (kill
// -USR1, a timer's SIGALRM, the CPU limit's SIGXCPU), and each would leave
// the terminal without echo.
std::vector<int> ending_signals() {
    std::vector<int> numbers = {SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,
                                SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                SIGPROF, SIGSTKFLT, SIGIO,   SIGPWR,  SIGSYS};
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) numbers.push_back(number);
    return numbers;
}

// Ctrl-Z: the shell gets its terminal as it was; back in the foreground, quiet again.
void on_stop(int) {
    restore_keyboard();
    ::signal(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
}
void on_continue(int) {
    if (keyboard_quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet_settings);
    ::signal(SIGTSTP, on_stop);
}

class PosixQuietKeyboard final : public QuietKeyboard {
public:
    ~PosixQuietKeyboard() override {
        restore_keyboard();
        keyboard_quiet = 0;
    }
};

}  // namespace

std::unique_ptr<QuietKeyboard> quiet_keyboard() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &original_settings) != 0) return nullptr;
    quiet_settings = original_settings;
    quiet_settings.c_lflag &= tcflag_t(~(ECHO | ICANON));
    quiet_settings.c_cc[VMIN] = 1;
    quiet_settings.c_cc[VTIME] = 0;
    static const bool hooked = [] {
        std::atexit(restore_keyboard);
        for (int number : ending_signals()) {
            // Only where the default action is in place: an ignored signal
            // (SIGPIPE, SIGXFSZ, one ignored by whoever started the tool)
            // ends nothing and stays ignored, and a handler someone else
            // set (a sanitizer's) keeps its work.
            struct sigaction current {};
            if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
                ::signal(number, on_fatal_signal);
            }
        }
        ::signal(SIGTSTP, on_stop);
        ::signal(SIGCONT, on_continue);
        return true;
    }();
    (void)hooked;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet_settings) != 0) return nullptr;
    keyboard_quiet = 1;
    return std::make_unique<PosixQuietKeyboard>();
}

}  // namespace comflash::tool::os
