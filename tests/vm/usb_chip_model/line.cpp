/*
 * Joins the host side of a modelled UART to a pseudo-terminal and paces it by the clock. No
 * transmit FIFO is stored: line_free_, the moment the last accepted byte would have left, stands
 * for its fill level. Pacing therefore depends on the sender calling wait_for_room() until it
 * returns true and then transmit(), because send_to_device() itself writes at once. The mutex
 * guards the timing, the settings text and the modem lines, while the descriptors are set by
 * open() and reset by close() without it.
 */
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace chip_model {

namespace {

bool fail(std::string* error, const std::string& text) {
    *error = text + ": " + std::strerror(errno);
    return false;
}

// Reports 0 for a closed descriptor or a failed query, so callers cannot tell an error from an
// empty queue.
uint32_t queued(int fd) {
    int count = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return uint32_t(count);
}

}  // namespace

bool Line::open(const std::string& link, std::string* error) {
    // A bare initramfs has /dev/ptmx from devtmpfs but no devpts behind it.
    struct stat pts {};
    if (::stat("/dev/pts/ptmx", &pts) != 0) {
        ::mkdir("/dev/pts", 0755);
        if (::mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666") != 0) {
            return fail(error, "no pseudo-terminals: cannot mount devpts at /dev/pts");
        }
    }
    // Before the new pseudo-terminal: a killed model's link may name the number it gets.
    struct stat existing {};
    if (::lstat(link.c_str(), &existing) == 0) {
        struct stat target {};
        // lstat() looks at the link itself and stat() follows it, so only a symbolic link whose
        // target cannot be reached counts as stale. A regular file or a working link is left
        // untouched.
        const bool stale = S_ISLNK(existing.st_mode) && ::stat(link.c_str(), &target) != 0;
        if (!stale) {
            *error = "'" + link + "' already exists and is not a stale link: give a path where nothing is";
            return false;
        }
        ::unlink(link.c_str());
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return fail(error, "cannot open a pseudo-terminal");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail(error, "cannot unlock the pseudo-terminal");
    const char* slave_path = ::ptsname(master_);
    if (slave_path == nullptr) return fail(error, "the pseudo-terminal has no slave name");
    slave_ = ::open(slave_path, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return fail(error, std::string("cannot open ") + slave_path);
    // Raw before the device opens it: nothing the host sends is echoed back.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);

    // Never blocked by a device that stopped reading; reads wait in poll().
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

    // The link is made last, so whoever opens the path finds a terminal that is already unlocked
    // and raw.
    if (::symlink(slave_path, link.c_str()) != 0) return fail(error, "cannot make the link " + link);
    link_ = link;
    return true;
}

void Line::close() {
    // link_ is set only once open() has made the link, so a failed open() never removes somebody
    // else's file here. Resetting every member lets the destructor call this again after an
    // explicit close.
    if (!link_.empty()) ::unlink(link_.c_str());
    link_.clear();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
}

void Line::configure(const LineSettings& settings) {
    const std::string text = settings.text();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t baud = settings.baud;
        // At 115200 8N1 a frame is 1 + 8 + 0 + 1 = 10 bits, which gives 10 * 1000000000 / 115200 =
        // 86805 ns a byte.
        byte_time_ = std::chrono::nanoseconds(baud == 0 ? 0 : settings.frame_bits() * 1000000000ull / baud);
        if (text == settings_) return;
        settings_ = text;
    }
    say("line " + text);
}

bool Line::wait_for_room(size_t bytes, size_t fifo) const {
    std::chrono::steady_clock::time_point room;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // There is room once at most fifo - bytes bytes are still queued, which is that many byte
        // times before line_free_. With a FIFO of 128 and a packet of 32, that is when 96 bytes
        // are left.
        if (byte_time_.count() == 0) return true;
        // A packet as large as the FIFO goes in once the FIFO is empty.
        room = line_free_ - byte_time_ * int64_t(fifo > bytes ? fifo - bytes : 0);
    }
    const auto wait = room - std::chrono::steady_clock::now();
    if (wait <= std::chrono::nanoseconds(0)) return true;
    // One sleep, not a loop: the signal that stops the thread ends it.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec interval{time_t(ns / 1000000000), long(ns % 1000000000)};
    ::nanosleep(&interval, nullptr);
    // False even if the sleep ran its full length: the caller has to ask again, which also gives
    // it a chance to notice a stop.
    return false;
}

void Line::transmit(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An idle line starts counting from now, not from a moment long past, while a busy one queues
    // the new bytes behind the old. At 86805 ns a byte, 64 bytes move line_free_ on by about 5.6
    // ms.
    line_free_ = std::max(line_free_, std::chrono::steady_clock::now()) + byte_time_ * int64_t(bytes);
}

void Line::send_to_device(const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(master_, data + sent, size - sent);
        if (n <= 0 && errno == EINTR) continue;
        // The master is non-blocking, so a full pseudo-terminal ends the loop here and the rest is
        // counted as lost.
        if (n <= 0) break;
        sent += size_t(n);
    }
    if (sent < size) {
        // Said only for the first loss; later ones just add to lost_ until a call gets all its
        // bytes through.
        if (lost_ == 0) say("the device does not read: the host's bytes are lost on the line");
        lost_ += size - sent;
    } else if (lost_ > 0) {
        say("the device reads again; " + std::to_string(lost_) + " bytes were lost");
        lost_ = 0;
    }
}

