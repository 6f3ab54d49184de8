// libcomflash.so against the device emulator, over a pseudo-terminal reached
// through COMFLASH_COM<n>, with the real clock. Every successful download
// spends 3 s in the engine's pauses, so the images are small and the checks
// share downloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comflash.h"
#include "device_emulator.h"
#include "serial/port_holder.h"
#include "serial/pty_pair.h"
#include "support/test_image.h"

namespace comflash {
namespace {

using emulator::DeviceEmulator;
using emulator::FaultRule;
using emulator::RequestRecord;
using testing::make_test_image;
using testing::pattern_bytes;
using testing::TestImageContents;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t EMULATOR_PORT = 7;
constexpr uint8_t MISSING_PORT = 8;
constexpr uint8_t HELD_PORT = 9;
constexpr uint8_t HIGH_PORT = 200;
constexpr uint32_t STAGING_BASE = 0x04000000;
constexpr uint32_t TARGETS[3] = {0x03000000, 0x06000000, 0x08000000};  // by table entry
constexpr uint32_t COMPLETION_TIMEOUT_MS = 60000;

// ---------------------------------------------------------------------------
// Completion records: the completion is a plain function, so they are global.

struct Completion {
    uintptr_t user_data;
    uint32_t result;
    uint64_t at_us;
};

std::mutex completion_mutex;
std::condition_variable completion_changed;
std::vector<Completion> completions;
// Runs inside the completion, on the worker thread, before it is recorded.
std::function<void(uintptr_t, uint32_t)> completion_hook;

void COMFLASH_CALL on_complete(uintptr_t user_data, uint32_t result) {
    if (completion_hook) completion_hook(user_data, result);
    std::lock_guard<std::mutex> lock(completion_mutex);
    completions.push_back({user_data, result, emulator::monotonic_us()});
    completion_changed.notify_all();
}

size_t completion_count() {
    std::lock_guard<std::mutex> lock(completion_mutex);
    return completions.size();
}

// Waits for completion number `count` (1-based) and returns it.
Completion wait_for_completion(size_t count) {
    std::unique_lock<std::mutex> lock(completion_mutex);
    const bool arrived = completion_changed.wait_for(lock, std::chrono::milliseconds(COMPLETION_TIMEOUT_MS),
                                                     [&] { return completions.size() >= count; });
    if (!arrived) {
        ADD_FAILURE() << "no completion number " << count;
        return {0, 0xFFFFFFFF, 0};
    }
    return completions[count - 1];
}

// ---------------------------------------------------------------------------
// Images

Bytes encrypt_ecb(const uint8_t key[16], const uint8_t* plain, size_t n) {
    Bytes out(n + 16);
    int written = 0, final_written = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &written, plain, int(n));
    EVP_EncryptFinal_ex(context, out.data() + written, &final_written);
    EVP_CIPHER_CTX_free(context);
    out.resize(size_t(written + final_written));
    return out;
}

TestImageContents plain_contents() {
    TestImageContents contents;
    // Entry 2 goes first: blocks 1488 + 1; entry 1: 1488 + 1488 + 24; entry 0: one block of 100.
    contents.segments = {pattern_bytes(100, 10), pattern_bytes(3000, 11), pattern_bytes(1489, 12)};
    contents.info_hi = 0x01020304;
    contents.info_lo = 0x05060708;
    return contents;
}

// Passes validation, so start_download accepts it, but the run refuses it
// at once: a download that costs no time and no traffic.
Bytes instant_image(size_t total_length = 0) {
    TestImageContents contents;
    contents.segments = {pattern_bytes(4, 1), pattern_bytes(4, 2), pattern_bytes(4, 3)};
    contents.cipher_mode = 1;
    if (total_length != 0) {
        const size_t bare = make_test_image(contents).size();
        contents.trailer = pattern_bytes(total_length - bare, 4);
    }
    return make_test_image(contents);
}

Bytes broken_image() {
    Bytes image = instant_image();
    image.at(60) ^= 1;  // segment data, covered by the checksum
    return image;
}

// ---------------------------------------------------------------------------
// Environment: one emulator for the whole suite, on COM7.

uint64_t now_us() { return emulator::monotonic_us(); }

class E2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        device = new DeviceEmulator();
        emulator::EmulatorOptions options;
        options.pace = true;  // bytes at 115200 8N1 both ways, as on a real line
        std::string error;
        ASSERT_TRUE(device->start(options, &error)) << error;
        setenv(("COMFLASH_COM" + std::to_string(EMULATOR_PORT)).c_str(), device->slave_path().c_str(), 1);
        setenv(("COMFLASH_COM" + std::to_string(HIGH_PORT)).c_str(), device->slave_path().c_str(), 1);
        setenv(("COMFLASH_COM" + std::to_string(MISSING_PORT)).c_str(), "/nonexistent/comflash-e2e-port", 1);
    }
    static void TearDownTestSuite() {
        delete device;
        device = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->running());
        device->clear_faults();
        device->reset();
        std::lock_guard<std::mutex> lock(completion_mutex);
        completions.clear();
        completion_hook = nullptr;
    }

    void TearDown() override {
        wait_until_idle();
        completion_hook = nullptr;
    }

    static void add_fault(const char* text) {
        FaultRule rule;
        ASSERT_TRUE(emulator::parse_fault_rule(text, &rule)) << text;
        device->add_fault(rule);
    }

    // The busy lock is released just after the completion returns. A broken
    // image is refused as busy while it is held and as invalid once it is free.
    static void wait_until_idle() {
        const Bytes probe = broken_image();
        for (int i = 0; i < 10000; ++i) {
            const uint32_t result =
                start_download(EMULATOR_PORT, probe.data(), uint32_t(probe.size()), on_complete, 0, nullptr);
            if (result == RESULT_INVALID_IMAGE) return;
            if (result != RESULT_BUSY) {
                ADD_FAILURE() << "the idle probe got " << std::hex << result;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the library stayed busy";
    }

    // Starts `image` on COM7 and waits for its completion.
    static Completion download(const Bytes& image, uintptr_t user_data = 0, uint32_t* estimate = nullptr) {
        const size_t before = completion_count();
        const uint32_t result =
            start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, user_data, estimate);
        EXPECT_EQ(result, RESULT_OK);
        if (result != RESULT_OK) return {0, result, 0};
        const Completion done = wait_for_completion(before + 1);
        wait_until_idle();
        return done;
    }

    static DeviceEmulator* device;
};

