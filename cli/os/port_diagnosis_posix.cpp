// The cause of a failed port open on POSIX: the open, the lock and the
// terminal check the library makes, taken one at a time; for a port that is
// held, the processes that have it open, found as fuser finds them.
#include "os/port_diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "os/system_text.h"
#include "ports/port_report.h"

namespace comflash::tool::os {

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

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fd_holds_lock(const std::string& fdinfo_path) { return fdinfo_holds_flock(whole_file(fdinfo_path)); }

// For a pseudo-terminal's slave, its number N (/dev/pts/N); -1 for any other device.
long pty_number(dev_t device) {
    const unsigned slave_major = major(device);
    if (slave_major < 136 || slave_major > 143) return -1;  // UNIX98_PTY_SLAVE_MAJOR and its 7 followers
    return long(slave_major - 136) * 256 + long(minor(device));
}

// Whether the descriptor whose fdinfo is at `fdinfo_path` is the master of
// pseudo-terminal `number` ("tty-index:" in the fdinfo of a /dev/ptmx descriptor).
bool fd_is_pty_master(const std::string& fdinfo_path, long number) {
    const std::optional<long> index = fdinfo_tty_index(whole_file(fdinfo_path));
    return index && *index == number;
}

// Every process but this one that has the terminal `device` open, through
// whatever path it opened it by (links included: the device number is
// compared). Only the processes whose descriptors /proc lets this user see.
std::vector<Holder> holders_of(const struct stat& device) {
    const long pty = pty_number(device.st_rdev);
    std::vector<Holder> holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return holders;
    const long self = long(getpid());
    while (const dirent* process = readdir(proc)) {
        if (!is_number(process->d_name) || std::atol(process->d_name) == self) continue;
        const std::string base = std::string("/proc/") + process->d_name;
        DIR* fds = opendir((base + "/fd").c_str());
        if (fds == nullptr) continue;  // another user's process, or gone
        // Every process's descriptors are looked at, on a line of many ports
        // by many downloads at once: each is a stat relative to the folder,
        // and fdinfo is read only for a process that has the port open.
        Holder holder;
        bool found = false;
        std::vector<std::string> masters;  // its /dev/ptmx descriptors
        while (const dirent* fd = readdir(fds)) {
            if (!is_number(fd->d_name)) continue;
            struct stat target {};
            if (::fstatat(dirfd(fds), fd->d_name, &target, 0) != 0) continue;
            if (!S_ISCHR(target.st_mode)) continue;
            if (pty >= 0 && target.st_rdev == makedev(5, 2)) {  // /dev/ptmx
                masters.push_back(fd->d_name);
                continue;
            }
            if (target.st_rdev != device.st_rdev) continue;
            found = true;
            holder.locks = holder.locks || fd_holds_lock(base + "/fdinfo/" + fd->d_name);
        }
        closedir(fds);
        if (!found) continue;
        for (const std::string& master : masters) {
            holder.device_side = holder.device_side || fd_is_pty_master(base + "/fdinfo/" + master, pty);
        }
        holder.pid = std::atol(process->d_name);
        holder.name = first_line(base + "/comm");
        holders.push_back(holder);
    }
    closedir(proc);
    return holders;
}

std::string held_cause(const std::string& device) {
    std::vector<Holder> shown;
    struct stat info {};
    if (::stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        const std::vector<Holder> all = holders_of(info);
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

std::vector<PortOpener> other_port_openers(const std::string& device) {
    std::vector<PortOpener> openers;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return openers;
    for (const Holder& holder : holders_of(info)) {
        if (!holder.device_side) openers.push_back({holder.pid, holder.name});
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

}  // namespace comflash::tool::os
