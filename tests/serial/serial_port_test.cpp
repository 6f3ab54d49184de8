// SerialPort on POSIX, over pseudo-terminals that the tests make and reach
// through COMFLASH_COM<n>.
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serial/channel.h"
#include "serial/port_holder.h"
#include "serial/pty_pair.h"

namespace comflash {
namespace {

using testing::PortHolder;
using testing::PtyPair;
using Clock = std::chrono::steady_clock;

// Sets COMFLASH_COM<n> for the lifetime of the object.
class PortMapping {
public:
    PortMapping(unsigned number, const std::string& path) : variable_("COMFLASH_COM" + std::to_string(number)) {
        setenv(variable_.c_str(), path.c_str(), 1);
    }
    ~PortMapping() { unsetenv(variable_.c_str()); }

private:
    std::string variable_;
};

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::vector<uint8_t> every_byte_value() {
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    return bytes;
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    PtyPair pty;
    PortMapping mapping{5, pty.path()};
    SerialPort port;
};

TEST_F(SerialPortTest, OpensClosesAndRefusesASecondOpen) {
    EXPECT_EQ(port.is_open(), 0);
    ASSERT_EQ(port.open(L"COM5"), 1);
    EXPECT_EQ(port.is_open(), 1);

    // A second open fails and leaves the first one working.
    EXPECT_EQ(port.open(L"COM5"), 0);
    EXPECT_EQ(port.is_open(), 1);
    const uint8_t byte = 0x5A;
    EXPECT_EQ(port.write(&byte, 1), 1u);
    EXPECT_EQ(pty.receive(1), std::vector<uint8_t>{0x5A});

    port.close();
    EXPECT_EQ(port.is_open(), 0);
    port.close_if_open();
    EXPECT_EQ(port.is_open(), 0);
    port.close();  // a close on a closed port leaves it closed
    EXPECT_EQ(port.is_open(), 0);

    ASSERT_EQ(port.open(L"COM5"), 1);
    port.close_if_open();
    EXPECT_EQ(port.is_open(), 0);
}

TEST_F(SerialPortTest, MissingPathFailsAndALaterOpenSucceeds) {
    {
        PortMapping missing(5, "/nonexistent/comflash-test-port");
        EXPECT_EQ(port.open(L"COM5"), 0);
        EXPECT_EQ(port.is_open(), 0);
    }
    PortMapping restored(5, pty.path());
    EXPECT_EQ(port.open(L"COM5"), 1);
}

TEST_F(SerialPortTest, PortHeldByAnotherProcessFails) {
    PortHolder holder(pty.path());
    ASSERT_TRUE(holder.holding());

    EXPECT_EQ(port.open(L"COM5"), 0);
    EXPECT_EQ(port.is_open(), 0);

    ASSERT_TRUE(holder.release());

    EXPECT_EQ(port.open(L"COM5"), 1);
}

TEST_F(SerialPortTest, PortNamesMapThroughTheirOwnVariables) {
    struct Case {
        const wchar_t* name;
        unsigned number;
    };
    for (const Case& c :
         {Case{L"COM1", 1}, Case{L"COM12", 12}, Case{L"COM99", 99}, Case{L"COM100", 100}, Case{L"COM255", 255}}) {
        SCOPED_TRACE(c.number);
        PortMapping mapped(c.number, pty.path());
        SerialPort other;
        EXPECT_EQ(other.open(c.name), 1);
    }
}

TEST_F(SerialPortTest, MalformedNamesAreRefused) {
    // Each variable points at the pty, so a name parsed as that number would open.
    PortMapping zero(0, pty.path()), seven(7, pty.path()), big(256, pty.path()), huge(1234, pty.path());
    for (const wchar_t* name : {L"", L"COM", L"COM0", L"COM07", L"COM256", L"COM1234", L"com7", L"COM7 ", L"LPT7"}) {
        SerialPort other;
        EXPECT_EQ(other.open(name), 0) << "name of " << std::wstring(name).size() << " characters";
    }
    SerialPort other;
    EXPECT_EQ(other.open(nullptr), 0);
}

// Line settings that another program (a terminal program, stty, an earlier
// session) may have left on the port. Every row must give raw 8N1 at 115200
// with no flow control, carry every byte value both ways untranslated, and be
// put back as found at close.
struct LeftSettings {
    const char* name;
    tcflag_t iflag, oflag, cflag, lflag;  // set on top of a raw line
    speed_t speed;
};

// Mark or space parity, where the kernel has it.
#if defined(CMSPAR)
constexpr tcflag_t MARK_SPACE = CMSPAR;
#else
constexpr tcflag_t MARK_SPACE = 0;
#endif

const LeftSettings LEFT_SETTINGS[] = {
    {"software flow control", IXON | IXOFF | IXANY, 0, 0, 0, B115200},
    {"hardware flow control", 0, 0, CRTSCTS, 0, B115200},
    {"both kinds of flow control", IXON | IXOFF, 0, CRTSCTS, 0, B115200},
    {"CR and LF mapping", ICRNL | INLCR | IGNCR, 0, 0, 0, B115200},
    {"eighth bit stripped", ISTRIP, 0, 0, 0, B115200},
    {"odd parity checked", INPCK, 0, PARENB | PARODD, 0, B115200},
    {"parity errors marked", PARMRK | INPCK, 0, PARENB, 0, B115200},
    {"mark parity", INPCK, 0, PARENB | MARK_SPACE, 0, B115200},
    {"canonical input with echo and signals", 0, 0, 0, ICANON | ECHO | ECHOE | ISIG | IEXTEN, B115200},
    {"output processing", 0, OPOST | ONLCR | OCRNL, 0, 0, B115200},
    {"7E2 at 9600", 0, 0, CS7 | PARENB | CSTOPB, 0, B9600},
    {"all of them at once", IXON | IXOFF | ICRNL | ISTRIP | PARMRK | INPCK, OPOST | ONLCR,
     CRTSCTS | CS7 | PARENB | CSTOPB, ICANON | ECHO | ISIG, B9600},
};

class LeftByAnotherProgramTest : public SerialPortTest, public ::testing::WithParamInterface<LeftSettings> {};

TEST_P(LeftByAnotherProgramTest, RawAndUntranslatedThenRestoredAtClose) {
    const LeftSettings& left = GetParam();
    termios before = pty.settings();
    cfmakeraw(&before);
    before.c_iflag |= left.iflag;
    before.c_oflag |= left.oflag;
    if (left.cflag & CSIZE) before.c_cflag &= ~tcflag_t(CSIZE);
    before.c_cflag |= left.cflag;
    before.c_lflag |= left.lflag;
    cfsetispeed(&before, left.speed);
    cfsetospeed(&before, left.speed);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
    before = pty.settings();
    // A pty keeps every flag of a row but the parity ones (it has no parity bit to send).
    ASSERT_EQ(before.c_iflag & left.iflag, left.iflag);
    ASSERT_EQ(before.c_oflag & left.oflag, left.oflag);
    ASSERT_EQ(before.c_lflag & left.lflag, left.lflag);
    ASSERT_EQ(before.c_cflag & left.cflag & ~tcflag_t(PARENB | PARODD | MARK_SPACE),
              left.cflag & ~tcflag_t(PARENB | PARODD | MARK_SPACE));

    ASSERT_EQ(port.open(L"COM5"), 1);
    const termios during = pty.settings();
    EXPECT_EQ(cfgetispeed(&during), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&during), speed_t(B115200));
    EXPECT_EQ(during.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(during.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS | MARK_SPACE), 0u);
    EXPECT_EQ(during.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK), 0u);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);

    // 0x11 and 0x13 (XON, XOFF), CR, LF, 0xFF (doubled by parity marking)
    // and every other value pass both ways, and nothing comes back as echo.
    const std::vector<uint8_t> bytes = every_byte_value();
    ASSERT_EQ(port.write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    EXPECT_EQ(pty.receive(bytes.size() + 1, 300), bytes);
    ASSERT_TRUE(pty.send(bytes));
    std::vector<uint8_t> back(bytes.size() + 1);
    uint32_t received = 0;
    EXPECT_NE(port.read(back.data(), uint32_t(back.size()), &received), SERIAL_READ_FAILED);
    back.resize(received);
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(pty.receive(1, 100).empty()) << "echoed";

    port.close();
    const termios after = pty.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
}