DeviceEmulator* E2eTest::device = nullptr;

// The requests of one segment attempt as the log shows them.
struct SegmentTraffic {
    std::vector<uint32_t> block_lengths;
    const RequestRecord* program = nullptr;
};

// ---------------------------------------------------------------------------

// A plain image end to end: memory, traffic, pauses, user data, estimate,
// and calls made while it runs.
TEST_F(E2eTest, PlainImageLandsByteForByteWithTheTrafficOfTheFrameTables) {
    const TestImageContents contents = plain_contents();
    const Bytes image = make_test_image(contents);
    const uintptr_t user_data = uintptr_t(0xA5A5F00D12345678ull);
    uint32_t estimate = 0xDEADBEEF;

    const uint64_t started = now_us();
    ASSERT_EQ(start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, user_data, &estimate),
              RESULT_OK);
    EXPECT_EQ(estimate, uint32_t(image.size() / 11520 + 5));

    // While it runs: a valid call is busy and leaves its estimate alone; a
    // call with a missing argument is refused for that; a broken image is
    // busy, not invalid, since the busy test comes first.
    uint32_t second_estimate = 0xDEADBEEF;
    EXPECT_EQ(start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, 1, &second_estimate),
              RESULT_BUSY);
    EXPECT_EQ(second_estimate, 0xDEADBEEFu);
    EXPECT_EQ(start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), nullptr, 1, nullptr),
              RESULT_INVALID_ARGUMENT);
    const Bytes broken = broken_image();
    EXPECT_EQ(start_download(EMULATOR_PORT, broken.data(), uint32_t(broken.size()), on_complete, 1, nullptr),
              RESULT_BUSY);
    uint8_t info[8] = {};
    EXPECT_EQ(get_fwinfo(image.data(), uint32_t(image.size()), info), RESULT_OK);

    const Completion done = wait_for_completion(1);
    const double seconds = double(done.at_us - started) / 1e6;
    std::printf("[ figures  ] plain download of %zu bytes: %.3f s, estimate %u s\n", image.size(), seconds, estimate);
    EXPECT_EQ(done.result, RESULT_OK);
    EXPECT_EQ(done.user_data, user_data);
    wait_until_idle();
    EXPECT_EQ(completion_count(), 1u);

    for (uint32_t entry = 0; entry < 3; ++entry) {
        EXPECT_EQ(device->memory_at(TARGETS[entry]), contents.segments[entry]) << "entry " << entry;
    }
    EXPECT_EQ(device->memory().size(), 3u);
    EXPECT_EQ(device->downloads_completed(), 1u);

    // Traffic: entries 2, 1, 0; blocks of 1488 and the rest; one count of
    // sequence numbers; 1000 ms from each program acknowledgement on.
    const std::vector<RequestRecord> log = device->log();
    const uint32_t entries_in_order[3] = {2, 1, 0};
    const uint8_t flags[3] = {0x80, 0x80, 0x00};
    size_t at = 0;
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const uint32_t length = uint32_t(contents.segments[entries_in_order[row]].size());
        for (uint32_t offset = 0; offset < length; offset += 1488) {
            ASSERT_LT(at, log.size());
            const RequestRecord& block = log[at];
            EXPECT_EQ(block.command, 1);
            EXPECT_EQ(block.segment_length, length);
            EXPECT_EQ(block.block_length, std::min<uint32_t>(1488, length - offset));
            EXPECT_EQ(block.staging_address, STAGING_BASE + offset);
            EXPECT_EQ(block.sequence, uint8_t(at));
            ++at;
        }
        ASSERT_LT(at, log.size());
        const RequestRecord& program = log[at];
        EXPECT_EQ(program.command, 0x02 | flags[row]);
        EXPECT_EQ(program.sequence, uint8_t(at));
        EXPECT_EQ(program.target_address, TARGETS[entries_in_order[row]]);
        EXPECT_EQ(program.length, length);
        EXPECT_EQ(program.trailing_address, 0x08000000u);
        const uint64_t next = at + 1 < log.size() ? log[at + 1].first_byte_us : done.at_us;
        EXPECT_GE(next - program.reply_us, 1000u * 1000u) << "pause after the program request";
        ++at;
    }
    EXPECT_EQ(at, log.size());
    for (const RequestRecord& record : log) EXPECT_EQ(record.verdict, emulator::REPLY_ACK);
}

