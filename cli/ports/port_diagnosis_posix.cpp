// The cause of a failed port open on POSIX: the open, the lock and the
// terminal check the library makes, taken one at a time; for a port that is
// held, the processes that have it open, found as fuser finds them.
#include "ports/ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "os/system_text.h"
#include "printable_text.h"

namespace comflash::tool {

namespace {

struct Holder {
    long pid = 0;
    std::string name;          // the process's command name
    bool locks = false;        // holds a lock on the port, as the library takes one
    bool device_side = false;  // holds the pseudo-terminal's master: the device, or its emulator
};

bool is_number(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// A small file of /proc, whole; empty when it cannot be read. Opened
// close-on-exec, as every descriptor of the tool: another thread may start
// a program meanwhile.
std::string whole_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(chunk, size_t(n));
    }
    ::close(fd);
    return text;
}

std::string first_line(const std::string& path) {
    std::string text = whole_file(path);
    return text.substr(0, text.find('\n'));
}

bool fd_holds_lock(const std::string& fdinfo_path) { return os::fdinfo_holds_flock(whole_file(fdinfo_path)); }

// For a pseudo-terminal's slave, its number N (/dev/pts/N); -1 for any other device.
long pty_number(dev_t device) {
    const unsigned slave_major = major(device);
    if (slave_major < 136 || slave_major > 143) return -1;  // UNIX98_PTY_SLAVE_MAJOR and its 7 followers
    return long(slave_major - 136) * 256 + long(minor(device));
}

// The descriptors one process (its folder in /proc, `base`) has open on
// any of `devices`, and its /dev/ptmx descriptors; none for another user's
// process, or one that has gone. Each descriptor is a stat relative to the
// folder.
struct OpenDescriptors {
    std::vector<std::pair<size_t, std::string>> held;  // a device's place, and a descriptor on it
    std::vector<std::string> masters;                  // its /dev/ptmx descriptors
};

OpenDescriptors open_descriptors(const std::string& base, const std::vector<struct stat>& devices) {
    OpenDescriptors open;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) return open;
    while (const dirent* fd = readdir(fds)) {
        if (!is_number(fd->d_name)) continue;
        struct stat target {};
        if (::fstatat(dirfd(fds), fd->d_name, &target, 0) != 0) {
            // Its folder lists them, but may not be looked into (root
            // in a container, for the host's processes): no descriptor
            // of the process would show more.
            if (errno == EACCES) break;
            continue;
        }
        if (!S_ISCHR(target.st_mode)) continue;
        if (target.st_rdev == makedev(5, 2)) {  // /dev/ptmx
            open.masters.push_back(fd->d_name);
            continue;
        }
        for (size_t i = 0; i < devices.size(); ++i) {
            if (target.st_rdev == devices[i].st_rdev) open.held.emplace_back(i, fd->d_name);
        }
    }
    closedir(fds);
    return open;
}

// For each of `devices`, every process but this one that has that terminal
// open, through whatever path it opened it by (links included: the device
// number is compared). Only the processes whose descriptors /proc lets this
// user see. One pass for them all: on a line of many ports, each look goes
// through every process's descriptors. With `others_only`, the side of a
// pseudo-terminal that holds its master (the device, or its emulator) is
// left out, and whether a holder locks the port is not looked at.
std::vector<std::vector<Holder>> holders_of(const std::vector<struct stat>& devices, bool others_only) {
    std::vector<std::vector<Holder>> holders(devices.size());
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return holders;
    const long self = long(getpid());
    while (const dirent* process = readdir(proc)) {
        if (!is_number(process->d_name) || std::atol(process->d_name) == self) continue;
        const std::string base = std::string("/proc/") + process->d_name;
        // fdinfo is read only for a process that has one of the ports open.
        const OpenDescriptors open = open_descriptors(base, devices);
        const auto& [held, masters] = open;
        if (held.empty()) continue;
        std::vector<long> master_of;  // the pseudo-terminal each master descriptor is the master of
        for (const std::string& master : masters) {
            master_of.push_back(os::fdinfo_tty_index(whole_file(base + "/fdinfo/" + master)).value_or(-1));
        }
        Holder holder;
        holder.pid = std::atol(process->d_name);
        for (size_t i = 0; i < devices.size(); ++i) {
            const auto on_device = [i](const std::pair<size_t, std::string>& h) { return h.first == i; };
            if (std::none_of(held.begin(), held.end(), on_device)) continue;
            const long pty = pty_number(devices[i].st_rdev);
            holder.device_side = pty >= 0 && std::find(master_of.begin(), master_of.end(), pty) != master_of.end();
            if (others_only && holder.device_side) continue;
            holder.locks = false;
            if (!others_only) {
                for (const auto& [place, fd] : held) {
                    if (place == i) holder.locks = holder.locks || fd_holds_lock(base + "/fdinfo/" + fd);
                }
            }
            if (holder.name.empty()) holder.name = first_line(base + "/comm");
            holders[i].push_back(holder);
        }
    }
    closedir(proc);
    return holders;
}

