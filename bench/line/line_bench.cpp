// The host side of the line benchmark (run_line_bench.py drives it):
//
//   comflash_line_bench image LENGTH FILE
//       writes a valid plain image of exactly LENGTH bytes, three segments
//   comflash_line_bench download DEVICE FILE
//       one download of FILE through libcomflash.so to the terminal DEVICE;
//       wall time, and this process's CPU time over the same interval
//   comflash_line_bench download-polled DEVICE FILE
//       the same, with a second thread calling get_download_status every
//       10 ms, as a host showing progress does
//   comflash_line_bench start-cost LENGTH TRIALS
//       validate_image beside a plain word sum over the same buffer, and how
//       long start_download takes to return on an image of LENGTH bytes
//
// Each command prints one JSON object on stdout.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comflash.h"
#include "engine/image_format.h"
#include "support/test_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// The port number the benchmark lends its device path to.
constexpr uint8_t BENCH_PORT = 1;
constexpr const char* BENCH_PORT_VARIABLE = "COMFLASH_COM1";
constexpr uint32_t HEADER_LENGTH = 56;

uint64_t microseconds_between(Clock::time_point from, Clock::time_point to) {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// User plus system time of every thread of this process so far.
uint64_t process_cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// The three segments share the bytes after the header, a multiple of 4 each
// but the last, so that the checksum covers every byte of the image.
std::vector<uint8_t> make_bench_image(uint32_t length) {
    const uint32_t payload = length - HEADER_LENGTH;
    const uint32_t share = payload / 3 / 4 * 4;
    comflash::testing::TestImageContents contents;
    contents.segments = {comflash::testing::pattern_bytes(share, 1), comflash::testing::pattern_bytes(share, 2),
                         comflash::testing::pattern_bytes(payload - 2 * share, 3)};
    return comflash::testing::make_test_image(contents);
}

bool valid_bench_length(uint32_t length) { return length >= HEADER_LENGTH + 12 && length % 4 == 0; }

// Waits for the library's completion on the worker thread.
struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    uint32_t result = 0;
    Clock::time_point at;

    uint32_t wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return done; });
        done = false;
        return result;
    }
};

void COMFLASH_CALL on_complete(uintptr_t user_data, uint32_t result) {
    Completion& completion = *reinterpret_cast<Completion*>(user_data);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(completion.mutex);
    completion.at = now;
    completion.result = result;
    completion.done = true;
    completion.changed.notify_all();
}

bool read_file(const char* path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int make_image_command(uint32_t length, const char* path) {
    if (!valid_bench_length(length)) {
        std::fprintf(stderr, "comflash_line_bench: image length must be a multiple of 4 and at least 68\n");
        return 2;
    }
    const std::vector<uint8_t> image = make_bench_image(length);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "comflash_line_bench: cannot write %s\n", path);
        return 3;
    }
    std::printf("{\"image_length\":%zu,\"segment_lengths\":[%u,%u,%u]}\n", image.size(),
                comflash::testing::segment_length_of(image, 0), comflash::testing::segment_length_of(image, 1),
                comflash::testing::segment_length_of(image, 2));
    return 0;
}