// An encrypted image, with a refused block and a lost program
// acknowledgement on the way: both segments are sent again from their first
// byte and the device ends up with the plaintext.
TEST_F(E2eTest, EncryptedImageLandsAsPlaintextAfterRetriedSegments) {
    TestImageContents contents;
    contents.cipher_mode = 4;
    contents.encrypt = encrypt_ecb;
    const Bytes key = pattern_bytes(16, 99);
    std::copy(key.begin(), key.end(), contents.key.begin());
    // Entry 2: 1488 + 1 bytes (a last cipher block of which one byte counts);
    // entry 1: 17; entry 0: 33.
    contents.segments = {pattern_bytes(33, 20), pattern_bytes(17, 21), pattern_bytes(1489, 22)};
    const Bytes image = make_test_image(contents);
    ASSERT_NE(Bytes(image.begin() + 72, image.begin() + 72 + 33), contents.segments[0]);  // really ciphertext

    add_fault("wrong-code@request=1");    // entry 2's second block
    add_fault("no-reply@program,seq=5");  // entry 1's program, after entry 2's retry
    const uint64_t started = now_us();
    uint32_t estimate = 0;
    const Completion done = download(image, 42, &estimate);
    std::printf("[ figures  ] encrypted download with two retries: %.3f s, estimate %u s\n",
                double(done.at_us - started) / 1e6, estimate);
    EXPECT_EQ(done.result, RESULT_OK);
    EXPECT_EQ(done.user_data, 42u);
    for (uint32_t entry = 0; entry < 3; ++entry) {
        EXPECT_EQ(device->memory_at(TARGETS[entry]), contents.segments[entry]) << "entry " << entry;
    }

    // Requests: entry 2 block 0 (seq 0), block 1 refused (1); again from
    // offset 0 with the refused number (1, 2), program (3); entry 1 block (4),
    // program unanswered (5); again (5, 6); entry 0 block (7), program (8).
    struct Expected {
        uint8_t command;
        uint8_t sequence;
        uint32_t staging_or_target;
    };
    const Expected expected[] = {
        {1, 0, STAGING_BASE},  {1, 1, STAGING_BASE + 1488}, {1, 1, STAGING_BASE},  {1, 2, STAGING_BASE + 1488},
        {0x82, 3, 0x08000000}, {1, 4, STAGING_BASE},        {0x82, 5, 0x06000000}, {1, 5, STAGING_BASE},
        {0x82, 6, 0x06000000}, {1, 7, STAGING_BASE},        {0x02, 8, 0x03000000},
    };
    const std::vector<RequestRecord> log = device->log();
    ASSERT_EQ(log.size(), std::size(expected));
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(log[i].command, expected[i].command);
        EXPECT_EQ(log[i].sequence, expected[i].sequence);
        EXPECT_EQ(log[i].command == 1 ? log[i].staging_address : log[i].target_address, expected[i].staging_or_target);
    }
    EXPECT_EQ(log[1].faults, "wrong-code");
    EXPECT_EQ(log[6].faults, "no-reply");
    // A retry follows its failure at once; a pause follows only a programmed segment.
    EXPECT_LT(log[2].first_byte_us - log[1].reply_us, 1000u * 1000u);
    EXPECT_GE(log[5].first_byte_us - log[4].reply_us, 1000u * 1000u);
}

