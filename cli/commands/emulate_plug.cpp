// emulate --plug: one device that stays plugged in at the path, or a cycle
// of devices with their own faults (--fault-on N:RULE), each one's memory
// dumped to its own folder as it is pulled out.
#include "commands/emulate_plug.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_error.h"
#include "device_plug.h"
#include "os/interrupt_latch.h"
#include "printable_text.h"

namespace comflash::tool {

namespace {

// "N:RULE" for the Nth device of a cycle.
emulator::CycleOptions cycle_options(const PlugCommandOptions& options) {
    emulator::CycleOptions cycle;
    cycle.devices = options.cycle == 0 ? 1 : options.cycle;
    cycle.pause_ms = options.pause_ms;
    for (const std::string& text : options.device_faults) {
        uint32_t number = 0;
        emulator::FaultRule rule;
        std::string error;
        if (!emulator::parse_device_fault_rule(text, cycle.devices, &number, &rule, &error)) {
            throw CommandError(ExitCode::usage, "--fault-on " + text + ": " + error);
        }
        cycle.device_faults[number].push_back(rule);
    }
    return cycle;
}

// `directory` must not be empty; the callers test that first. With --cycle, "mem/" and device 3
// give "mem/3", and "/" gives "/3"; without it the device's files go straight into "mem". The
// trimming stops at one character so that "/" stays the root.
std::string dump_folder(const std::string& directory, const PlugCommandOptions& options, uint32_t number) {
    std::string folder = directory;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (options.cycle == 0) return folder;
    return (folder.back() == '/' ? folder : folder + "/") + std::to_string(number);
}

// mkdir makes one level, so the parent must exist: run_emulate has created or checked it. A folder
// left by an earlier run is accepted through EEXIST. The root is printed as an empty prefix, to
// avoid "//" before the file's name.
void dump_device(const emulator::DeviceEmulator& device, const std::string& folder) {
    std::string error;
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw CommandError(ExitCode::file_error, "cannot create '" + folder + "': " + std::strerror(errno));
    }
    if (!device.dump_memory(folder, &error)) throw CommandError(ExitCode::file_error, "cannot dump memory: " + error);
    for (const auto& region : device.memory()) {
        std::printf("  %s/%08X.bin: %zu bytes\n", folder == "/" ? "" : folder.c_str(), unsigned(region.first),
                    region.second.size());
    }
}

}  // namespace

