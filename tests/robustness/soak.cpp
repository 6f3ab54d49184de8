// The soak: several hundred downloads one after another in one process,
// through the library's own entry points, worker thread, engine and POSIX
// serial port, into the device emulator program on a pseudo-terminal, each
// download with seeded random faults of the emulator's.
//
// This program links the soak's build of the library (comflash_soak_library):
// the same sources as libcomflash.so but a clock whose pauses return at once
// (instant_clock.cpp), so a download costs its line time and not the 3 s of
// its pauses. Everything else, the reply reader's 500 ms deadline and the
// port's read time-outs included, runs on real time.
//
// Each download checks: start_download accepts it; its completion arrives
// exactly once, with its own user data, and no other completion arrives; the
// result is the one its faults call for; the device's memory holds the whole
// image after a success, and after a failure the segments before the failing
// one and nothing after it. Across the run: the engine asked for one 1000 ms
// pause per programmed segment, and the open file descriptors (after every
// download) and the heap in use (mallinfo2) are the same at the end as after
// the first download.
//
//   comflash_soak [--downloads N] [--seed S] [--emulator PATH]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comflash.h"
#include "completion_log.h"
#include "support/test_image.h"
#include "unit/crypto/aes_reference.h"

extern "C" uint64_t comflash_soak_paused_ms();
extern char** environ;

namespace comflash::robustness {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t PORT = 7;
constexpr uint32_t MAX_BLOCK = 1488;
constexpr uint32_t SEND_ORDER[3] = {2, 1, 0};                          // table entries in the order sent
constexpr uint32_t TARGETS[3] = {0x03000000, 0x06000000, 0x08000000};  // by table entry
constexpr auto COMPLETION_TIMEOUT = std::chrono::seconds(60);

#ifndef COMFLASH_EMULATOR_PROGRAM
#define COMFLASH_EMULATOR_PROGRAM "comflash-emulator"
#endif

// ---------------------------------------------------------------------------
// Images: a pool made before the first download, so the heap figures are the
// library's and not the image builder's.

struct PooledImage {
    const char* name;
    Bytes image;
    std::array<Bytes, 3> segments;              // plaintext by table entry
    std::array<uint32_t, 3> requests_per_sent;  // data blocks and the program command of each segment sent
};

PooledImage pooled(const char* name, std::array<size_t, 3> lengths, uint32_t seed, bool encrypted) {
    testing::TestImageContents contents;
    for (uint32_t entry = 0; entry < 3; ++entry)
        contents.segments[entry] = testing::pattern_bytes(lengths[entry], seed + entry);
    if (encrypted) {
        contents.cipher_mode = 4;
        contents.encrypt = encrypt_ecb_reference;
        const Bytes key = testing::pattern_bytes(16, seed + 100);
        std::copy(key.begin(), key.end(), contents.key.begin());
    }
    PooledImage image{name, testing::make_test_image(contents), contents.segments, {}};
    for (uint32_t s = 0; s < 3; ++s) {
        const size_t length = lengths[SEND_ORDER[s]];
        image.requests_per_sent[s] = uint32_t((length + MAX_BLOCK - 1) / MAX_BLOCK + 1);
    }
    return image;
}

std::vector<PooledImage> image_pool() {
    std::vector<PooledImage> pool;
    // Lengths by table entry 0, 1, 2 (entry 2 goes first). Blocks of 1488,
    // a last block of 1 byte, empty segments (a program command alone) and,
    // encrypted, lengths that are not whole cipher blocks.
    pool.push_back(pooled("plain 100/3000/1489", {100, 3000, 1489}, 1, false));
    pool.push_back(pooled("plain 1/0/1488", {1, 0, 1488}, 2, false));
    pool.push_back(pooled("plain 2977/17/4465", {2977, 17, 4465}, 3, false));
    pool.push_back(pooled("plain 0/0/0", {0, 0, 0}, 4, false));
    pool.push_back(pooled("aes 33/17/1489", {33, 17, 1489}, 5, true));
    pool.push_back(pooled("aes 15/1488/16", {15, 1488, 16}, 6, true));
    pool.push_back(pooled("aes 3000/100/1", {3000, 100, 1}, 7, true));
    pool.push_back(pooled("aes 2976/0/5", {2976, 0, 5}, 8, true));
    return pool;
}

// ---------------------------------------------------------------------------
// Fault plans.

enum class PlanKind { Clean, Recovering, Failing, Closing, Late, COUNT };
const char* const PLAN_NAMES[] = {"no fault", "1-3 faults, recovered", "a fault 10 times", "line closed",
                                  "a late reply"};

struct Plan {
    PlanKind kind = PlanKind::Clean;
    size_t image = 0;
    std::vector<std::string> rules;
    int failing_segment = -1;  // in the order sent; -1 for a success
};

// Segment (in the order sent) of request `index` of a download without retries.
int segment_of(const PooledImage& image, uint32_t index) {
    for (int s = 0; s < 3; ++s) {
        if (index < image.requests_per_sent[s]) return s;
        index -= image.requests_per_sent[s];
    }
    return 2;
}

uint32_t request_count(const PooledImage& image) {
    return image.requests_per_sent[0] + image.requests_per_sent[1] + image.requests_per_sent[2];
}

Plan make_plan(std::mt19937& random, const std::vector<PooledImage>& pool) {
    Plan plan;
    plan.image = std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random);
    const PooledImage& image = pool[plan.image];
    const uint32_t requests = request_count(image);
    auto any_request = [&] { return std::uniform_int_distribution<uint32_t>(0, requests - 1)(random); };
    const unsigned roll = std::uniform_int_distribution<unsigned>(0, 99)(random);