TEST_F(E2eTest, SilentDeviceFailsAfterTenAttempts) {
    add_fault("no-reply@any,always");
    const uint64_t started = now_us();
    const Completion done = download(make_test_image(plain_contents()), 7);
    std::printf("[ figures  ] silent device: RESULT_DOWNLOAD_FAILED after %.3f s\n",
                double(done.at_us - started) / 1e6);
    EXPECT_EQ(done.result, RESULT_DOWNLOAD_FAILED);
    EXPECT_EQ(done.user_data, 7u);
    // Ten attempts at the first segment, each its first block with the same number.
    const std::vector<RequestRecord> log = device->log();
    ASSERT_EQ(log.size(), 10u);
    for (const RequestRecord& record : log) {
        EXPECT_EQ(record.command, 1);
        EXPECT_EQ(record.sequence, 0);
        EXPECT_EQ(record.staging_address, STAGING_BASE);
        EXPECT_EQ(record.segment_length, 1489u);
        EXPECT_FALSE(record.replied);
    }
    // Each attempt waited out the reply reader's 500 ms.
    EXPECT_GE(done.at_us - log[0].first_byte_us, 10u * 500u * 1000u);
    EXPECT_TRUE(device->memory().empty());
}

// Refusals, each followed by an accepted call (which proves that the refusal
// left neither the busy lock taken nor the port open).
TEST_F(E2eTest, RefusalsLeaveTheLibraryFree) {
    // Another process holds COM9: a pty of our own, locked by a child.
    testing::PtyPair held;
    ASSERT_TRUE(held.ok());
    setenv(("COMFLASH_COM" + std::to_string(HELD_PORT)).c_str(), held.path().c_str(), 1);
    testing::PortHolder holder(held.path());
    ASSERT_TRUE(holder.holding());

    const Bytes good = instant_image();
    const Bytes broken = broken_image();
    Bytes short_by_one = instant_image();
    short_by_one.pop_back();
    struct Case {
        const char* name;
        uint8_t port;
        const Bytes* image;
        uint32_t length;
        CompletionCallback completion;
        uint32_t result;
    };
    const uint32_t n = uint32_t(good.size());
    const Case cases[] = {
        {"port 0", 0, &good, n, on_complete, RESULT_INVALID_ARGUMENT},
        {"null image", EMULATOR_PORT, nullptr, n, on_complete, RESULT_INVALID_ARGUMENT},
        {"length 0", EMULATOR_PORT, &good, 0, on_complete, RESULT_INVALID_ARGUMENT},
        {"null completion", EMULATOR_PORT, &good, n, nullptr, RESULT_INVALID_ARGUMENT},
        {"checksum off", EMULATOR_PORT, &broken, uint32_t(broken.size()), on_complete, RESULT_INVALID_IMAGE},
        {"length one short", EMULATOR_PORT, &short_by_one, uint32_t(short_by_one.size()), on_complete,
         RESULT_INVALID_IMAGE},
        {"a port that does not exist", MISSING_PORT, &good, n, on_complete, RESULT_PORT_OPEN_FAILED},
        {"a port another process holds", HELD_PORT, &good, n, on_complete, RESULT_PORT_OPEN_FAILED},
    };
    size_t accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t estimate = 0xDEADBEEF;
        EXPECT_EQ(start_download(c.port, c.image ? c.image->data() : nullptr, c.length, c.completion, 1, &estimate),
                  c.result);
        EXPECT_EQ(estimate, 0xDEADBEEFu);
        // Accepted at once, with a null estimate and a user_data of 0.
        ASSERT_EQ(start_download(EMULATOR_PORT, good.data(), n, on_complete, 0, nullptr), RESULT_OK);
        const Completion done = wait_for_completion(++accepted);
        EXPECT_EQ(done.result, RESULT_INVALID_IMAGE);  // its cipher_mode 1, refused by the run
        EXPECT_EQ(done.user_data, 0u);
        wait_until_idle();
    }
    EXPECT_EQ(completion_count(), accepted);  // never for a refused call

    ASSERT_TRUE(holder.release());
    // Released, the same port opens.
    ASSERT_EQ(start_download(HELD_PORT, good.data(), n, on_complete, 0, nullptr), RESULT_OK);
    EXPECT_EQ(wait_for_completion(++accepted).result, RESULT_INVALID_IMAGE);
    // A port number above 99 opens through its own variable.
    wait_until_idle();
    ASSERT_EQ(start_download(HIGH_PORT, good.data(), n, on_complete, 0, nullptr), RESULT_OK);
    EXPECT_EQ(wait_for_completion(++accepted).result, RESULT_INVALID_IMAGE);
    EXPECT_TRUE(device->log().empty());
}

