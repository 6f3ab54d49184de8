// SerialPort over a POSIX terminal device. Port "COMn" is the path in the
// environment variable COMFLASH_COM<n> when that is set, otherwise
// /dev/ttyS<n-1>. The read time-outs of serial_port.h are kept with poll and
// a monotonic clock.
#include "serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace comflash {
namespace {

constexpr uint64_t READ_INTERVAL_TIMEOUT_US = 100 * 1000;
constexpr uint64_t READ_TOTAL_TIMEOUT_PER_BYTE_US = 10 * 1000;
constexpr uint64_t READ_TOTAL_TIMEOUT_CONSTANT_US = 100 * 1000;
constexpr uint64_t STALL_TIMEOUT_US = uint64_t(SERIAL_STALL_TIMEOUT_MS) * 1000;
constexpr uint64_t DRAIN_ALLOWANCE_US = uint64_t(SERIAL_DRAIN_ALLOWANCE_MS) * 1000;
// How often a write waiting on a stalled line looks for a stop.
constexpr uint64_t STOP_SLICE_US = 50 * 1000;

constexpr size_t NAME_MAX_LENGTH = 6;  // "COM255"
constexpr unsigned HIGHEST_PORT = 255;

uint64_t now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Waits for `events` on `fd` until `deadline_us`. Returns the revents seen,
// 0 when the deadline passed. A signal does not end the wait early.
short wait_for(int fd, short events, uint64_t deadline_us) {
    for (;;) {
        const uint64_t now = now_us();
        if (now >= deadline_us) return 0;
        const uint64_t wait_us = deadline_us - now;
        // Rounded up: the wait never ends before the deadline.
        const int wait_ms = wait_us > 3600u * 1000000u ? 3600 * 1000 : int((wait_us + 999) / 1000);
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, wait_ms);
        if (ready > 0) return entry.revents;
        if (ready < 0 && errno != EINTR) return POLLERR;
    }
}

// The revents of `events` ready on `fd` right now, without waiting.
short ready_now(int fd, short events) {
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, 0) > 0 ? entry.revents : 0;
}

void sleep_until(uint64_t deadline_us) {
    for (;;) {
        const uint64_t now = now_us();
        if (now >= deadline_us) return;
        const uint64_t rest = deadline_us - now;
        timespec pause{time_t(rest / 1000000u), long(rest % 1000000u) * 1000L};
        nanosleep(&pause, nullptr);
    }
}

// "COM7" -> 7. 0 for anything but "COM" and a number from 1 to 255 without
// leading zeros.
unsigned port_number(const wchar_t* name) {
    if (name == nullptr || name[0] != L'C' || name[1] != L'O' || name[2] != L'M') return 0;
    unsigned number = 0;
    size_t length = 3;
    for (; name[length] != L'\0'; ++length) {
        if (length == NAME_MAX_LENGTH) return 0;
        const wchar_t digit = name[length];
        if (digit < L'0' || digit > L'9') return 0;
        if (length == 3 && digit == L'0') return 0;
        number = number * 10 + unsigned(digit - L'0');
    }
    if (length == 3 || number > HIGHEST_PORT) return 0;
    return number;
}

// The device path of port `number` into `path`; false when it does not fit.
bool device_path(unsigned number, char* path, size_t capacity) {
    char variable[32];
    std::snprintf(variable, sizeof variable, "COMFLASH_COM%u", number);
    const char* mapped = std::getenv(variable);
    int length;
    if (mapped != nullptr && mapped[0] != '\0') {
        length = std::snprintf(path, capacity, "%s", mapped);
    } else {
        length = std::snprintf(path, capacity, "/dev/ttyS%u", number - 1);
    }
    return length > 0 && size_t(length) < capacity;
}

#if defined(IUCLC)
constexpr tcflag_t CASE_MAPPING = IUCLC;
#else
constexpr tcflag_t CASE_MAPPING = 0;
#endif
#if defined(CMSPAR)
constexpr tcflag_t MARK_SPACE_PARITY = CMSPAR;
#else
constexpr tcflag_t MARK_SPACE_PARITY = 0;
#endif

