// libcomflash.so on lines in trouble, with the real clock: a line that
// another program left configured, a device pulled out mid-download, and a
// device that stops reading. Each download has its own emulator (unpaced)
// or pseudo-terminal, reached through COMFLASH_COM<n>.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comflash.h"
#include "device_emulator.h"
#include "serial/pty_pair.h"
#include "support/test_image.h"

namespace comflash {
namespace {

using emulator::DeviceEmulator;
using testing::make_test_image;
using testing::pattern_bytes;
using testing::PtyPair;
using testing::TestImageContents;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t TARGETS[3] = {0x03000000, 0x06000000, 0x08000000};  // by table entry

// ---------------------------------------------------------------------------
// One download at a time; its completion records when it came and how much
// CPU the worker thread (the one that calls it) had used by then.

struct Ended {
    uint32_t result = 0xFFFFFFFF;
    uint64_t at_us = 0;
    double worker_cpu_ms = 0;
};

std::mutex ended_mutex;
std::condition_variable ended_changed;
bool ended_flag = false;
Ended ended;

uint64_t now_us() { return emulator::monotonic_us(); }

void COMFLASH_CALL on_complete(uintptr_t, uint32_t result) {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    std::lock_guard<std::mutex> lock(ended_mutex);
    ended.result = result;
    ended.at_us = now_us();
    ended.worker_cpu_ms = double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6;
    ended_flag = true;
    ended_changed.notify_all();
}

void set_port(uint8_t port, const std::string& path) {
    setenv(("COMFLASH_COM" + std::to_string(port)).c_str(), path.c_str(), 1);
}

// Starts `image` on `port`; false when start_download refused it.
bool start(uint8_t port, const Bytes& image) {
    {
        std::lock_guard<std::mutex> lock(ended_mutex);
        ended_flag = false;
    }
    const uint32_t result = start_download(port, image.data(), uint32_t(image.size()), on_complete, 0, nullptr);
    EXPECT_EQ(result, RESULT_OK);
    return result == RESULT_OK;
}

Ended wait_ended(uint32_t timeout_ms = 120000) {
    std::unique_lock<std::mutex> lock(ended_mutex);
    if (!ended_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return ended_flag; })) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return ended;
}

// The busy lock is released just after the completion returns.
void wait_idle() {
    for (int i = 0; i < 5000; ++i) {
        DownloadStatus status;
        status.size = sizeof status;
        const Bytes broken(8, 0);
        if (start_download(1, broken.data(), uint32_t(broken.size()), on_complete, 0, nullptr) != RESULT_BUSY) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the library stayed busy";
}

DownloadStatus status_now() {
    DownloadStatus status;
    status.size = sizeof status;
    EXPECT_EQ(get_download_status(&status), RESULT_OK);
    return status;
}

// Descriptors of this process open on `path`.
int descriptors_on(const std::string& path) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) ++count;
    }
    closedir(dir);
    return count;
}

// Sequence numbers run from 0 over the whole download: with 8 + 1, 8 + 1 and
// 4 + 1 requests the acknowledgements carry 0 to 22, 0x11 and 0x13 among them.
TestImageContents long_contents() {
    TestImageContents contents;
    contents.segments = {pattern_bytes(5000, 21), pattern_bytes(11000, 22), pattern_bytes(11000, 23)};
    return contents;
}

std::unique_ptr<DeviceEmulator> started_emulator(const char* fault = nullptr) {
    auto device = std::make_unique<DeviceEmulator>();
    emulator::EmulatorOptions options;
    if (fault != nullptr) {
        emulator::FaultRule rule;
        EXPECT_TRUE(emulator::parse_fault_rule(fault, &rule)) << fault;
        options.faults.push_back(rule);
    }
    std::string error;
    EXPECT_TRUE(device->start(options, &error)) << error;
    return device;
}

// ---------------------------------------------------------------------------
// Settings another program left on the line: the download goes through, and
// the acknowledgements numbered 0x11 (XON) and 0x13 (XOFF) arrive.