TEST_F(E2eTest, EstimateIsLengthOver11520PlusFive) {
    struct Case {
        uint32_t length;
        uint32_t estimate;
    };
    // The longest lengths are checked on the formula alone (tests/unit/library).
    size_t accepted = 0;
    for (const Case& c : {Case{11519, 5}, Case{11520, 6}, Case{1000000, 91}}) {
        SCOPED_TRACE(c.length);
        const Bytes image = instant_image(c.length);
        ASSERT_EQ(image.size(), c.length);
        uint32_t estimate = 0;
        ASSERT_EQ(start_download(EMULATOR_PORT, image.data(), c.length, on_complete, 0, &estimate), RESULT_OK);
        EXPECT_EQ(estimate, c.estimate);
        wait_for_completion(++accepted);
        wait_until_idle();
    }
}

// Inside the completion the port is closed and the lock still held.
TEST_F(E2eTest, CompletionRunsWithThePortClosedAndTheLockHeld) {
    const Bytes image = instant_image();
    const std::string path = device->slave_path();
    uint32_t nested_result = 0;
    bool port_opened = false, port_locked = false;
    uint32_t info_result = 0;
    completion_hook = [&](uintptr_t, uint32_t) {
        nested_result = start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, 0, nullptr);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        port_opened = fd >= 0;
        port_locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        uint8_t info[8];
        info_result = get_fwinfo(image.data(), uint32_t(image.size()), info);
    };
    const Completion done = download(image, 3);
    completion_hook = nullptr;
    EXPECT_EQ(done.result, RESULT_INVALID_IMAGE);
    EXPECT_EQ(nested_result, RESULT_BUSY);
    EXPECT_TRUE(port_opened);
    EXPECT_TRUE(port_locked);  // the library's lock on the port is gone
    EXPECT_EQ(info_result, RESULT_OK);
    EXPECT_EQ(completion_count(), 1u);
}