// Raw bytes both ways at 115200 8N1, with no flow control of either kind: a
// line left with RTS/CTS on by another program would hold every request back
// while the device keeps CTS low. CLOCAL, so that the modem lines never hang
// the line up; HUPCL and the modem lines themselves stay as found.
termios line_settings(const termios& found) {
    termios settings = found;
    settings.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                  INPCK | CASE_MAPPING);
    settings.c_oflag &= ~tcflag_t(OPOST);
    settings.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | MARK_SPACE_PARITY);
    settings.c_cflag |= tcflag_t(CS8 | CLOCAL | CREAD);
    // poll reports input from the first byte on.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    return settings;
}

// Some drivers accept tcsetattr while ignoring part of it.
bool settings_took(int fd) {
    termios now{};
    if (tcgetattr(fd, &now) != 0) return false;
    return (now.c_cflag & CSIZE) == CS8 && (now.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0 &&
           (now.c_iflag & (IXON | IXOFF)) == 0 && (now.c_lflag & ICANON) == 0 && cfgetispeed(&now) == B115200 &&
           cfgetospeed(&now) == B115200;
}

// Asks the driver to hand bytes on without batching them; a refusal is harmless.
bool request_low_latency(int fd) {
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) return false;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    return false;
#endif
}

void drop_low_latency(int fd) {
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
#endif
}

// Output still queued when the port closes would hold close() for the
// driver's closing_wait (30 s by default) on a line whose far end stopped
// reading. The flush before it empties the 8250's buffer, but cdc_acm and the
// USB serial drivers have no buffer to flush (what they hold is in USB
// transfers): while bytes are still counted, the driver is told not to wait.
// It keeps that setting until the device goes; only root (CAP_SYS_ADMIN) may
// change it, and for anyone else close waits as before.
void skip_closing_wait(int fd) {
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_CLOSING_WAIT_NONE)
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return;
    serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
#endif
}