    // Faults a retry recovers from, or that do no harm, weighted so that the
    // costly one (a silent device waits out the 500 ms deadline) stays rare.
    static const char* const RECOVERABLE[] = {"wrong-code", "wrong-code=0x21", "wrong-seq", "wrong-seq=255",
                                              "bad-check",  "bad-check",       "long",      "long=129",
                                              "noise",      "noise=40",        "split=20",  "delay=50",
                                              "no-reply"};
    // Faults that refuse a request: ten in a row fail the segment.
    static const char* const REFUSING[] = {"wrong-code", "wrong-seq", "bad-check", "long"};

    if (roll < 15) {
        plan.kind = PlanKind::Clean;
    } else if (roll < 80) {
        // At most three failed attempts: never the ten that fail a segment.
        // One fault per request: two at one request can do what neither
        // does alone (a bad header check before an over-long payload leaves
        // payload bytes on the line, among them a 0xA5 that the next hunt
        // takes for a sync byte).
        plan.kind = PlanKind::Recovering;
        const unsigned count = std::min(std::uniform_int_distribution<unsigned>(1, 3)(random), requests);
        std::vector<uint32_t> used;
        while (used.size() < count) {
            const uint32_t at = any_request();
            if (std::find(used.begin(), used.end(), at) != used.end()) continue;
            used.push_back(at);
            const size_t kind = std::uniform_int_distribution<size_t>(0, std::size(RECOVERABLE) - 1)(random);
            plan.rules.push_back(std::string(RECOVERABLE[kind]) + "@request=" + std::to_string(at));
        }
    } else if (roll < 93) {
        plan.kind = PlanKind::Failing;
        const uint32_t at = any_request();
        const size_t kind = std::uniform_int_distribution<size_t>(0, std::size(REFUSING) - 1)(random);
        plan.rules.push_back(std::string(REFUSING[kind]) + "@request=" + std::to_string(at) + ",times=10");
        plan.failing_segment = segment_of(image, at);
    } else if (roll < 97) {
        plan.kind = PlanKind::Closing;
        const uint32_t at = any_request();
        plan.rules.push_back("close@request=" + std::to_string(at));
        plan.failing_segment = segment_of(image, at);
    } else {
        // Past the deadline: the library drops what waits on the line before
        // its retry, so once costs a few attempts and the download succeeds.
        plan.kind = PlanKind::Late;
        plan.rules.push_back("delay=800@request=" + std::to_string(any_request()));
    }
    return plan;
}

// ---------------------------------------------------------------------------
// The emulator program, one per download, on a pseudo-terminal of its own.
// The library opens it through a symbolic link that COMFLASH_COM7 names, so
// the environment is set once.