// 16 threads call at once on an idle library: exactly one is accepted. Its
// completion waits until every call has returned, so the lock stays held.
TEST_F(E2eTest, SixteenRacingCallsAcceptExactlyOne) {
    const Bytes image = instant_image();
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool calls_done = false;
    completion_hook = [&](uintptr_t, uint32_t) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait_for(lock, std::chrono::seconds(30), [&] { return calls_done; });
    };
    constexpr int THREADS = 16;
    std::atomic<int> waiting{THREADS};
    std::vector<uint32_t> results(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            results[size_t(i)] =
                start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, uintptr_t(i), nullptr);
        });
    }
    for (std::thread& thread : threads) thread.join();
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        calls_done = true;
    }
    gate.notify_all();
    int accepted = 0, busy = 0;
    for (uint32_t result : results) {
        accepted += result == RESULT_OK;
        busy += result == RESULT_BUSY;
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(busy, THREADS - 1);
    wait_for_completion(1);
    wait_until_idle();
    completion_hook = nullptr;
    EXPECT_EQ(completion_count(), 1u);
}

// ---------------------------------------------------------------------------
// Status and cancel

DownloadStatus status_now() {
    DownloadStatus status{};
    status.size = sizeof status;
    EXPECT_EQ(get_download_status(&status), RESULT_OK);
    return status;
}

// bytes_done as the device's log has it after each of its first k records
// (k = 0 to the log's length): the lengths of the acknowledged program
// commands, plus the acknowledged blocks of the attempt under way, which a
// refusal or a program command ends.
std::vector<uint32_t> acknowledged_bytes_by_record(const std::vector<RequestRecord>& log) {
    std::vector<uint32_t> history = {0};
    uint32_t programmed = 0, attempt = 0;
    for (const RequestRecord& record : log) {
        const bool acknowledged =
            record.replied && record.reply_code == emulator::REPLY_ACK && record.reply_sequence == record.sequence;
        if (record.command == emulator::CMD_DATA_BLOCK) {
            attempt = acknowledged ? attempt + record.block_length : 0;
        } else {
            if (acknowledged) programmed += record.length;
            attempt = 0;
        }
        history.push_back(programmed + attempt);
    }
    return history;
}

// A second thread reads the status every millisecond while a download with
// one refused block runs; each reading is checked against the device's log
// as it stood right after it.
TEST_F(E2eTest, StatusReadFromAnotherThreadNeverRunsAheadOfTheDevicesLog) {
    const TestImageContents contents = plain_contents();
    const Bytes image = make_test_image(contents);
    const uint32_t total =
        uint32_t(contents.segments[0].size() + contents.segments[1].size() + contents.segments[2].size());
    add_fault("wrong-code@request=4");  // entry 1's second block
    DownloadStatus inside{};
    completion_hook = [&](uintptr_t, uint32_t) { inside = status_now(); };

    ASSERT_EQ(start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, 0, nullptr), RESULT_OK);
    // The figures of this download, not of the one before, from the return on.
    const DownloadStatus first = status_now();
    EXPECT_EQ(first.state, DOWNLOAD_STATE_RUNNING);
    EXPECT_EQ(first.bytes_total, total);
    EXPECT_EQ(first.segments_programmed, 0u);
    EXPECT_EQ(first.failed_attempts, 0u);

    struct Reading {
        DownloadStatus status;
        std::vector<RequestRecord> log;  // as it stood right after the reading
    };
    std::vector<Reading> readings;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) {
            const DownloadStatus status = status_now();
            readings.push_back({status, device->log()});
            if (status.state == DOWNLOAD_STATE_ENDED) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Completion done = wait_for_completion(1);
    stop.store(true);
    poller.join();
    EXPECT_EQ(done.result, RESULT_OK);

    // Every reading matches the log at some record no earlier than the
    // previous reading's, within the records the device had logged by then.
    ASSERT_GT(readings.size(), 100u);
    size_t matched = 0;
    std::vector<uint32_t> segments;
    for (const Reading& reading : readings) {
        const DownloadStatus& s = reading.status;
        ASSERT_TRUE(s.state == DOWNLOAD_STATE_RUNNING || s.state == DOWNLOAD_STATE_ENDED) << s.state;
        const std::vector<uint32_t> history = acknowledged_bytes_by_record(reading.log);
        size_t at = matched;
        while (at < history.size() && history[at] != s.bytes_done) ++at;
        ASSERT_LT(at, history.size()) << "bytes_done " << s.bytes_done << " with " << reading.log.size()
                                      << " requests logged (earliest match at record " << matched << ")";
        matched = at;
        EXPECT_LE(s.bytes_done, s.bytes_total);
        if (s.segment != DOWNLOAD_SEGMENT_NONE && (segments.empty() || segments.back() != s.segment)) {
            segments.push_back(s.segment);
        }
    }
    EXPECT_EQ(segments, (std::vector<uint32_t>{2, 1, 0}));
    // The refused block's attempt was seen going back.
    bool went_back = false;
    for (size_t i = 1; i < readings.size(); ++i) {
        went_back |= readings[i].status.bytes_done < readings[i - 1].status.bytes_done;
    }
    EXPECT_TRUE(went_back);

    // The last figures: seen inside the completion already, and kept after it.
    const DownloadStatus end = status_now();
    for (const DownloadStatus& s : {inside, end}) {
        EXPECT_EQ(s.state, DOWNLOAD_STATE_ENDED);
        EXPECT_EQ(s.result, RESULT_OK);
        EXPECT_EQ(s.segment, DOWNLOAD_SEGMENT_NONE);
        EXPECT_EQ(s.segments_programmed, 3u);
        EXPECT_EQ(s.bytes_done, total);
        EXPECT_EQ(s.bytes_total, total);
        EXPECT_EQ(s.attempt, 1u);
        EXPECT_EQ(s.failed_attempts, 1u);
        EXPECT_EQ(s.last_failure, DOWNLOAD_FAILURE_REFUSED);
    }
    EXPECT_EQ(acknowledged_bytes_by_record(device->log()).back(), total);
}

