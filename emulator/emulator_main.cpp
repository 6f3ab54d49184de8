// comflash-emulator: runs the device emulator on a new pseudo-terminal until
// SIGTERM, SIGINT or the end of stdin, then dumps memory and the request log.
//
//   comflash-emulator [--fault RULE]... [--pace] [--dump DIR] [--log FILE]
//                     [--tty PATH] [--waiting-input HEX] [--ignore-stdin]
//   comflash-emulator --help
//
// The first line on stdout is "PTY <path>": the line for the host to open.
// The options are those of `comflash emulate` (emulator_command_line.h),
// with --waiting-input and --ignore-stdin beside them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_emulator.h"
#include "emulator_command_line.h"

namespace {

constexpr int EXIT_USAGE = 2;

// Turns the command line into EmulatorOptions, starts a DeviceEmulator with them and then blocks
// in poll() until it is told to end. The signal handler and the main loop share only this pipe:
// the handler writes a byte, and the loop sees its read end become readable. The pipe must
// therefore exist before the handlers are installed. The memory dump and log are written after the
// emulator has stopped.
int signal_pipe[2] = {-1, -1};

// Only write() is called here, because it is async-signal-safe. errno is put back so that the code
// the signal interrupted does not see a value left by the write.
void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(signal_pipe[1], &byte, 1);
    errno = saved;
}

int usage_error(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", program, message.c_str(), program);
    return EXIT_USAGE;
}

// Until a signal, or the end of stdin when it is watched.
void wait_for_the_end(bool watch_stdin) {
    for (;;) {
        pollfd entries[2] = {{signal_pipe[0], POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 && errno != EINTR) return;
        if (entries[0].revents & POLLIN) return;
        if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char discard[256];
            const ssize_t n = read(STDIN_FILENO, discard, sizeof discard);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace comflash::emulator;
    EmulatorCommandLine line;
    bool ignore_stdin = false;
    CLI::App app{"A comflash device on a new pseudo-terminal, until SIGTERM, SIGINT or the end of stdin.",
                 "comflash-emulator"};
    app.set_help_flag("--help", "Print this help and the fault rules, and exit");
    add_emulator_options(app, line);
    add_waiting_input_option(app, line);
    app.add_flag("--ignore-stdin", ignore_stdin, "Keep running when standard input ends");
    app.footer(emulator_help_footer("Prints the pseudo-terminal's path first, as 'PTY <path>'."));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return usage_error(argv[0], e.what());
    }
    EmulatorOptions options;
    std::string error;
    if (!emulator_options_from(line, &options, &error)) return usage_error(argv[0], error);

    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    DeviceEmulator emulator;
    if (!emulator.start(options, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf("PTY %s\n", emulator.slave_path().c_str());
    std::fflush(stdout);
    wait_for_the_end(!ignore_stdin);
    emulator.stop();

    int status = 0;
    if (!line.dump_directory.empty() && !emulator.dump_memory(line.dump_directory, &error)) {
        std::fprintf(stderr, "%s: --dump: %s\n", argv[0], error.c_str());
        status = 1;
    }
    if (!line.log_path.empty() && !emulator.write_log(line.log_path, &error)) {
        std::fprintf(stderr, "%s: --log: %s\n", argv[0], error.c_str());
        status = 1;
    }
    return status;
}
