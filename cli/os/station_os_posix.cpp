// POSIX station services: a locked append-only record file, the host name,
// and inotify for ports that come and go.
#include "os/station_os.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "os/posix_io.h"

namespace comflash::tool::os {

namespace {

class LockedAppendFile final : public AppendFile {
public:
    LockedAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~LockedAppendFile() override { ::close(fd_); }

    bool append(const std::string& header, const std::string& text, std::string& error) override {
        // O_APPEND puts every write at the end; the lock keeps another
        // process's record from landing between our header and our record
        // (or inside a record that takes more than one write).
        if (!lock()) {
            error = "cannot lock '" + path_ + "': " + errno_text();
            return false;
        }
        struct stat before {};
        bool written = false;
        std::string all;
        if (::fstat(fd_, &before) != 0) {
            error = "cannot look at '" + path_ + "': " + errno_text();
        } else {
            all = (before.st_size == 0 ? header : std::string()) + text;
            written = write_all(fd_, all.data(), all.size());
            if (!written) {
                error = "cannot write to '" + path_ + "': " + errno_text();
                cut_back(before.st_size, error);
            }
        }
        ::flock(fd_, LOCK_UN);
        if (!written) return false;
        // To disk outside the lock: when the downloads of many ports write
        // their records at once, their syncs go to disk together rather than
        // one after another.
        if (::fsync(fd_) == 0) return true;
        error = "cannot write '" + path_ + "' to disk: " + errno_text();
        if (!lock()) {
            error += "; the record stays in the file, which cannot be locked again to take it out: " + errno_text();
            return false;
        }
        struct stat now {};
        if (::fstat(fd_, &now) != 0) {
            error += "; the record stays in the file, whose length cannot be read: " + errno_text();
        } else if (now.st_size == before.st_size + off_t(all.size())) {
            cut_back(before.st_size, error);
        } else {
            error += "; the record stays in the file, as another was written after it";
        }
        ::flock(fd_, LOCK_UN);
        return false;
    }

private:
    bool lock() {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    // Whole or not at all: what went in is taken out under the lock, before
    // another writer appends after it.
    void cut_back(off_t size, std::string& error) {
        if (::ftruncate(fd_, size) != 0) {
            error += "; a part of the record may be left at its end, which cannot be cut off: " + errno_text();
        }
    }

    int fd_;
    std::string path_;
};

class InotifyPortWatch final : public PortWatch {
public:
    explicit InotifyPortWatch(const std::vector<std::string>& devices) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& device : devices) watches_[parent_directory(device)] = -1;
    }
    ~InotifyPortWatch() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void wait(std::chrono::milliseconds timeout) override {
        // A folder that is not there (/dev/serial/by-id goes with the last
        // adapter and comes back with the next) is watched once it is back;
        // until then a look every 250 ms.
        bool all_watched = fd_ >= 0;
        for (auto& [directory, wd] : watches_) {
            if (wd < 0 && fd_ >= 0) {
                wd = ::inotify_add_watch(fd_, directory.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB);
            }
            all_watched = all_watched && wd >= 0;
        }
        if (!all_watched && timeout > std::chrono::milliseconds(250)) timeout = std::chrono::milliseconds(250);
        if (fd_ < 0) {
            ::usleep(useconds_t(timeout.count()) * 1000);
            return;
        }
        struct pollfd entry {
            fd_, POLLIN, 0
        };
        if (::poll(&entry, 1, int(timeout.count())) <= 0) return;
        alignas(struct inotify_event) char events[4096];
        ssize_t n;
        while ((n = ::read(fd_, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                if (event->mask & IN_IGNORED) {  // the folder itself went
                    for (auto& [directory, wd] : watches_) {
                        if (wd == event->wd) wd = -1;
                    }
                }
                at += ssize_t(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
    std::map<std::string, int> watches_;  // folder -> its watch, -1 while it has none
};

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

namespace {

// Refuses, as protected_symlinks does, to follow the link at `path` when it
// sits in a sticky world-writable folder and belongs neither to this user
// nor to the folder's owner.
bool link_may_be_followed(const std::string& path, std::string& error) {
    struct stat link {
    }, folder{};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
    if (::stat(parent_directory(path).c_str(), &folder) != 0) return true;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return true;
    error = "'" + path + "' is a symbolic link that another user (uid " + std::to_string(link.st_uid) +
            ") made in a folder anyone may write to: the report does not follow it; name a file of your own";
    return false;
}

}  // namespace

std::unique_ptr<AppendFile> open_append_file(const std::string& path, std::string& error) {
    // O_NONBLOCK: a FIFO without a reader must not hang the open; it is refused below.
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // A link, dangling or not, is followed only once it passes the rule above
    // (nobody else can swap a link of ours in a sticky folder meanwhile). The
    // open that does not follow fails on one with ELOOP, or with EACCES when
    // O_CREAT meets another user's link in a sticky folder.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0666);
    struct stat entry {};
    if (fd < 0 && (errno == ELOOP || errno == EACCES) && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
        if (!link_may_be_followed(path, error)) return nullptr;
        fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
        error = "cannot open '" + path + "': " + errno_text();
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "'" + path + "' is not a regular file: name a regular file or a new one";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<LockedAppendFile>(fd, path);
}

namespace {

class PosixPrivateCopy final : public PrivateCopy {
public:
    explicit PosixPrivateCopy(std::string path) : path_(std::move(path)) {}
    ~PosixPrivateCopy() override { ::unlink(path_.c_str()); }
    const std::string& path() const override { return path_; }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<PrivateCopy> make_private_copy(const std::vector<uint8_t>& bytes, std::string& error) {
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/comflash-image-XXXXXX";
    // mkostemp makes a new file (never one planted there) readable by this user only.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot make a file in '" + parent_directory(name) + "': " + errno_text();
        return nullptr;
    }
    auto copy = std::make_unique<PosixPrivateCopy>(name);
    const bool written = write_all(fd, bytes.data(), bytes.size());
    if (!written) error = "cannot write '" + name + "': " + errno_text();
    if (::close(fd) != 0 && written) {
        error = "cannot write '" + name + "': " + errno_text();
        return nullptr;
    }
    return written ? std::move(copy) : nullptr;
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

std::string utc_time_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_nsec / 1000000) % 1000);
    return text;
}

std::string resolved_device(const std::string& device) {
    char* resolved = ::realpath(device.c_str(), nullptr);
    if (resolved == nullptr) return device;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool port_present(const std::string& device) {
    struct stat info {};
    return ::stat(device.c_str(), &info) == 0;
}

std::string port_identity(const std::string& device) {
    // The link first: one removed between the two looks then reads as gone,
    // not as a node without its link (another device, for a moment).
    struct stat link {};
    if (::lstat(device.c_str(), &link) != 0) return std::string();
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0) return std::string();
    std::string identity =
        "node " + std::to_string(node.st_dev) + ":" + std::to_string(node.st_ino) + ":" + std::to_string(node.st_rdev);
    // A link re-made at once has another inode, and a new change time.
    if (S_ISLNK(link.st_mode)) {
        identity += " link " + std::to_string(link.st_dev) + ":" + std::to_string(link.st_ino) + ":" +
                    std::to_string(link.st_ctim.tv_sec) + "." + std::to_string(link.st_ctim.tv_nsec);
    }
    return identity;
}

bool port_can_open(const std::string& device, std::string& why) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == EBUSY ? "another program holds it" : errno_text();
        return false;
    }
    // The library takes the port with an exclusive lock; someone else's lock
    // would make the download fail at once.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free) why = "another program holds it";
    ::close(fd);
    return free;
}

size_t terminal_columns(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::unique_ptr<PortWatch> watch_ports(const std::vector<std::string>& devices) {
    return std::make_unique<InotifyPortWatch>(devices);
}

}  // namespace comflash::tool::os