class EmulatorProcess {
public:
    // Starts the program with `rules`; false (and a reason) when it does not
    // report its pseudo-terminal.
    bool start(const std::string& program, const std::vector<std::string>& rules, const std::string& dump,
               std::string* error) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0) return fail(error, "pipe");
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return fail(error, "pipe");
        }
        std::vector<std::string> arguments = {program, "--dump", dump};
        for (const std::string& rule : rules) {
            arguments.push_back("--fault");
            arguments.push_back(rule);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_fd_ = to_child[1];
        if (spawned != 0) {
            pid_ = -1;
            ::close(from_child[0]);
            finish();
            return fail(error, "cannot start " + program);
        }
        // "PTY <path>\n", read without buffering beyond the line.
        size_t used = 0;
        while (used + 1 < sizeof line_) {
            const ssize_t n = ::read(from_child[0], line_ + used, 1);
            if (n <= 0 || line_[used] == '\n') break;
            ++used;
        }
        line_[used] = '\0';
        ::close(from_child[0]);
        if (std::strncmp(line_, "PTY ", 4) != 0) {
            finish();
            return fail(error, std::string("the emulator said '") + line_ + "'");
        }
        return true;
    }

    const char* pty() const { return line_ + 4; }

    // Ends the program (the end of its stdin), which dumps its memory first.
    // True when it exited with status 0.
    bool finish() {
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
        if (pid_ < 0) return false;
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, 0);
        pid_ = -1;
        return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static bool fail(std::string* error, const std::string& reason) {
        if (error != nullptr) *error = reason;
        return false;
    }

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    char line_[512] = {};
};

// ---------------------------------------------------------------------------
// Process figures, read without taking heap memory of their own.

size_t open_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    size_t count = 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

// Threads of this process (field 20 of /proc/self/stat).
long thread_count() {
    char text[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* field = std::strrchr(text, ')');
    if (field == nullptr) return -1;
    // After the command's closing parenthesis come fields 3, 4, ...
    for (int number = 2; number < 20 && field != nullptr; ++number) field = std::strchr(field + 1, ' ');
    return field == nullptr ? -1 : std::strtol(field + 1, nullptr, 10);
}

// The worker thread ends just after it releases the busy lock; its exit
// returns its allocator caches. Waits until the process is back to the
// threads it had before any download (a sanitizer may run one of its own).
bool wait_for_worker_exit(long idle_threads, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (thread_count() != idle_threads) {
        if (Clock::now() >= deadline) return false;
        usleep(200);
    }
    return true;
}

bool read_file(const std::string& path, Bytes& bytes) {
    bytes.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return true;
}

std::string dump_path(const std::string& directory, uint32_t target) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08X.bin", target);
    return directory + name;
}

// ---------------------------------------------------------------------------

struct KindStats {
    unsigned downloads = 0;
    unsigned ok = 0;
    unsigned failed = 0;
    double seconds = 0;
};

// The allocator's per-thread caches hold freed blocks that mallinfo2 counts
// as in use, so how full they happen to be would move the figure. The soak
// runs with them off: it starts itself again with the tunable set.
constexpr const char* NO_THREAD_CACHE = "glibc.malloc.tcache_count=0";

void restart_without_thread_cache(char** argv) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, NO_THREAD_CACHE) != nullptr) return;
    const std::string value = tunables != nullptr && tunables[0] != '\0' ? std::string(tunables) + ":" + NO_THREAD_CACHE
                                                                         : std::string(NO_THREAD_CACHE);
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");  // run on, the heap figure may then wander
}