size_t Line::receive_from_device(uint8_t* data, size_t size) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, -1) <= 0) return 0;
    const ssize_t n = ::read(master_, data, size);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        const timespec pause{0, 10 * 1000 * 1000};  // not a busy loop on a line in trouble
        ::nanosleep(&pause, nullptr);
    }
    return n > 0 ? size_t(n) : 0;
}

uint32_t Line::waiting_for_device() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto left = line_free_ - std::chrono::steady_clock::now();
    if (byte_time_.count() == 0 || left.count() <= 0) return 0;
    // Rounds up, so a byte partly sent still counts: 200000 ns left at 86805 ns a byte gives 3.
    // The test above also keeps a zero byte time out of this division.
    return uint32_t((left + byte_time_ - std::chrono::nanoseconds(1)) / byte_time_);
}

uint32_t Line::waiting_for_host() const { return queued(master_); }

void Line::purge(bool to_device, bool to_host) {
    if (to_device) {
        // The bytes in the FIFO went to the device as they came in: only the FIFO's count goes.
        std::lock_guard<std::mutex> lock(mutex_);
        line_free_ = std::chrono::steady_clock::now();
    }
    if (to_host) ::tcflush(master_, TCIFLUSH);
}

void Line::set_modem_control(bool dtr, bool rts) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the same state again must not raise changes_, or waiters would wake for nothing.
        if (dtr == dtr_ && rts == rts_) return;
        dtr_ = dtr;
        rts_ = rts;
        ++changes_;
    }
    changed_.notify_all();
    say(std::string("DTR ") + (dtr ? "on" : "off") + ", RTS " + (rts ? "on" : "off"));
}

bool Line::dtr() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dtr_;
}

bool Line::rts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rts_;
}

uint64_t Line::wait_for_change(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Comparing counts means a change made between two calls is not missed, though several may be
    // seen as one. After stop() this returns at once, possibly with the count equal to seen.
    changed_.wait(lock, [&] { return stopped_ || changes_ != seen; });
    return changes_;
}

void Line::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a waiter cannot test the flag, miss the notification and then
        // sleep on.
        stopped_ = true;
    }
    changed_.notify_all();
}

void Line::say(const std::string& text) const { std::fprintf(stderr, "%s: %s\n", family_.c_str(), text.c_str()); }

std::string LineSettings::text() const {
    const char* stop = stop_half_bits <= 2 ? "1" : stop_half_bits == 3 ? "1.5" : "2";
    // 9600 baud, 7 data bits, parity E and 4 half bits give "9600 7E2". The break is part of the
    // text so that configure() sees its start and end as changes.
    return std::to_string(baud) + " " + std::to_string(data_bits) + parity + stop + (breaking ? ", break" : "");
}

}  // namespace chip_model
