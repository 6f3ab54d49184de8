// comflash emulate: a device emulator on a new pseudo-terminal (or, with --tty,
// on a line that exists), until Ctrl-C or a termination signal; then its
// programmed memory goes to --dump DIR and its request log to --log FILE.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "command_error.h"
#include "commands/commands.h"
#include "commands/emulate_plug.h"
#include "device_emulator.h"
#include "emulator_command_line.h"
#include "os/interrupt_latch.h"
#include "os/process.h"
#include "port_argument.h"

namespace comflash::tool {

namespace {

struct EmulateOptions {
    emulator::EmulatorCommandLine line;
    PlugCommandOptions plug;
};

// DIR/NAME with one slash between, whether DIR was typed as "mem", "mem/" or "/".
std::string path_in(std::string directory, const std::string& name) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    if (directory.back() != '/') directory += '/';
    return directory + name;
}

// Options that do not go together, and a dump folder that cannot be made:
// found now, not after a long session.
void check_before_start(const EmulateOptions& options) {
    if (!options.line.dump_directory.empty()) {
        const std::string& dir = options.line.dump_directory;
        struct stat info {};
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            throw CommandError(ExitCode::file_error, "cannot create '" + dir + "': " + std::strerror(errno));
        }
        if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw CommandError(ExitCode::file_error, "'" + dir + "' is not a directory");
        }
    }
    if (options.plug.path.empty() && (options.plug.cycle != 0 || !options.plug.device_faults.empty())) {
        throw CommandError(ExitCode::usage, "--cycle and --fault-on need --plug PATH");
    }
    // A plugged device is a new pseudo-terminal each time; a line given with --tty cannot come and go.
    if (!options.plug.path.empty() && !options.line.tty_path.empty()) {
        throw CommandError(ExitCode::usage, "--tty and --plug exclude each other: give one of them");
    }
}

// The line's path and how to use it, then how to stop.
void announce(const emulator::EmulatorCommandLine& line, const std::string& path) {
    if (!line.tty_path.empty()) {
        // The host is at the line's other end (a null-modem cable, a virtual machine's serial port).
        std::printf("TTY %s\n", path.c_str());
        std::printf("The device answers on %s: flash it from the other end of that line.\n", path.c_str());
    } else {
        uint8_t number = 1;
        while (number < 255 && os::get_environment(port_environment_name(number))) ++number;
        std::printf("PTY %s\n", path.c_str());
        std::printf("Flash it from another shell with either of:\n");
        std::printf("  %s=%s comflash flash --port %u IMAGE\n", port_environment_name(number).c_str(), path.c_str(),
                    unsigned(number));
        std::printf("  comflash flash --port %s IMAGE\n", path.c_str());
    }
    std::string afterwards;
    if (!line.dump_directory.empty()) afterwards += "; its memory then goes to " + line.dump_directory;
    if (!line.log_path.empty()) afterwards += "; its request log to " + line.log_path;
    std::printf("Stop it with Ctrl-C%s.\n", afterwards.c_str());
    std::fflush(stdout);
}

// Until Ctrl-C, or until the emulator stops by itself (a fault rule that closes the line).
void wait_until_stopped(InterruptLatch& latch, const emulator::DeviceEmulator& device) {
    std::unique_lock<std::mutex> lock(latch.mutex());
    while (!latch.is_set() && device.running()) {
        latch.wait_for(lock, std::chrono::milliseconds(200), [&latch] { return latch.is_set(); });
    }
}

// What the session did, then its memory and log where they were asked for.
void report_stopped(const emulator::EmulatorCommandLine& line, const emulator::DeviceEmulator& device) {
    std::printf("Stopped: %llu download(s) completed, %zu request(s) served.\n",
                static_cast<unsigned long long>(device.downloads_completed()), device.request_count());
    std::string error;
    if (!line.dump_directory.empty()) {
        if (!device.dump_memory(line.dump_directory, &error)) {
            throw CommandError(ExitCode::file_error, "cannot dump memory: " + error);
        }
        for (const auto& region : device.memory()) {
            char name[16];
            std::snprintf(name, sizeof name, "%08X.bin", unsigned(region.first));
            std::printf("  %s: %zu bytes\n", path_in(line.dump_directory, name).c_str(), region.second.size());
        }
    }
    if (!line.log_path.empty()) {
        if (!device.write_log(line.log_path, &error)) {
            throw CommandError(ExitCode::file_error, "cannot write the log: " + error);
        }
        std::printf("  %s: %zu request(s), one JSON object a line\n", line.log_path.c_str(), device.request_count());
    }
    std::fflush(stdout);
}

ExitCode run_emulate(const EmulateOptions& options) {
    emulator::EmulatorOptions emulator_options;
    std::string error;
    if (!emulator::emulator_options_from(options.line, &emulator_options, &error)) {
        throw CommandError(ExitCode::usage, error);
    }
    check_before_start(options);

    InterruptLatch& latch = InterruptLatch::watch(false);
    if (!options.plug.path.empty()) {
        return run_plugged_emulator(emulator_options, options.plug, options.line.dump_directory, latch);
    }

    emulator::DeviceEmulator device;
    if (!device.start(emulator_options, &error)) {
        // A line named by --tty that will not open is the user's path, not a fault of the tool.
        if (!options.line.tty_path.empty()) throw CommandError(ExitCode::file_error, "--tty: cannot open " + error);
        throw CommandError(ExitCode::internal_error, "cannot start: " + error);
    }
    // An empty log now: a file that cannot be written shows before the session.
    if (!options.line.log_path.empty() && !device.write_log(options.line.log_path, &error)) {
        throw CommandError(ExitCode::file_error, "cannot write the log: " + error);
    }
    announce(options.line, device.slave_path());
    wait_until_stopped(latch, device);
    device.stop();
    report_stopped(options.line, device);
    return ExitCode::ok;
}

}  // namespace

void add_emulate_command(CLI::App& app, CommandOutcome& outcome) {
    auto options = std::make_shared<EmulateOptions>();
    CLI::App* command = app.add_subcommand(
        "emulate",
        "Run a device emulator on a new pseudo-terminal (or on a line given with --tty) until Ctrl-C, for trying the "
        "tool without a device.");
    emulator::add_emulator_options(*command, options->line);
    add_plug_options(*command, options->plug);
    command->footer(emulator::emulator_help_footer(
        "Prints the pseudo-terminal's path first, as 'PTY <path>', then how to flash it; with --tty it prints "
        "'TTY <path>'. With --plug it prints 'PLUGGED <n> <path> -> <pty>' as each device appears and "
        "'UNPLUGGED <n>: ...' as it goes."));
    command->callback([options, &outcome] { outcome.exit_code = run_emulate(*options); });
}

}  // namespace comflash::tool
