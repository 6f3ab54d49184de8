// Devices that come and go at a path, as USB adapters do when they are
// plugged in and pulled out: each one an emulator on a new pseudo-terminal,
// with a symbolic link at the path while it is plugged in. POSIX only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_emulator.h"

namespace comflash::emulator {

// The link at `path` for one device at a time.
class PlugPoint {
public:
    // Takes `path` for the devices: false with `error` when something other
    // than a link to nothing (left by an emulator that was killed) is there.
    bool claim(const std::string& path, std::string* error);
    // Makes the link to `target` (a device's pseudo-terminal).
    bool plug(const std::string& target, std::string* error);
    // What is at the path now that is not ours ("a symbolic link to X", "a
    // regular file"); empty when nothing is.
    std::string in_the_way() const;
    // Removes the link, if it is still the one made by plug().
    void unplug();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string target_;
};

// How a plugged device's download ended, as the device can tell.
enum class DownloadEnd {
    completed,   // the last segment was programmed
    went_quiet,  // the host closed the port, or sent nothing for `quiet_ms`, before that
};

struct CycleOptions {
    uint32_t devices = 1;
    uint32_t pause_ms = 1000;  // unplugged time between two devices
    // A host that sends nothing for this long, although it keeps the port,
    // has given up: longer than any gap inside a download (its 1 s pauses,
    // its retries' waits).
    uint32_t quiet_ms = 5000;
    // Extra fault rules for single devices, by number from 1.
    std::map<uint32_t, std::vector<FaultRule>> device_faults;
};

// What a cycle tells its caller as it goes.
struct CycleEvents {
    std::function<void(uint32_t device, const std::string& pty)> plugged;
    // After the device stopped; its memory and log stay readable.
    std::function<void(uint32_t device, DownloadEnd end, const DeviceEmulator& emulator)> unplugged;
    // Polled every 50 ms: true to stop the cycle at once (the device then
    // unplugged without an `unplugged` call).
    std::function<bool()> stop_requested;
    // Device `device` cannot be plugged in: `what` is at the path (someone
    // else put it there during the pause). Said once; the cycle waits until
    // it is gone, or a stop.
    std::function<void(uint32_t device, const std::string& what)> blocked;
};

// Runs `options.devices` devices one after another at `point`: each is
// plugged, serves one download, is unplugged when the host has closed the
// port after it (or fell silent), and
// the next follows after the pause. False with `error` when a device cannot
// start or be plugged.
bool run_device_cycle(PlugPoint& point, const EmulatorOptions& emulator_options, const CycleOptions& options,
                      const CycleEvents& events, std::string* error);

}  // namespace comflash::emulator