// CLI11 keeps references to these fields and fills them while parsing, so `options` must outlive
// the parse. The range check refuses a typed --cycle 0, and so a cycle of 0 later on means that
// the option was not given.
void add_plug_options(CLI::App& command, PlugCommandOptions& options) {
    command
        .add_option("--plug", options.path,
                    "Appear at PATH, a symbolic link to the pseudo-terminal made while the device is plugged in")
        ->type_name("PATH");
    command
        .add_option("--cycle", options.cycle,
                    "With --plug: N devices one after another, each pulled out when its download ends")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
    command.add_option("--plug-pause", options.pause_ms, "With --cycle: milliseconds between two devices (1000)")
        ->type_name("MS")
        ->check(CLI::Range(0u, 600000u));
    // One value per --fault-on, with repeats collected: a vector option would otherwise go on
    // taking the words after it.
    command
        .add_option("--fault-on", options.device_faults,
                    "With --cycle: inject RULE into device N only, e.g. 2:wrong-code@any,always (repeatable)")
        ->type_name("N:RULE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

ExitCode run_plugged_emulator(const emulator::EmulatorOptions& emulator_options, const PlugCommandOptions& options,
                              const std::string& dump_directory, InterruptLatch& latch) {
    // run_emulate has already insisted on --plug; N has a meaning only among the devices of a
    // cycle.
    if (options.cycle == 0 && !options.device_faults.empty()) {
        throw CommandError(ExitCode::usage, "--fault-on needs --cycle");
    }
    const emulator::CycleOptions cycle = cycle_options(options);
    emulator::PlugPoint point;
    std::string error;
    // Claimed before a device starts, so that an unusable PATH ends the command at once.
    if (!point.claim(options.path, &error)) throw CommandError(ExitCode::file_error, "--plug: " + error);

    emulator::CycleEvents events;
    uint32_t completed = 0;
    events.plugged = [&](uint32_t number, const std::string& pty) {
        std::printf("PLUGGED %u %s -> %s\n", unsigned(number), options.path.c_str(), pty.c_str());
        if (number == 1) {
            std::printf("Flash it from another shell with:\n  comflash flash --port %s IMAGE\n", options.path.c_str());
            std::printf("Stop it with Ctrl-C.\n");
        }
        // Flushed at once, as a program that reads this through a pipe waits for the PLUGGED line
        // before it flashes.
        std::fflush(stdout);
    };
    // `number` picks the dump folder in a cycle, so one device's memory does not land on
    // another's. A download that did not complete is dumped as well.
    events.unplugged = [&](uint32_t number, emulator::DownloadEnd end, const emulator::DeviceEmulator& device) {
        const bool done = end == emulator::DownloadEnd::completed;
        completed += done;
        std::printf("UNPLUGGED %u: %s, %zu request(s) served\n", unsigned(number),
                    done ? "download completed" : "the host stopped sending before the download completed",
                    device.request_count());
        if (!dump_directory.empty()) dump_device(device, dump_folder(dump_directory, options, number));
        std::fflush(stdout);
    };
    // Goes to stderr, which leaves stdout to the PLUGGED and UNPLUGGED lines.
    events.blocked = [&](uint32_t number, const std::string& what) {
        std::fprintf(stderr,
                     "comflash emulate: device %u cannot be plugged in: %s is at '%s'. Remove it: the device is "
                     "plugged in as soon as it is gone (Ctrl-C stops).\n",
                     unsigned(number), printable(what).c_str(), printable(options.path).c_str());
        std::fflush(stderr);
    };
    // Takes the latch's lock itself, so it must not be called by a thread that already holds it.
    events.stop_requested = [&latch] {
        std::lock_guard<std::mutex> lock(latch.mutex());
        return latch.is_set();
    };

    if (options.cycle == 0) {
        // One device that stays plugged in, serving download after download.
        emulator::DeviceEmulator device;
        // The device starts first because the link needs the path of its pseudo-terminal.
        if (!device.start(emulator_options, &error))
            throw CommandError(ExitCode::internal_error, "cannot start: " + error);
        if (!point.plug(device.slave_path(), &error)) throw CommandError(ExitCode::file_error, "--plug: " + error);
        events.plugged(1, device.slave_path());
        {
            std::unique_lock<std::mutex> lock(latch.mutex());
            // The 200 ms limit is there for device.running(): a device that stops by itself need
            // not wake the latch, so the loop looks again.
            while (!latch.is_set() && device.running()) {
                latch.wait_for(lock, std::chrono::milliseconds(200), [&latch] { return latch.is_set(); });
            }
        }
        // The link goes first, so that PATH does not lead a host to a device that is being
        // stopped.
        point.unplug();
        device.stop();
        std::printf("Stopped: %llu download(s) completed, %zu request(s) served.\n",
                    static_cast<unsigned long long>(device.downloads_completed()), device.request_count());
        if (!dump_directory.empty()) dump_device(device, dump_folder(dump_directory, options, 1));
        std::fflush(stdout);
        return ExitCode::ok;
    }

    // `error` is read after unplug, which is called on failure too so that the link is taken down
    // either way. Devices whose download did not complete lower the count printed below but leave
    // the exit code at ok.
    const bool ran = emulator::run_device_cycle(point, emulator_options, cycle, events, &error);
    point.unplug();
    if (!ran) throw CommandError(ExitCode::internal_error, "cannot run the next device: " + error);
    std::printf("Stopped: %u of %u device(s) completed their download.\n", unsigned(completed),
                unsigned(cycle.devices));
    std::fflush(stdout);
    return ExitCode::ok;
}

}  // namespace comflash::tool
