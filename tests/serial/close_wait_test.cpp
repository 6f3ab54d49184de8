// The close on drivers that keep their bytes in USB transfers (cdc_acm, the
// USB serial drivers): nothing for the flush to drop, so close would wait
// out the port's closing_wait (30 s) on a device that stopped reading.
// The port is a pseudo-terminal; ioctl is wrapped at link time
// (-Wl,--wrap=ioctl) so that, for the port's descriptor, TIOCOUTQ,
// TIOCGSERIAL and TIOCSSERIAL answer as such a driver does, keeping the
// serial settings as the driver would. Everything else reaches the real ioctl.
#include <linux/serial.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serial/pty_pair.h"
#include "serial/serial_port.h"

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

// The driver the wrapped ioctl plays.
struct FakeDriver {
    int fd = -1;  // the descriptor it answers for; -1: none
    bool serial_info = true;    // TIOCGSERIAL/TIOCSSERIAL supported (a pty has neither)
    int output_queued = 0;      // what TIOCOUTQ reports
    serial_struct settings{};   // what the driver holds
    std::vector<serial_struct> sets;  // every TIOCSSERIAL, in order
};
FakeDriver driver;

}  // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (fd == driver.fd) {
        if (request == TIOCOUTQ) {
            *static_cast<int*>(argument) = driver.output_queued;
            return 0;
        }
        if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
            if (!driver.serial_info) {
                errno = ENOTTY;
                return -1;
            }
            if (request == TIOCGSERIAL) {
                *static_cast<serial_struct*>(argument) = driver.settings;
            } else {
                driver.settings = *static_cast<const serial_struct*>(argument);
                driver.sets.push_back(driver.settings);
            }
            return 0;
        }
    }
    return __real_ioctl(fd, request, argument);
}

namespace comflash {
namespace {

constexpr unsigned short THIRTY_SECONDS = 3000;  // closing_wait counts hundredths of a second

// The descriptor the port opened on the pty's slave: the one on its path that
// is not the pair's own.
int port_descriptor(const testing::PtyPair& pty) {
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd == pty.slave()) continue;
        char link[4096];
        const std::string entry = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(entry.c_str(), link, sizeof link - 1);
        if (length > 0 && std::string(link, size_t(length)) == pty.path()) return fd;
    }
    return -1;
}

TEST(CloseWait, ADriverStillHoldingBytesIsToldNotToWaitAtClose) {
    const struct {
        const char* name;
        bool serial_info;
        int queued_at_close;
        unsigned short closing_wait;  // as found
        unsigned short closing_wait_after;
    } cases[] = {
        {"bytes still in USB transfers", true, 64, THIRTY_SECONDS, ASYNC_CLOSING_WAIT_NONE},
        {"nothing queued: the setting is left alone", true, 0, THIRTY_SECONDS, THIRTY_SECONDS},
        {"already none", true, 64, ASYNC_CLOSING_WAIT_NONE, ASYNC_CLOSING_WAIT_NONE},
        {"a driver without serial settings", false, 64, THIRTY_SECONDS, THIRTY_SECONDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        setenv("COMFLASH_COM6", pty.path().c_str(), 1);
        SerialPort port;
        ASSERT_EQ(port.open(L"COM6"), 1);
        driver = FakeDriver();
        driver.serial_info = c.serial_info;
        driver.settings.closing_wait = c.closing_wait;
        driver.settings.close_delay = 50;
        driver.settings.flags = ASYNC_LOW_LATENCY;
        driver.output_queued = c.queued_at_close;
        driver.fd = port_descriptor(pty);
        ASSERT_GE(driver.fd, 0);
        port.close();
        EXPECT_EQ(driver.settings.closing_wait, c.closing_wait_after);
        EXPECT_EQ(driver.settings.close_delay, 50);
        EXPECT_EQ(driver.settings.flags, unsigned(ASYNC_LOW_LATENCY)) << "other settings stay as found";
        const size_t expected_sets = c.closing_wait_after != c.closing_wait ? 1 : 0;
        EXPECT_EQ(driver.sets.size(), expected_sets);
        driver.fd = -1;
        unsetenv("COMFLASH_COM6");
    }
}

}  // namespace
}  // namespace comflash
