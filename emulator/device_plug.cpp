// The plug point (a symbolic link claimed, made and removed) and the cycle
// of devices: each plugged in once the path is free and the pause is over,
// pulled out once the host has let go of the port or gone quiet.
#include "device_plug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace comflash::emulator {

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

}  // namespace

bool PlugPoint::claim(const std::string& path, std::string* error) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
        struct stat target {};
        const bool dangling = S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0 && errno == ENOENT;
        if (!dangling) return fail(error, "'" + path + "' already exists: give a path where nothing is");
        if (::unlink(path.c_str()) != 0) {
            return fail(error, "cannot remove the stale link '" + path + "': " + std::strerror(errno));
        }
    }
    path_ = path;
    return true;
}

bool PlugPoint::plug(const std::string& target, std::string* error) {
    if (::symlink(target.c_str(), path_.c_str()) != 0) {
        return fail(error, "cannot make the link '" + path_ + "': " + std::strerror(errno));
    }
    target_ = target;
    return true;
}

std::string PlugPoint::in_the_way() const {
    struct stat entry {};
    if (::lstat(path_.c_str(), &entry) != 0) return std::string();
    if (S_ISLNK(entry.st_mode)) return "a symbolic link to '" + link_target(path_) + "'";
    if (S_ISDIR(entry.st_mode)) return "a folder";
    if (S_ISREG(entry.st_mode)) return "a regular file";
    return "a file of another kind";
}

void PlugPoint::unplug() {
    if (target_.empty()) return;
    if (link_target(path_) == target_) ::unlink(path_.c_str());
    target_.clear();
}

bool run_device_cycle(PlugPoint& point, const EmulatorOptions& emulator_options, const CycleOptions& options,
                      const CycleEvents& events, std::string* error) {
    using Clock = std::chrono::steady_clock;
    const auto stopped = [&events] { return events.stop_requested && events.stop_requested(); };
    // The pause runs from the moment a device is pulled out; the next one is
    // made ready during it, so that it is plugged in when the pause ends.
    Clock::time_point plug_at = Clock::now();
    for (uint32_t number = 1; number <= options.devices && !stopped(); ++number) {
        EmulatorOptions device_options = emulator_options;
        const auto extra = options.device_faults.find(number);
        if (extra != options.device_faults.end()) {
            device_options.faults.insert(device_options.faults.end(), extra->second.begin(), extra->second.end());
        }
        DeviceEmulator device;
        if (!device.start(device_options, error)) return false;
        for (Clock::time_point now; (now = Clock::now()) < plug_at && !stopped();) {
            std::this_thread::sleep_for(std::min<Clock::duration>(plug_at - now, std::chrono::milliseconds(20)));
        }
        if (stopped()) break;
        // Whatever was put at the path while no device was plugged in is not
        // ours to remove: it is waited out.
        bool told = false;
        for (std::string what; !(what = point.in_the_way()).empty() && !stopped();) {
            if (!told && events.blocked) events.blocked(number, what);
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (stopped()) break;
        if (!point.plug(device.slave_path(), error)) return false;
        if (events.plugged) events.plugged(number, device.slave_path());

        // The host holds the port with an exclusive lock while it downloads:
        // once requests came and that lock is free again, the host has closed
        // the port and its download has ended, however it ended. Opened
        // before any host can claim the port exclusively.
        const int probe = ::open(device.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const auto host_closed = [probe] {
            if (probe < 0 || ::flock(probe, LOCK_EX | LOCK_NB) != 0) return false;
            ::flock(probe, LOCK_UN);
            return true;
        };
        size_t requests = 0;
        Clock::time_point last_request = Clock::now();
        bool ended = false;
        // A look every 2 ms: the host sees the device go soon after it let go.
        while (!ended && !stopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (const size_t count = device.request_count(); count != requests) {
                requests = count;
                last_request = Clock::now();
            }
            if (requests == 0) continue;
            // A host that keeps the port but sends nothing more has given up too.
            ended = host_closed() || Clock::now() - last_request >= std::chrono::milliseconds(options.quiet_ms) ||
                    !device.running();  // a fault that closes the line
        }
        if (probe >= 0) ::close(probe);
        const DownloadEnd end = device.downloads_completed() > 0 ? DownloadEnd::completed : DownloadEnd::went_quiet;
        // Pulled out: the link goes first, then the line.
        point.unplug();
        plug_at = Clock::now() + std::chrono::milliseconds(options.pause_ms);
        if (!ended) {
            device.stop();
            break;
        }
        device.stop();
        if (events.unplugged) events.unplugged(number, end, device);
    }
    return true;
}

}  // namespace comflash::emulator