INSTANTIATE_TEST_SUITE_P(Rows, LeftByAnotherProgramTest, ::testing::ValuesIn(LEFT_SETTINGS),
                         [](const ::testing::TestParamInfo<LeftSettings>& row) {
                             std::string name;
                             for (const char* c = row.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

TEST_F(SerialPortTest, ReadTimeOuts) {
    ASSERT_EQ(port.open(L"COM5"), 1);
    uint8_t buffer[16];

    {
        SCOPED_TRACE("silent line: the total time-out, 10 ms + 100 ms for one byte");
        uint32_t received = 99;
        const auto start = Clock::now();
        EXPECT_NE(port.read(buffer, 1, &received), SERIAL_READ_FAILED);
        EXPECT_EQ(received, 0u);
        EXPECT_GE(elapsed_ms(start), 110);
        EXPECT_LT(elapsed_ms(start), 5000);
    }
    {
        SCOPED_TRACE("7 asked, 3 delivered: 100 ms of silence ends the read");
        ASSERT_TRUE(pty.send({1, 2, 3}));
        uint32_t received = 0;
        const auto start = Clock::now();
        EXPECT_NE(port.read(buffer, 7, &received), SERIAL_READ_FAILED);
        EXPECT_EQ(received, 3u);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_GE(elapsed_ms(start), 100);
        EXPECT_LT(elapsed_ms(start), 5000);
    }
    {
        SCOPED_TRACE("bytes that trickle in with short gaps make one read");
        std::thread device([&] {
            for (int b = 7; b <= 9; ++b) {
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                pty.send({uint8_t(b)});
            }
        });
        uint32_t received = 0;
        EXPECT_NE(port.read(buffer, 3, &received), SERIAL_READ_FAILED);
        device.join();
        EXPECT_EQ(received, 3u);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{7, 8, 9}));
    }
    {
        SCOPED_TRACE("a read of 0 bytes takes none");
        ASSERT_TRUE(pty.send({0x42}));
        uint32_t received = 99;
        EXPECT_NE(port.read(buffer, 0, &received), SERIAL_READ_FAILED);
        EXPECT_EQ(received, 0u);
        EXPECT_NE(port.read(buffer, 1, &received), SERIAL_READ_FAILED);
        EXPECT_EQ(received, 1u);
        EXPECT_EQ(buffer[0], 0x42);
    }
}

TEST_F(SerialPortTest, ClosedPortFailsReadsAndWrites) {
    uint8_t buffer[4] = {1, 2, 3, 4};
    uint32_t received = 99;
    EXPECT_EQ(port.read(buffer, 4, &received), SERIAL_READ_FAILED);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(port.write(buffer, 4), 0u);

    ASSERT_EQ(port.open(L"COM5"), 1);
    port.close();
    received = 99;
    EXPECT_EQ(port.read(buffer, 4, &received), SERIAL_READ_FAILED);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(port.write(buffer, 4), 0u);
    EXPECT_TRUE(pty.receive(1, 200).empty());
}

// Both ends of the pty closed, as when an adapter is pulled out: the port
// is lost, and reads and writes fail at once from then on.
TEST_F(SerialPortTest, HungUpLineIsLostAtOnce) {
    ASSERT_EQ(port.open(L"COM5"), 1);
    EXPECT_FALSE(port.lost());
    pty.close_master();
    uint8_t buffer[1];
    uint32_t received = 99;
    const auto start = Clock::now();
    EXPECT_EQ(port.read(buffer, 1, &received), SERIAL_READ_FAILED);
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(port.lost());
    EXPECT_EQ(port.write(buffer, 1), 0u);
    EXPECT_EQ(port.read(buffer, 1, &received), SERIAL_READ_FAILED);
    EXPECT_FALSE(port.drain());
    // A silent read lasts 110 ms; these ended before one would have.
    EXPECT_LT(elapsed_ms(start), 100);
    port.close();
    EXPECT_TRUE(port.lost()) << "until the next open";
}

TEST_F(SerialPortTest, HangUpFoundByAWriteIsLostToo) {
    ASSERT_EQ(port.open(L"COM5"), 1);
    pty.close_master();
    const uint8_t byte = 0x5A;
    EXPECT_EQ(port.write(&byte, 1), 0u);
    EXPECT_TRUE(port.lost());
}

// Lines that are merely quiet are not lost: a pty whose slave the test also
// holds, and one whose slave nobody but the port has open.
TEST_F(SerialPortTest, QuietLinesAreNotLost) {
    PtyPair fresh;
    ASSERT_TRUE(fresh.ok());
    PortMapping mapped(6, fresh.path());
    for (bool holder_open : {true, false}) {
        SCOPED_TRACE(holder_open ? "slave also held by the test" : "slave held by nobody else");
        if (!holder_open) fresh.close_holder();
        SerialPort other;
        ASSERT_EQ(other.open(L"COM6"), 1);
        uint8_t buffer[4] = {1, 2, 3, 4};
        uint32_t received = 99;
        const auto start = Clock::now();
        EXPECT_NE(other.read(buffer, 4, &received), SERIAL_READ_FAILED);
        EXPECT_GE(elapsed_ms(start), 140);
        EXPECT_FALSE(other.lost());
        ASSERT_EQ(other.write(buffer, 4), 4u);
        EXPECT_TRUE(other.drain());
        EXPECT_FALSE(other.lost());
        EXPECT_EQ(fresh.receive(4).size(), 4u);
    }
}

TEST_F(SerialPortTest, WritesOfZeroAndOfManyBytes) {
    ASSERT_EQ(port.open(L"COM5"), 1);
    const uint8_t byte = 0;
    EXPECT_EQ(port.write(&byte, 0), 0u);

    // More than the line buffers at once and more than one piece: the rest
    // goes out as the device reads.
    std::vector<uint8_t> bytes(50000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    std::vector<uint8_t> arrived;
    std::thread device([&] { arrived = pty.receive(bytes.size()); });
    EXPECT_EQ(port.write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    device.join();
    EXPECT_EQ(arrived, bytes);

    bytes.resize(5000);
    ASSERT_EQ(port.write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    EXPECT_EQ(pty.receive(bytes.size()), bytes);
}

TEST_F(SerialPortTest, WriteToAStalledLineFailsInsteadOfHanging) {
    ASSERT_EQ(port.open(L"COM5"), 1);
    // Nobody reads the master: the line fills up and the write gives up.
    std::vector<uint8_t> bytes(1 << 20, 0x55);
    const auto start = Clock::now();
    EXPECT_EQ(port.write(bytes.data(), uint32_t(bytes.size())), 0u);
    EXPECT_LT(elapsed_ms(start), 60 * 1000);
    EXPECT_FALSE(port.lost()) << "a stalled line is still there";
}

// A line whose far end stopped reading costs one stall time, not one for
// every retry: once a write has given up on it, the next write that finds no
// room and the next drain fail at once, until the line moves again. (A
// pseudo-terminal reports no output queue, TIOCOUTQ stays 0 however full it
// is, so here the stall shows in the write.)
TEST_F(SerialPortTest, AStalledLineCostsOneStallNotOnePerRetry) {
    ASSERT_EQ(port.open(L"COM5"), 1);
    std::vector<uint8_t> bytes(1 << 20, 0x55);
    auto start = Clock::now();
    EXPECT_EQ(port.write(bytes.data(), uint32_t(bytes.size())), 0u);
    EXPECT_GE(elapsed_ms(start), SERIAL_STALL_TIMEOUT_MS - 50);

    const std::vector<uint8_t> request(1508, 0x5A);
    start = Clock::now();
    EXPECT_EQ(port.write(request.data(), uint32_t(request.size())), 0u);
    EXPECT_FALSE(port.wait_until_sent());
    EXPECT_FALSE(port.drain());
    EXPECT_LT(elapsed_ms(start), 500) << "the stalled line was waited on again";
    EXPECT_FALSE(port.lost());

    // The far end reads again: the line is no longer taken for stalled.
    EXPECT_FALSE(pty.receive(1 << 21, 300).empty());
    start = Clock::now();
    EXPECT_EQ(port.write(request.data(), uint32_t(request.size())), request.size());
    EXPECT_TRUE(port.wait_until_sent());
    EXPECT_LT(elapsed_ms(start), 500);
    EXPECT_EQ(pty.receive(request.size()), request);
}

std::atomic<bool> stop_now{false};
bool stop_asked() { return stop_now.load(); }

// A stop (the download's cancel) ends a write that waits on a stalled line
// within one 50 ms slice, not at the end of its one-second stall.
TEST_F(SerialPortTest, StopEndsAWriteWaitingOnAStalledLine) {
    stop_now = false;
    ASSERT_EQ(port.open(L"COM5", stop_asked), 1);
    std::vector<uint8_t> bytes(1 << 20, 0x55);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_now = true;
    });
    const auto start = Clock::now();
    EXPECT_EQ(port.write(bytes.data(), uint32_t(bytes.size())), 0u);
    const long long took = elapsed_ms(start);
    stopper.join();
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 800);
    EXPECT_FALSE(port.lost());
}

TEST_F(SerialPortTest, ChannelFunctionsUseTheModulePort) {
    ASSERT_EQ(channel_open(L"COM5"), 1);
    EXPECT_EQ(channel_open(L"COM5"), 0);
    const std::vector<uint8_t> request = {0xA5, 0x02, 0x11, 0x13};
    EXPECT_EQ(channel_write(request.data(), uint32_t(request.size())), request.size());
    EXPECT_EQ(pty.receive(request.size()), request);
    ASSERT_TRUE(pty.send({0x13, 0x11}));
    uint8_t reply[2];
    uint32_t received = 0;
    EXPECT_NE(channel_read(reply, 2, &received), SERIAL_READ_FAILED);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(reply[0], 0x13);
    EXPECT_EQ(reply[1], 0x11);
    channel_close();
    EXPECT_EQ(channel_write(request.data(), 1), 0u);
    EXPECT_EQ(channel_open(L"COM5"), 1);
    channel_close();
}

}  // namespace
}  // namespace comflash