// A cancel while the library waits for a reply that never comes, and one in
// the pause after the first segment: each download ends well within a second
// with the port closed and its settings restored, sends nothing more, and the
// port takes the next download.
TEST_F(E2eTest, CancelEndsTheDownloadWithinASecondWithThePortClosed) {
    const Bytes image = make_test_image(plain_contents());
    const std::string path = device->slave_path();
    EXPECT_EQ(cancel_download(), RESULT_INVALID_ARGUMENT);  // nothing runs

    const struct {
        const char* name;
        const char* fault;       // nullptr: none
        size_t requests_logged;  // the cancel comes 100 ms after the last of them
        uint32_t programmed;
        uint32_t failed_attempts;
        uint64_t at_most_us;  // from the cancel to the completion
    } cases[] = {
        // entry 2's second block goes unanswered; reads last 110 ms at most
        {"waiting for a reply", "no-reply@request=1", 2, 0, 1, 300 * 1000},
        // the pause after entry 2's program command has some 900 ms to go
        {"in the pause after a segment", nullptr, 3, 1, 0, 300 * 1000},
    };
    size_t completions_seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->clear_faults();
        device->reset();
        if (c.fault != nullptr) add_fault(c.fault);

        termios before{};
        {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(tcgetattr(fd, &before), 0);
            ::close(fd);
        }
        DownloadStatus inside{};
        uint32_t cancel_inside = 0;
        bool port_free = false, settings_restored = false;
        completion_hook = [&](uintptr_t, uint32_t) {
            inside = status_now();
            cancel_inside = cancel_download();
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            port_free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            termios after{};
            settings_restored = fd >= 0 && tcgetattr(fd, &after) == 0 && after.c_iflag == before.c_iflag &&
                                after.c_oflag == before.c_oflag && after.c_cflag == before.c_cflag &&
                                after.c_lflag == before.c_lflag && cfgetispeed(&after) == cfgetispeed(&before);
            if (fd >= 0) ::close(fd);
        };

        ASSERT_EQ(start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, 5, nullptr),
                  RESULT_OK);
        ASSERT_TRUE(device->wait_for_requests(c.requests_logged, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t cancelled_at = now_us();
        ASSERT_EQ(cancel_download(), RESULT_OK);
        const Completion done = wait_for_completion(++completions_seen);
        wait_until_idle();
        completion_hook = nullptr;
        std::printf("[ figures  ] cancel %s: completion %.1f ms later\n", c.name,
                    double(done.at_us - cancelled_at) / 1e3);
        EXPECT_EQ(done.result, RESULT_DOWNLOAD_FAILED);
        EXPECT_EQ(done.user_data, 5u);
        EXPECT_LE(done.at_us - cancelled_at, c.at_most_us);
        EXPECT_TRUE(port_free);
        EXPECT_TRUE(settings_restored);
        EXPECT_EQ(cancel_inside, RESULT_INVALID_ARGUMENT);  // ended already
        EXPECT_EQ(inside.state, DOWNLOAD_STATE_ENDED);
        EXPECT_EQ(inside.result, RESULT_DOWNLOAD_FAILED);
        EXPECT_EQ(inside.last_failure, DOWNLOAD_FAILURE_CANCELLED);
        EXPECT_EQ(inside.segment, 2u);
        EXPECT_EQ(inside.segments_programmed, c.programmed);
        EXPECT_EQ(inside.failed_attempts, c.failed_attempts);
        // Nothing went out after the cancel, nor in the time a retry would take.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(device->log().size(), c.requests_logged);
        EXPECT_EQ(cancel_download(), RESULT_INVALID_ARGUMENT);
    }

    // The same port takes the next download, which goes through whole.
    device->clear_faults();
    device->reset();
    const Completion next = download(image);
    EXPECT_EQ(next.result, RESULT_OK);
    EXPECT_EQ(device->downloads_completed(), 1u);
    EXPECT_EQ(device->log().front().sequence, 0);
    const DownloadStatus end = status_now();
    EXPECT_EQ(end.last_failure, DOWNLOAD_FAILURE_NONE);
    EXPECT_EQ(end.segments_programmed, 3u);
}