std::string held_cause(const std::string& device) {
    std::vector<Holder> shown;
    struct stat info {};
    if (::stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        const std::vector<Holder> all = holders_of({info}, false).front();
        // The one that locks it is the one in the way; without a lock any of them may be.
        for (const Holder& holder : all) {
            if (holder.locks) shown.push_back(holder);
        }
        if (shown.empty()) shown = all;
    }
    if (shown.empty()) {
        return "another program holds it open (none that this user can see in /proc: it may be another user's); "
               "close that program, then flash again";
    }
    std::string names;
    for (size_t i = 0; i < shown.size(); ++i) {
        names += (i == 0 ? "" : ", ") + printable(shown[i].name) + " (pid " + std::to_string(shown[i].pid) + ")";
    }
    return "another program holds it open: " + names + "; close " + (shown.size() == 1 ? "it" : "them") +
           ", then flash again";
}

std::string missing_cause(const std::string& device) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(device.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        return "no such port (" + device + " is a link to " + target +
               ", which does not exist: is the device plugged in, the emulator behind it running?)";
    }
    return "no such port (" + device + " does not exist)";
}

bool process_in_group(gid_t group) {
    if (getegid() == group) return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
    if (count > 0 && getgroups(count, groups.data()) == count) {
        for (gid_t g : groups) {
            if (g == group) return true;
        }
    }
    return false;
}

// Whether the group database lists this user in `group` (a membership
// added since the login shows there before it reaches the processes).
bool user_listed_in_group(gid_t group) {
    const passwd* user = getpwuid(geteuid());
    if (user == nullptr) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == group) return true;
    }
    return false;
}

std::string permission_cause(const std::string& device) {
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) return "no permission to use " + device;
    const group* owner_group = getgrgid(info.st_gid);
    const std::string group_name = owner_group != nullptr ? owner_group->gr_name : std::to_string(info.st_gid);
    const bool group_may = (info.st_mode & S_IRGRP) != 0 && (info.st_mode & S_IWGRP) != 0;
    std::string cause = "no permission to use " + device;
    if (!group_may || info.st_gid == 0) return cause + ": only its owner may open it; ask an administrator";
    cause += ", which belongs to the group '" + group_name + "'";
    if (process_in_group(info.st_gid)) return cause;
    if (user_listed_in_group(info.st_gid)) {
        return cause + ": you were added to it after logging in, so log out and in again (or run 'newgrp " +
               group_name + "')";
    }
    return cause + ": add your user to it (sudo usermod -aG " + group_name + " $USER" +
           (group_name == "dialout" ? "" : "; serial ports usually belong to 'dialout'") + "), then log in again";
}

}  // namespace

std::vector<std::vector<PortOpener>> other_port_openers(const std::vector<std::string>& devices) {
    std::vector<std::vector<PortOpener>> openers(devices.size());
    // Those that are not terminals, or not there, have none; the rest are looked up together.
    std::vector<struct stat> terminals;
    std::vector<size_t> places;
    for (size_t i = 0; i < devices.size(); ++i) {
        struct stat info {};
        if (::stat(devices[i].c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
        terminals.push_back(info);
        places.push_back(i);
    }
    if (terminals.empty()) return openers;
    const std::vector<std::vector<Holder>> holders = holders_of(terminals, true);
    for (size_t t = 0; t < terminals.size(); ++t) {
        for (const Holder& holder : holders[t]) openers[places[t]].push_back({holder.pid, holder.name});
    }
    return openers;
}

PortOpenFailure diagnose_port_open(const std::string& device) {
    // As the library opens a port: non-blocking, so that the modem lines cannot hold the open.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case ENOENT:
            case ENOTDIR: return {"no-such-port", missing_cause(device)};
            case EACCES:
            case EPERM: return {"no-permission", permission_cause(device)};
            // Another program claimed it for exclusive use.
            case EBUSY: return {"held-by-another-program", held_cause(device)};
            default: return {"port-open-failed", "the port could not be opened: " + std::string(std::strerror(error))};
        }
    }
    PortOpenFailure failure;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? PortOpenFailure{"held-by-another-program", held_cause(device)}
                                       : PortOpenFailure{"port-open-failed", "the port cannot be locked: " +
                                                                                 std::string(std::strerror(errno))};
    } else {
        termios settings{};
        if (tcgetattr(fd, &settings) != 0) {
            failure = {"not-a-serial-port", device + " is not a serial port (" + std::strerror(errno) + ")"};
        } else {
            failure = {"port-open-failed", "it opens now: whatever kept it busy has let go; flash again"};
        }
        flock(fd, LOCK_UN);
    }
    ::close(fd);
    return failure;
}

}  // namespace comflash::tool
