// The line the device thread serves: a new pseudo-terminal (kept alive and
// watched for closes) or a terminal that exists, set raw; a claim a host
// left on the pseudo-terminal given back; and closing it all.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device_emulator.h"
#include "errno_text.h"

namespace comflash::emulator {
namespace {

void make_raw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return;
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

bool DeviceEmulator::open_line(const std::string& tty_path, std::string* error) {
    if (tty_path.empty()) return open_pseudo_terminal(error);
    // O_NONBLOCK: a serial port without carrier would otherwise hold the open until one comes.
    master_fd_ = ::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_fd_ < 0) {
        *error = errno_text(tty_path);
        return false;
    }
    slave_path_ = tty_path;
    make_raw(master_fd_);
    return true;
}

bool DeviceEmulator::open_pseudo_terminal(std::string* error) {
    const auto failed = [&](const std::string& what) {
        if (error != nullptr) *error = errno_text(what);
        close_line();
        return false;
    };
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) return failed("posix_openpt");
    char name[256];
    if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0 || ptsname_r(master_fd_, name, sizeof name) != 0) {
        return failed("pseudo-terminal");
    }
    slave_path_ = name;
    // Held open so that the line survives the host closing its end.
    slave_hold_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_hold_fd_ < 0) return failed(slave_path_);
    make_raw(slave_hold_fd_);
    // Every close of the slave by a host, to give back a claim the host left
    // (release_stale_claim). Without inotify the line works as before.
    close_watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (close_watch_fd_ >= 0 && inotify_add_watch(close_watch_fd_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(close_watch_fd_);
        close_watch_fd_ = -1;
    }
    return true;
}

// A real port forgets an exclusive claim (TIOCEXCL) at its last close. A
// pseudo-terminal keeps it as long as its master is open, so a host killed
// while it held the line would keep every later open by a user who is not
// root out with EBUSY. After a close, a claim still set is either the claim
// of a host that still has the line open, or a stale one. Which of the two
// shows when the emulator lets go of the slave for a moment: the master
// reports the other side closed only when no one else has the slave open.
// Called when the slave was closed; takes the close events that called it.
void DeviceEmulator::release_stale_claim() {
    drain_close_events();
    int exclusive = 0;
    if (slave_hold_fd_ < 0 || ioctl(slave_hold_fd_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
    ioctl(slave_hold_fd_, TIOCNXCL);
    ::close(slave_hold_fd_);
    pollfd entry{master_fd_, 0, 0};
    const bool nobody_else = poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0;
    // With the claim gone the slave opens again for anyone; opening it ends the hang-up.
    slave_hold_fd_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_hold_fd_ >= 0) {
        if (nobody_else) {
            make_raw(slave_hold_fd_);
        } else {
            ioctl(slave_hold_fd_, TIOCEXCL);  // the host that holds the line keeps its claim
        }
    }
    // The close just made is the emulator's own: it must not start this over.
    drain_close_events();
}

void DeviceEmulator::drain_close_events() {
    uint8_t events[4096];
    while (::read(close_watch_fd_, events, sizeof events) > 0) {
    }
}

void DeviceEmulator::close_line() {
    for (int* fd : {&master_fd_, &slave_hold_fd_, &close_watch_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace comflash::emulator