// Calls get_download_status every `period` until stopped, as a progress
// display would, and checks what a poller may rely on: every call succeeds
// and bytes_done never passes bytes_total.
class StatusPoller {
public:
    explicit StatusPoller(std::chrono::milliseconds period)
        : thread_([this, period] {
              Clock::time_point next = Clock::now();
              while (!stop_.load()) {
                  DownloadStatus status{};
                  status.size = sizeof status;
                  const bool ok = get_download_status(&status) == RESULT_OK && status.bytes_done <= status.bytes_total;
                  polls_.fetch_add(1);
                  if (!ok) faults_.fetch_add(1);
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~StatusPoller() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    unsigned polls() const { return polls_.load(); }
    unsigned faults() const { return faults_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> polls_{0};
    std::atomic<unsigned> faults_{0};
    std::thread thread_;
};

constexpr std::chrono::milliseconds STATUS_POLL_PERIOD{10};

int download_command(const char* device, const char* path, bool poll_status) {
    std::vector<uint8_t> image;
    if (!read_file(path, image) || image.empty()) {
        std::fprintf(stderr, "comflash_line_bench: cannot read %s\n", path);
        return 3;
    }
    setenv(BENCH_PORT_VARIABLE, device, 1);

    Completion completion;
    uint32_t estimate_s = 0;
    std::unique_ptr<StatusPoller> poller;
    if (poll_status) poller.reset(new StatusPoller(STATUS_POLL_PERIOD));
    const uint64_t cpu_before = process_cpu_us();
    const Clock::time_point start = Clock::now();
    const uint32_t accepted = start_download(BENCH_PORT, image.data(), uint32_t(image.size()), on_complete,
                                             reinterpret_cast<uintptr_t>(&completion), &estimate_s);
    const Clock::time_point returned = Clock::now();
    if (accepted != RESULT_OK) {
        std::fprintf(stderr, "comflash_line_bench: start_download refused: 0x%08X\n", unsigned(accepted));
        return 1;
    }
    const uint32_t result = completion.wait();
    const uint64_t cpu_after = process_cpu_us();
    if (poller) poller->stop();
    std::printf("{\"result\":%u,\"wall_us\":%llu,\"cpu_us\":%llu,\"start_return_us\":%llu,\"estimate_s\":%u,"
                "\"status_polls\":%u,\"status_faults\":%u}\n",
                unsigned(result), static_cast<unsigned long long>(microseconds_between(start, completion.at)),
                static_cast<unsigned long long>(cpu_after - cpu_before),
                static_cast<unsigned long long>(microseconds_between(start, returned)), unsigned(estimate_s),
                poller ? poller->polls() : 0u, poller ? poller->faults() : 0u);
    return result == RESULT_OK ? 0 : 1;
}

// The baseline for the image checksum: every little-endian word of the
// buffer, each loaded with memcpy, summed modulo 2^32.
[[gnu::noinline]] uint32_t plain_word_sum(const uint8_t* bytes, size_t word_count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < word_count; ++i) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * i, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap32(word);
#endif
        sum += word;
    }
    return sum;
}

// A pseudo-terminal whose other end nobody answers: enough for
// start_download, which only opens and configures the port.
struct UnansweredLine {
    int master = -1;
    std::string slave_path;

    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        const char* name = ptsname(master);
        if (name == nullptr) return false;
        slave_path = name;
        return true;
    }

    // The library's writes fail from now on: the download gives up after its
    // attempts, about a second.
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

int start_cost_command(uint32_t length, uint32_t trials) {
    if (!valid_bench_length(length) || trials == 0) {
        std::fprintf(stderr, "comflash_line_bench: bad length or trial count\n");
        return 2;
    }
    const std::vector<uint8_t> image = make_bench_image(length);
    const uint32_t word_count = length / 4;

    // Interleaved, best of each: the two passes see the same cache and the
    // same neighbours on a shared machine; the order swaps every pass.
    constexpr int PASSES = 200;
    uint64_t best_validate_ns = UINT64_MAX;
    uint64_t best_plain_ns = UINT64_MAX;
    volatile uint32_t sink = 0;
    for (int pass = 0; pass < PASSES; ++pass) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool validate_turn = (pass + turn) % 2 == 0;
            const Clock::time_point t0 = Clock::now();
            if (validate_turn) {
                if (comflash::validate_image(image.data(), length, nullptr) != RESULT_OK) {
                    std::fprintf(stderr, "comflash_line_bench: the bench image does not validate\n");
                    return 1;
                }
            } else {
                sink = sink + plain_word_sum(image.data(), word_count);
            }
            const uint64_t elapsed = nanoseconds_between(t0, Clock::now());
            uint64_t& best = validate_turn ? best_validate_ns : best_plain_ns;
            best = std::min(best, elapsed);
        }
    }

    uint64_t best_start_ns = UINT64_MAX;
    uint32_t last_result = 0;
    for (uint32_t trial = 0; trial < trials; ++trial) {
        UnansweredLine line;
        if (!line.open()) {
            std::fprintf(stderr, "comflash_line_bench: cannot make a pseudo-terminal\n");
            return 1;
        }
        setenv(BENCH_PORT_VARIABLE, line.slave_path.c_str(), 1);
        Completion completion;
        const Clock::time_point t0 = Clock::now();
        const uint32_t accepted = start_download(BENCH_PORT, image.data(), length, on_complete,
                                                 reinterpret_cast<uintptr_t>(&completion), nullptr);
        const Clock::time_point t1 = Clock::now();
        line.hang_up();
        if (accepted != RESULT_OK) {
            std::fprintf(stderr, "comflash_line_bench: start_download refused: 0x%08X\n", unsigned(accepted));
            return 1;
        }
        best_start_ns = std::min(best_start_ns, nanoseconds_between(t0, t1));
        // The image and the completion must outlive the worker.
        last_result = completion.wait();
    }
    std::printf("{\"image_length\":%u,\"validate_ns\":%llu,\"plain_sum_ns\":%llu,\"start_download_ns\":%llu,"
                "\"trials\":%u,\"passes\":%d,\"last_result\":%u}\n",
                unsigned(length), static_cast<unsigned long long>(best_validate_ns),
                static_cast<unsigned long long>(best_plain_ns), static_cast<unsigned long long>(best_start_ns),
                unsigned(trials), PASSES, unsigned(last_result));
    return 0;
}

bool parse_u32(const char* text, uint32_t& value) {
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0' || parsed > UINT32_MAX) return false;
    value = uint32_t(parsed);
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: comflash_line_bench image LENGTH FILE\n"
                         "       comflash_line_bench download DEVICE FILE\n"
                         "       comflash_line_bench download-polled DEVICE FILE\n"
                         "       comflash_line_bench start-cost LENGTH TRIALS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string command = argv[1];
    uint32_t number = 0;
    if (command == "image" && parse_u32(argv[2], number)) return make_image_command(number, argv[3]);
    if (command == "download") return download_command(argv[2], argv[3], false);
    if (command == "download-polled") return download_command(argv[2], argv[3], true);
    uint32_t trials = 0;
    if (command == "start-cost" && parse_u32(argv[2], number) && parse_u32(argv[3], trials)) {
        return start_cost_command(number, trials);
    }
    return usage();
}
