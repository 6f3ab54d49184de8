// comflash emulate: a device emulator on a new pseudo-terminal, until Ctrl-C
// or a termination signal; then its programmed memory goes to --dump DIR.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "commands.h"
#include "device_emulator.h"
#include "exit_codes.h"
#include "os.h"
#include "port_argument.h"

namespace comflash::tool {

namespace {

// Shared by the interrupt callback and the waiting command. The mutex guards the flag, which is
// set but never cleared, so an interrupt that comes before the wait is not lost.
struct StopRequest {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
};

// Never destroyed: the interrupt watcher's thread outlives this command.
StopRequest& stop_request() {
    static StopRequest* request = new StopRequest;
    return *request;
}

// DIR/NAME with one slash between, whether DIR was typed as "mem", "mem/" or "/".
std::string path_in(std::string directory, const std::string& name) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // Only a path made of slashes still ends in one here: "mem//" has become "mem" and gets a
    // slash, "//" has become "/" and gets none. The directory must not be empty, because back()
    // needs a character; the command calls this only with a dump directory given.
    if (directory.back() != '/') directory += '/';
    return directory + name;
}

int fail(ExitCode code, const std::string& message) {
    std::fprintf(stderr, "comflash emulate: %s\n", message.c_str());
    return to_int(code);
}

}  // namespace

// Checks the options before starting anything, then serves until interrupted or until the emulator
// ends by itself, and reports and dumps afterwards. Both endings return ok; a bad fault rule is a
// usage error, a dump that fails a file error, and an emulator that does not start an internal
// error.
int run_emulate(const EmulateOptions& options) {
    emulator::EmulatorOptions emulator_options;
    emulator_options.pace = options.pace;
    for (const std::string& text : options.faults) {
        emulator::FaultRule rule;
        std::string error;
        if (!emulator::parse_fault_rule(text, &rule, &error)) return fail(ExitCode::usage, "--fault " + text + ": " + error);
        emulator_options.faults.push_back(rule);
    }
    // Find out now, not after a long session, that the dump cannot be written.
    if (!options.dump_directory.empty()) {
        const std::string& dir = options.dump_directory;
        struct stat info {};
        // An existing name is accepted here, whatever it is; the stat below then turns down
        // anything but a directory. Only the last component is created, so a missing parent fails.
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            return fail(ExitCode::file_error, "cannot create '" + dir + "': " + std::strerror(errno));
        }
        if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return fail(ExitCode::file_error, "'" + dir + "' is not a directory");
        }
    }

    StopRequest& stop = stop_request();
    // Registered before the emulator starts, so an interrupt during the start sets the flag and
    // the wait below ends at once.
    os::watch_interrupts(
        [&stop] {
            std::lock_guard<std::mutex> lock(stop.mutex);
            stop.requested = true;
            stop.changed.notify_all();
        },
        false);

    emulator::DeviceEmulator device;
    std::string error;
    if (!device.start(emulator_options, &error)) return fail(ExitCode::internal_error, "cannot start: " + error);

    // Picks the first port number whose environment variable is unset, so the suggested command
    // does not override one in use: with 1 and 2 set it suggests 3. Stopping at 255 keeps the
    // uint8_t from wrapping to 0; 255 is then suggested even if set.
    uint8_t number = 1;
    while (number < 255 && os::get_environment(port_environment_name(number))) ++number;
    const std::string& path = device.slave_path();
    std::printf("PTY %s\n", path.c_str());
    std::printf("Flash it from another shell with either of:\n");
    std::printf("  %s=%s comflash flash --port %u IMAGE\n", port_environment_name(number).c_str(), path.c_str(),
                unsigned(number));
    std::printf("  comflash flash --port %s IMAGE\n", path.c_str());
    std::printf("Stop it with Ctrl-C%s.\n",
                options.dump_directory.empty() ? "" : ("; its memory then goes to " + options.dump_directory).c_str());
    // Output to a pipe is buffered in full; without the flush a script would not see the PTY line
    // during the wait.
    std::fflush(stdout);

    {
        // The wait releases the lock while it sleeps, so the callback can set the flag. The 200 ms
        // limit is there because the emulator's own end does not notify the condition.
        std::unique_lock<std::mutex> lock(stop.mutex);
        // The emulator can also stop by itself (a fault rule that closes the line).
        while (!stop.requested && device.running()) stop.changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    device.stop();

    std::printf("Stopped: %llu download(s) completed, %zu request(s) served.\n",
                static_cast<unsigned long long>(device.downloads_completed()), device.request_count());
    if (!options.dump_directory.empty()) {
        if (!device.dump_memory(options.dump_directory, &error)) {
            return fail(ExitCode::file_error, "cannot dump memory: " + error);
        }
        for (const auto& region : device.memory()) {
            char name[16];
            // Eight hex digits, ".bin" and the terminator take 13 of the 16 bytes; a region at
            // 0x1000 prints as 00001000.bin.
            std::snprintf(name, sizeof name, "%08X.bin", unsigned(region.first));
            std::printf("  %s: %zu bytes\n", path_in(options.dump_directory, name).c_str(), region.second.size());
        }
    }
    std::fflush(stdout);
    return to_int(ExitCode::ok);
}

}  // namespace comflash::tool