int main_soak(int argc, char** argv) {
    restart_without_thread_cache(argv);
    // TSan starts a thread of its own with the first thread the process
    // makes: make one first, so the count of idle threads is the final one.
    std::thread([] {}).join();
    const long idle_threads = thread_count();
    unsigned downloads = 300;
    unsigned seed = 20240611;
    std::string program = COMFLASH_EMULATOR_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--downloads" && i + 1 < argc) {
            downloads = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--seed" && i + 1 < argc) {
            seed = unsigned(std::strtoul(argv[++i], nullptr, 0));
        } else if (argument == "--emulator" && i + 1 < argc) {
            program = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--downloads N] [--seed S] [--emulator PATH]\n", argv[0]);
            return 2;
        }
    }
    if (downloads == 0) downloads = 1;

    std::printf("soak: %u downloads, seed %u, through the soak's build of the library: the real entry points, "
                "worker, engine and serial port, with pauses that return at once and are counted\n",
                downloads, seed);
    std::fflush(stdout);

    char work_template[] = "/tmp/comflash-soak.XXXXXX";
    if (mkdtemp(work_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = work_template;
    const std::string link = work + "/com7";
    const std::string dump = work + "/dump";
    mkdir(dump.c_str(), 0700);
    setenv(("COMFLASH_COM" + std::to_string(PORT)).c_str(), link.c_str(), 1);

    const std::vector<PooledImage> pool = image_pool();
    std::mt19937 random(seed);
    CompletionLog& completions = completion_log();
    completions.reserve(downloads + 1);

    unsigned problems = 0;
    auto problem = [&](unsigned download, const Plan& plan, const std::string& what) {
        ++problems;
        if (problems > 40) return;
        std::printf("FAILED download %u (%s;", download, pool[plan.image].name);
        for (const std::string& rule : plan.rules) std::printf(" %s", rule.c_str());
        std::printf("): %s\n", what.c_str());
    };

    KindStats stats[size_t(PlanKind::COUNT)] = {};
    uint64_t expected_pause_ms = 0;
    size_t baseline_fds = 0, baseline_heap = 0;
    size_t heap_low = 0, heap_high = 0;
    unsigned fd_changes = 0;
    Bytes memory;
    const Clock::time_point run_started = Clock::now();

    for (unsigned d = 0; d < downloads; ++d) {
        // The download's own block: its plan and everything else it holds
        // are gone before the descriptors and the heap are counted.
        {
            const Plan plan = make_plan(random, pool);
            const PooledImage& image = pool[plan.image];
            for (uint32_t target : TARGETS) unlink(dump_path(dump, target).c_str());

            EmulatorProcess device;
            std::string error;
            if (!device.start(program, plan.rules, dump, &error)) {
                problem(d, plan, "emulator: " + error);
                break;
            }
            unlink(link.c_str());
            if (symlink(device.pty(), link.c_str()) != 0) {
                problem(d, plan, "symlink");
                device.finish();
                break;
            }

            const uintptr_t token = uintptr_t(d) + 1;
            const Clock::time_point started = Clock::now();
            const uint32_t accepted = start_download(PORT, image.image.data(), uint32_t(image.image.size()),
                                                     record_completion, token, nullptr);
            if (accepted != RESULT_OK) {
                char text[64];
                std::snprintf(text, sizeof text, "start_download returned 0x%08X", accepted);
                problem(d, plan, text);
                device.finish();
                continue;
            }
            if (!completions.wait_for_total(d + 1, COMPLETION_TIMEOUT)) {
                problem(d, plan, "no completion within 60 s");
                device.finish();
                break;
            }
            Arrival arrival;
            const size_t arrivals = completions.count_of(token, &arrival);
            const double seconds = std::chrono::duration<double>(arrival.at - started).count();
            if (!wait_until_idle(PORT, std::chrono::seconds(10))) problem(d, plan, "the library stayed busy");
            if (!wait_for_worker_exit(idle_threads, std::chrono::seconds(10)))
                problem(d, plan, "the worker thread did not end");
            if (!device.finish()) problem(d, plan, "the emulator did not end cleanly");
            if (arrivals != 1 || completions.total() != d + 1) {
                problem(d, plan,
                        std::to_string(arrivals) + " completions with its token, " +
                            std::to_string(completions.total()) + " in all after " + std::to_string(d + 1) +
                            " downloads");
            }

            const uint32_t expected = plan.failing_segment < 0 ? RESULT_OK : RESULT_DOWNLOAD_FAILED;
            if (arrival.result != expected) {
                char text[96];
                std::snprintf(text, sizeof text, "result 0x%08X, expected 0x%08X", arrival.result, expected);
                problem(d, plan, text);
            }
            const int programmed = plan.failing_segment < 0 ? 3 : plan.failing_segment;
            expected_pause_ms += 1000u * uint64_t(programmed);
            for (int s = 0; s < 3; ++s) {
                const uint32_t entry = SEND_ORDER[s];
                const bool present = read_file(dump_path(dump, TARGETS[entry]), memory);
                if (s < programmed && (!present || memory != image.segments[entry])) {
                    problem(d, plan, "segment " + std::to_string(s + 1) + " is not the image's");
                }
                if (s > plan.failing_segment && plan.failing_segment >= 0 && present) {
                    problem(d, plan, "segment " + std::to_string(s + 1) + " was programmed after the failure");
                }
            }
            memory = Bytes();

            KindStats& kind = stats[size_t(plan.kind)];
            ++kind.downloads;
            kind.seconds += seconds;
            (arrival.result == RESULT_OK ? kind.ok : kind.failed) += 1;
        }

        const size_t fds = open_descriptors();
        const size_t heap = heap_in_use();
        if (d == 0) {
            baseline_fds = fds;
            baseline_heap = heap_low = heap_high = heap;
        } else {
            if (fds != baseline_fds && fd_changes++ == 0) {
                ++problems;
                std::printf("FAILED download %u: %zu open descriptors, %zu after the first download\n", d, fds,
                            baseline_fds);
            }
            heap_low = std::min(heap_low, heap);
            heap_high = std::max(heap_high, heap);
        }
    }
    const double run_seconds = std::chrono::duration<double>(Clock::now() - run_started).count();
    const size_t end_fds = open_descriptors();
    const size_t end_heap = heap_in_use();
    const uint64_t paused = comflash_soak_paused_ms();

    std::printf("\n%-24s %9s %6s %7s %12s\n", "plan", "downloads", "ok", "failed", "mean time");
    unsigned total = 0;
    for (size_t k = 0; k < size_t(PlanKind::COUNT); ++k) {
        const KindStats& s = stats[k];
        total += s.downloads;
        std::printf("%-24s %9u %6u %7u %10.3f s\n", PLAN_NAMES[k], s.downloads, s.ok, s.failed,
                    s.downloads ? s.seconds / s.downloads : 0.0);
    }
    std::printf("downloads: %u in %.1f s (%.1f per second), completions: %zu\n", total, run_seconds,
                total / (run_seconds > 0 ? run_seconds : 1), completions.total());
    std::printf("pauses the engine asked for: %llu ms, expected %llu ms (1000 ms per programmed segment); "
                "none was waited\n",
                static_cast<unsigned long long>(paused), static_cast<unsigned long long>(expected_pause_ms));
    std::printf("open descriptors: %zu after the first download, %zu at the end (%u downloads in between differed)\n",
                baseline_fds, end_fds, fd_changes);
    std::printf("heap in use (mallinfo2 uordblks): %zu bytes after the first download, %zu at the end "
                "(between: %zu to %zu)\n",
                baseline_heap, end_heap, heap_low, heap_high);
    if (baseline_heap == 0)
        std::printf("(the allocator is not glibc's, e.g. under valgrind, which counts the heap itself)\n");

    if (paused != expected_pause_ms) {
        ++problems;
        std::printf("FAILED: the pauses do not add up\n");
    }
    if (end_fds != baseline_fds) {
        ++problems;
        std::printf("FAILED: descriptors leaked\n");
    }
    if (end_heap != baseline_heap) {
        ++problems;
        std::printf("FAILED: heap in use changed by %lld bytes\n",
                    static_cast<long long>(end_heap) - static_cast<long long>(baseline_heap));
    }
    unlink(link.c_str());
    for (uint32_t target : TARGETS) unlink(dump_path(dump, target).c_str());
    rmdir(dump.c_str());
    rmdir(work.c_str());
    std::printf("soak: %u downloads, %u problems\n", total, problems);
    return problems == 0 && total == downloads ? 0 : 1;
}

}  // namespace
}  // namespace comflash::robustness

int main(int argc, char** argv) { return comflash::robustness::main_soak(argc, argv); }
