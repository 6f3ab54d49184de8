// comflash-emulator: runs the device emulator on a new pseudo-terminal until
// SIGTERM, SIGINT or the end of stdin, then dumps memory and the request log.
//
//   comflash-emulator [--fault RULE]... [--pace] [--dump DIR] [--log FILE]
//                     [--tty PATH] [--waiting-input HEX] [--ignore-stdin]
//   comflash-emulator --help
//
// The first line on stdout is "PTY <path>": the line for the host to open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_emulator.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// The usage on stderr with exit code 2, or with --help on stdout with 0.
int usage(const char* program, bool asked = false) {
    using comflash::emulator::fault_rule_help;
    std::fprintf(asked ? stdout : stderr,
                 "usage: %s [--fault RULE]... [--pace] [--dump DIR] [--log FILE] [--tty PATH]\n"
                 "       [--waiting-input HEX] [--ignore-stdin]\n"
                 "       %s --help\n\n%s",
                 program, program, fault_rule_help());
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace comflash::emulator;
    EmulatorOptions options;
    std::string dump_directory, log_path;
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--help") {
            return usage(argv[0], true);
        } else if (argument == "--fault" && has_value) {
            FaultRule rule;
            std::string error;
            if (!parse_fault_rule(argv[++i], &rule, &error)) {
                std::fprintf(stderr, "%s: --fault %s: %s\n", argv[0], argv[i], error.c_str());
                return 2;
            }
            options.faults.push_back(rule);
        } else if (argument == "--pace") {
            options.pace = true;
        } else if (argument == "--dump" && has_value) {
            dump_directory = argv[++i];
        } else if (argument == "--log" && has_value) {
            log_path = argv[++i];
        } else if (argument == "--tty" && has_value) {
            options.tty_path = argv[++i];
        } else if (argument == "--waiting-input" && has_value) {
            // Hex digits: bytes left on the line before the first request.
            if (!parse_waiting_input(argv[++i], &options.waiting_input)) return usage(argv[0]);
        } else if (argument == "--ignore-stdin") {
            watch_stdin = false;
        } else {
            return usage(argv[0]);
        }
    }

    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    DeviceEmulator emulator;
    std::string error;
    if (!emulator.start(options, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf("PTY %s\n", emulator.slave_path().c_str());
    std::fflush(stdout);

    for (;;) {
        pollfd entries[2] = {{signal_pipe[0], POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 && errno != EINTR) break;
        if (entries[0].revents & POLLIN) break;
        if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char discard[256];
            const ssize_t n = read(STDIN_FILENO, discard, sizeof discard);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    emulator.stop();

    int status = 0;
    if (!dump_directory.empty() && !emulator.dump_memory(dump_directory, &error)) {
        std::fprintf(stderr, "%s: --dump: %s\n", argv[0], error.c_str());
        status = 1;
    }
    if (!log_path.empty() && !emulator.write_log(log_path, &error)) {
        std::fprintf(stderr, "%s: --log: %s\n", argv[0], error.c_str());
        status = 1;
    }
    return status;
}