struct LeftSettings {
    const char* name;
    tcflag_t iflag, oflag, cflag, lflag;
};

const LeftSettings LEFT_SETTINGS[] = {
    {"software flow control", IXON | IXOFF | IXANY, 0, 0, 0},
    {"hardware flow control", 0, 0, CRTSCTS, 0},
    {"CR and LF mapping", ICRNL | INLCR | IGNCR, 0, 0, 0},
    {"eighth bit stripped", ISTRIP, 0, 0, 0},
    {"parity checked and marked", INPCK | PARMRK, 0, PARENB | PARODD, 0},
    {"canonical input with echo", 0, 0, 0, ICANON | ECHO | ISIG | IEXTEN},
    {"output processing", 0, OPOST | ONLCR, 0, 0},
    {"all of them at 9600 7E2", IXON | IXOFF | ICRNL | ISTRIP | INPCK | PARMRK, OPOST | ONLCR,
     CRTSCTS | CS7 | PARENB | CSTOPB, ICANON | ECHO | ISIG},
};

TEST(PortTrouble, LinesLeftByAnotherProgramDownload) {
    const TestImageContents contents = long_contents();
    const Bytes image = make_test_image(contents);
    auto device = started_emulator();
    set_port(21, device->slave_path());
    for (const LeftSettings& left : LEFT_SETTINGS) {
        SCOPED_TRACE(left.name);
        device->reset();
        {
            const int fd = ::open(device->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            termios settings{};
            ASSERT_EQ(tcgetattr(fd, &settings), 0);
            cfmakeraw(&settings);
            settings.c_iflag |= left.iflag;
            settings.c_oflag |= left.oflag;
            if (left.cflag & CSIZE) settings.c_cflag &= ~tcflag_t(CSIZE);
            settings.c_cflag |= left.cflag;
            settings.c_lflag |= left.lflag;
            if (left.cflag & CSTOPB) {
                cfsetispeed(&settings, B9600);
                cfsetospeed(&settings, B9600);
            }
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
            ::close(fd);
        }
        ASSERT_TRUE(start(21, image));
        const Ended done = wait_ended();
        wait_idle();
        EXPECT_EQ(done.result, RESULT_OK);
        EXPECT_EQ(status_now().failed_attempts, 0u);
        for (uint32_t entry = 0; entry < 3; ++entry) {
            EXPECT_EQ(device->memory_at(TARGETS[entry]), contents.segments[entry]) << "entry " << entry;
        }
        bool acknowledged_xon = false, acknowledged_xoff = false;
        for (const emulator::RequestRecord& record : device->log()) {
            if (record.replied && record.reply_code == emulator::REPLY_ACK) {
                acknowledged_xon |= record.reply_sequence == 0x11;
                acknowledged_xoff |= record.reply_sequence == 0x13;
            }
        }
        EXPECT_TRUE(acknowledged_xon && acknowledged_xoff);
    }
}

// ---------------------------------------------------------------------------
// The device pulled out mid-download (the emulator closes both ends of its
// pty): the download ends at once, says why, and the next one on another port works.

TEST(PortTrouble, PulledDeviceEndsTheDownloadAtOnce) {
    const TestImageContents contents = long_contents();
    const Bytes image = make_test_image(contents);
    // Request 5 is in the first segment sent, before any pause.
    auto pulled = started_emulator("close@request=5");
    const std::string path = pulled->slave_path();
    set_port(22, path);
    const uint64_t started = now_us();
    ASSERT_TRUE(start(22, image));
    const Ended done = wait_ended();
    wait_idle();
    const double seconds = double(done.at_us - started) / 1e6;
    std::printf("[ figures  ] pulled device: completion after %.3f s, worker CPU %.1f ms\n", seconds,
                done.worker_cpu_ms);
    EXPECT_EQ(done.result, RESULT_DOWNLOAD_FAILED);
    EXPECT_LT(seconds, 2.0);
    const DownloadStatus status = status_now();
    EXPECT_EQ(status.state, DOWNLOAD_STATE_ENDED);
    EXPECT_EQ(status.last_failure, DOWNLOAD_FAILURE_PORT_LOST);
    EXPECT_EQ(status.failed_attempts, 1u);
    EXPECT_EQ(status.segment, 2u);
    EXPECT_EQ(status.segments_programmed, 0u);
    EXPECT_LT(done.worker_cpu_ms, 200.0) << "the worker spun on the dead line";
    EXPECT_EQ(descriptors_on(path), 0) << "the port was left open";

    auto next = started_emulator();
    set_port(23, next->slave_path());
    ASSERT_TRUE(start(23, image));
    EXPECT_EQ(wait_ended().result, RESULT_OK);
    wait_idle();
    EXPECT_EQ(next->memory_at(TARGETS[0]), contents.segments[0]);
    EXPECT_EQ(status_now().last_failure, DOWNLOAD_FAILURE_NONE);
}

// ---------------------------------------------------------------------------
// A device that stops reading: its input is full before the download starts,
// so every request stalls. The first attempt fails by the one-second stall
// rule, the ones after it at once (the line has not moved since), and a
// cancel ends the download while a write waits.

// Fills the line towards the device until it takes no more.
void fill_line(const PtyPair& pty) {
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    const Bytes filler(4096, 0x00);
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ::close(fd);
    // Full now, whether this call or an earlier download left it so.
}

TEST(PortTrouble, DeviceThatStopsReadingEndsWithinItsBoundAndCancelsAtOnce) {
    const Bytes image = make_test_image(long_contents());
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    set_port(24, pty.path());

    {
        SCOPED_TRACE("left alone: ten stalled attempts");
        fill_line(pty);
        const uint64_t started = now_us();
        ASSERT_TRUE(start(24, image));
        const Ended done = wait_ended();
        wait_idle();
        const double seconds = double(done.at_us - started) / 1e6;
        std::printf("[ figures  ] stalled line: failed after %.3f s, worker CPU %.1f ms\n", seconds,
                    done.worker_cpu_ms);
        EXPECT_EQ(done.result, RESULT_DOWNLOAD_FAILED);
        const DownloadStatus status = status_now();
        EXPECT_EQ(status.last_failure, DOWNLOAD_FAILURE_WRITE_FAILED);
        EXPECT_EQ(status.failed_attempts, 10u);
        // One stall (up to 2 s on a pseudo-terminal, whose buffers take more
        // once after the first second), then each attempt fails at once and
        // waits for stale input (a read time-out). One stall per attempt took
        // 11 s and more.
        EXPECT_LT(seconds, 6.0);
        EXPECT_LT(done.worker_cpu_ms, 300.0) << "the worker spun on the stalled line";
    }
    {
        SCOPED_TRACE("cancelled while a write waits");
        fill_line(pty);
        ASSERT_TRUE(start(24, image));
        // Well inside the first attempt's stall, the only one.
        const uint64_t deadline = now_us() + 10u * 1000 * 1000;
        while (status_now().attempt < 1 && now_us() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t cancelled = now_us();
        ASSERT_EQ(cancel_download(), RESULT_OK);
        const Ended done = wait_ended();
        wait_idle();
        const double ms = double(done.at_us - cancelled) / 1e3;
        std::printf("[ figures  ] stalled line: cancel took %.1f ms\n", ms);
        EXPECT_EQ(done.result, RESULT_DOWNLOAD_FAILED);
        EXPECT_EQ(status_now().last_failure, DOWNLOAD_FAILURE_CANCELLED);
        // The write looks for the cancel every 50 ms; before it did, the
        // cancel waited for the rest of the stall (about 700 ms).
        EXPECT_LT(ms, 500.0);
    }
}

}  // namespace
}  // namespace comflash