// Devices that never finish a reply, on the paced line: each attempt ends
// about a second after its request (the reply window, one read, one read of
// stale input), so ten attempts fail the download in seconds, and a cancel at
// any moment ends it within a second. Each kept a download going for about an
// hour when the drops of stale input and of an oversized reply had no bound in time.
TEST_F(E2eTest, ADeviceThatNeverFinishesItsReplyFailsInSecondsAndACancelEndsItWithinASecond) {
    const Bytes image = make_test_image(plain_contents());
    const struct {
        const char* name;
        std::vector<const char*> faults;
    } devices[] = {
        {"a header announcing 65535 bytes, then a byte every 90 ms", {"endless-reply=90@request=0"}},
        {"a whole reply trickled a byte every 100 ms", {"long=65535@request=0", "trickle=100@request=0"}},
    };
    size_t completions_seen = 0;
    for (const auto& d : devices) {
        SCOPED_TRACE(d.name);
        device->clear_faults();
        device->reset();
        for (const char* fault : d.faults) add_fault(fault);
        const uint64_t started = now_us();
        const Completion failed = download(image);
        ++completions_seen;
        std::printf("[ figures  ] %s: RESULT_DOWNLOAD_FAILED after %.2f s\n", d.name,
                    double(failed.at_us - started) / 1e6);
        EXPECT_EQ(failed.result, RESULT_DOWNLOAD_FAILED);
        EXPECT_LE(failed.at_us - started, 20u * 1000 * 1000);  // ten attempts of at most about 2 s
        const DownloadStatus end = status_now();
        EXPECT_EQ(end.failed_attempts, 10u);
        EXPECT_EQ(end.segments_programmed, 0u);

        // A cancel 100 ms and 700 ms into the first attempt's reply.
        for (uint32_t after_ms : {100u, 700u}) {
            SCOPED_TRACE(::testing::Message() << "cancel " << after_ms << " ms after the request");
            device->reset();
            ASSERT_EQ(start_download(EMULATOR_PORT, image.data(), uint32_t(image.size()), on_complete, 0, nullptr),
                      RESULT_OK);
            ASSERT_TRUE(device->wait_for_requests(1, 10000));
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
            const uint64_t cancelled_at = now_us();
            ASSERT_EQ(cancel_download(), RESULT_OK);
            const Completion done = wait_for_completion(++completions_seen);
            wait_until_idle();
            std::printf("[ figures  ] %s, cancel %u ms after the request: completion %.1f ms later\n", d.name,
                        unsigned(after_ms), double(done.at_us - cancelled_at) / 1e3);
            EXPECT_EQ(done.result, RESULT_DOWNLOAD_FAILED);
            EXPECT_LE(done.at_us - cancelled_at, 1000u * 1000);
            EXPECT_EQ(status_now().last_failure, DOWNLOAD_FAILURE_CANCELLED);
        }
    }
    device->clear_faults();
    device->reset();
}

}  // namespace
}  // namespace comflash