// The errors with which a driver says its device is gone: a pulled USB
// adapter (ENODEV, ENXIO on its way out) or a hung-up line (EIO).
bool device_gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// A hang-up or an error on the port: the device is gone. Not merely a pty
// whose other end has not opened yet: the slave of a pty whose master is
// open reports neither.
bool hung_up(short events) { return (events & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

SerialPort::SerialPort()
    : handle(-1),
      saved_settings(),
      low_latency_set(false),
      opened(0),
      gone(false),
      line_stall(),
      stop_check(nullptr) {}

SerialPort::~SerialPort() { close_if_open(); }

int SerialPort::open(const wchar_t* name, StopCheck stop) {
    if (opened) return 0;

    const unsigned number = port_number(name);
    char path[4096];
    if (number == 0 || !device_path(number, path, sizeof path)) return 0;

    // Non-blocking, so that neither the open (modem lines) nor a write to a
    // stalled line can block for ever; the waits below are all poll's.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;

    // flock keeps out other processes that lock the port (root included);
    // TIOCEXCL keeps out any further open by a user who is not root.
    bool exclusive = false;
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ok) ok = exclusive = ioctl(fd, TIOCEXCL) == 0;
    if (ok) ok = tcgetattr(fd, &saved_settings) == 0;
    if (ok) {
        const termios settings = line_settings(saved_settings);
        ok = tcsetattr(fd, TCSANOW, &settings) == 0 && settings_took(fd);
        if (!ok) tcsetattr(fd, TCSANOW, &saved_settings);
    }
    if (!ok) {
        // TIOCEXCL outlives this descriptor while another one is open.
        if (exclusive) ioctl(fd, TIOCNXCL);
        ::close(fd);
        return 0;
    }
    low_latency_set = request_low_latency(fd);
    // A device still answering an earlier download may have left replies.
    tcflush(fd, TCIFLUSH);

    handle = fd;
    opened = 1;
    gone = false;
    line_stall.clear();
    stop_check = stop;
    return 1;
}

uint32_t SerialPort::read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    uint32_t dummy;
    if (received == nullptr) received = &dummy;
    *received = 0;
    if (!opened || gone || (buffer == nullptr && count != 0)) return SERIAL_READ_FAILED;
    if (count == 0) return 1;

    const uint64_t start = now_us();
    const uint64_t total_deadline = start + READ_TOTAL_TIMEOUT_PER_BYTE_US * count + READ_TOTAL_TIMEOUT_CONSTANT_US;
    uint64_t last_byte = 0;
    uint32_t got = 0;
    bool failed = false;

    while (got < count) {
        uint64_t deadline = total_deadline;
        if (got > 0 && last_byte + READ_INTERVAL_TIMEOUT_US < deadline) deadline = last_byte + READ_INTERVAL_TIMEOUT_US;
        const short events = wait_for(handle, POLLIN, deadline);
        if (events == 0) break;
        // Bytes that arrived before a hang-up are still taken.
        if (events & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(handle, buffer + got, count - got);
            if (n > 0) {
                got += uint32_t(n);
                last_byte = now_us();
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // 0 is end of file: the line hung up.
            if (n == 0 || device_gone(errno)) gone = true;
        }
        if (hung_up(events)) gone = true;
        failed = true;
        // A lost port returns at once: the download ends. Any other failure
        // lasts the read's time-out, so that a reply hunt does not spin.
        if (!gone) sleep_until(deadline);
        break;
    }
    *received = got;
    return failed ? SERIAL_READ_FAILED : 1;
}

uint32_t SerialPort::write(const uint8_t* data, uint32_t count) {
    if (!opened || gone || data == nullptr || count == 0) return 0;
    uint64_t stall_deadline = now_us() + STALL_TIMEOUT_US;
    uint32_t done = 0;
    while (done < count) {
        // The line may take part of a piece; the rest follows.
        const uint32_t rest = count - done;
        const uint32_t piece = rest < SERIAL_WRITE_PIECE ? rest : SERIAL_WRITE_PIECE;
        const ssize_t n = ::write(handle, data + done, piece);
        if (n > 0) {
            done += uint32_t(n);
            line_stall.wrote(uint32_t(n));
            stall_deadline = now_us() + STALL_TIMEOUT_US;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A line that stalled before and has not moved since gets no second wait.
            const bool stalled = line_stall.stalled();
            const short events =
                stalled ? ready_now(handle, POLLOUT) : wait_for(handle, POLLOUT, stop_slice_end(stall_deadline));
            if (hung_up(events)) {
                gone = true;
            } else if (events & POLLOUT) {
                line_stall.clear();  // room again: the far end reads
                continue;
            } else if (!stalled && !stop_requested()) {
                if (now_us() < stall_deadline) continue;
                note_stall();
            }
        } else if (n < 0 && device_gone(errno)) {
            gone = true;
        }
        // Part of a request is as good as none: the write fails.
        return 0;
    }
    return count;
}

uint64_t SerialPort::stop_slice_end(uint64_t deadline_us) const {
    if (stop_check == nullptr) return deadline_us;
    const uint64_t slice_end = now_us() + STOP_SLICE_US;
    return slice_end < deadline_us ? slice_end : deadline_us;
}

bool SerialPort::output_queued(unsigned long& queued) {
    int count = 0;
    if (ioctl(handle, TIOCOUTQ, &count) != 0) {
        if (device_gone(errno)) gone = true;
        return false;
    }
    queued = count > 0 ? static_cast<unsigned long>(count) : 0;
    return true;
}

void SerialPort::note_stall() {
    unsigned long queued = 0;
    line_stall.note(output_queued(queued) ? queued : 0);
}

bool SerialPort::wait_until_sent() {
    if (!opened || gone) return false;
    // The driver's queue is watched under the write's stall rule. tcdrain is
    // not used: on USB adapters (ftdi_sio, cp210x) it waits for the chip's
    // own buffer, for ever while CTS holds it, and only a signal ends it.
    const bool sent = wait_for_empty_queue(
        line_stall, STALL_TIMEOUT_US, [this](unsigned long& queued) { return output_queued(queued); }, now_us,
        sleep_until, [this] { return stop_requested(); });
    // A driver that cannot tell its queue counts as empty, unless its device is gone.
    return sent && !gone;
}

bool SerialPort::drain() {
    if (!wait_until_sent()) return false;
    sleep_until(now_us() + DRAIN_ALLOWANCE_US);
    return true;
}

void SerialPort::close() {
    if (handle >= 0) {
        // Output still queued on a stalled line would hold close() for the
        // driver's closing_wait (30 s by default): nothing of it is wanted.
        tcflush(handle, TCOFLUSH);
        tcsetattr(handle, TCSANOW, &saved_settings);
        if (low_latency_set) drop_low_latency(handle);
        skip_closing_wait(handle);
        ioctl(handle, TIOCNXCL);
        flock(handle, LOCK_UN);
        ::close(handle);
    }
    handle = -1;
    low_latency_set = false;
    opened = 0;
}

void SerialPort::close_if_open() {
    if (opened) close();
}

}  // namespace comflash
