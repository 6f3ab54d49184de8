// Stale and late replies on a paced line: libcomflash.so against the device
// emulator at 115200 8N1 both ways, where a request takes as long to arrive
// as it would on a real line. Each case either leaves bytes waiting in the
// host's input before the download opens the port (what a device still
// answering an earlier download leaves there), or sends one reply after the
// library gave up on it. Either would be read as the answer to the next
// request, and since a retry reuses the failed request's number, a stale
// acknowledgement passes for a real one and leaves the download one reply
// behind for the rest of the segment.
//
// The first segment sent has five blocks, so a download that fell behind
// has requests left to fail on. Every run has a child process of its own
// (the library runs one download per process) with an emulator of its own
// on a pseudo-terminal reached through COMFLASH_COM7; up to --jobs at once.
// Each run must end RESULT_OK with exactly one completion and the device's
// memory equal to the image's segments; bytes waiting at open must be gone
// before the first request, so those cases must also need no retry. The
// after-cancel case cancels a download while a block is on the wire and
// starts the next one at once: the cancelled request's reply arrives inside
// it. Two cases hold the reply deadline to the line: a device that answers
// every request 440 ms after it arrived needs no retry, one reply 700 ms
// after arrival costs one or two attempts, never the download.
//
//   comflash_paced_line [--repeat N] [--jobs N] [--only SUBSTRING]
//
// Prints one line per case and the device's requests for one recovered run
// of stale-ack, late-data-1400 and after-cancel; exit status 0 when every run passed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "comflash.h"
#include "child_runs.h"
#include "completion_log.h"
#include "device_emulator.h"
#include "support/test_image.h"

namespace comflash::robustness {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t PORT = 7;
constexpr auto COMPLETION_TIMEOUT = std::chrono::seconds(60);
constexpr unsigned RUN_KILL_SECONDS = 120;  // a run that hangs is killed and reported

// Entries in the order sent: entry 2 (blocks of 1488 x 4 and 48: requests
// 0-4, its program 5), then entry 1 (6, 7), then entry 0 (8, 9).
struct SentSegment {
    uint32_t entry;
    uint32_t target;
    uint32_t length;
};
constexpr SentSegment SENT[3] = {{2, 0x08000000, 6000}, {1, 0x06000000, 1000}, {0, 0x03000000, 500}};
constexpr uint32_t REQUESTS_WITHOUT_RETRY = 10;

Bytes segment_bytes(uint32_t entry) { return testing::pattern_bytes(SENT[2 - entry].length, 70 + entry); }

Bytes paced_image() {
    testing::TestImageContents contents;
    for (uint32_t entry = 0; entry < 3; ++entry) contents.segments[entry] = segment_bytes(entry);
    return testing::make_test_image(contents);
}

// A reply frame as the device sends it: code, then the sequence it echoes.
Bytes reply_frame(uint8_t code, uint8_t sequence) {
    Bytes frame = {emulator::FRAME_SYNC, emulator::FRAME_TYPE_TRANSFER, 0, 0, 0, 2, 0, 0, code, sequence};
    uint8_t sum = 0;
    for (size_t i = 1; i <= 6; ++i) sum = uint8_t(sum + frame[i]);
    frame[7] = uint8_t(~sum);
    return frame;
}

Bytes noise_and_cut_header() {
    Bytes bytes = {0x00, 0x11, 0x13, 0xFF};
    const Bytes frame = reply_frame(emulator::REPLY_ACK, 0);
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + 6);  // sync and a header cut short
    return bytes;
}

struct Case {
    const char* name;
    Bytes waiting_input;         // on the line before the port opens
    const char* rule;            // the emulator's fault rule, or null
    bool show_log;               // print the requests of one recovered run
    bool cancel_before = false;  // a download cancelled with a block on the wire goes first
    // The fewest and most failed attempts the run may cost (-1: not checked),
    // counted on the device's side: every attempt sends its first block at offset 0.
    int least_retries = -1;
    int most_retries = -1;
};

// A reply delayed by 600 ms misses the reply reader's 500 ms deadline by a
// little, one of 1400 ms lands well inside the retry; both at a data block
// and at the first segment's program command (request 5).
std::vector<Case> all_cases() {
    return {
        {"stale-ack", reply_frame(emulator::REPLY_ACK, 0), nullptr, true},
        {"stale-refusal", reply_frame(6, 0), nullptr, false},
        {"stale-noise", noise_and_cut_header(), nullptr, false},
        {"late-data-600", {}, "delay=600@request=1", false},
        {"late-data-1400", {}, "delay=1400@request=1", true},
        {"late-program-600", {}, "delay=600@request=5", false},
        {"late-program-1400", {}, "delay=1400@request=5", false},
        // The cancelled block's reply goes out 300 ms late, so that a host slowed
        // by a busy machine still opens the port before it arrives.
        {"after-cancel", {}, "delay=300@request=1", true, true},
        // The reply deadline counts from the request's last byte on the line:
        // a device that answers every request 440 ms after it arrived keeps
        // it, also after a full block's 131 ms on the wire. One that answers
        // 700 ms after arrival misses it; the retry (and the next attempt, if
        // the late reply lands in the retry) pays, never the download.
        {"answer-440-all", {}, "delay=440@any,always", true, false, 0, 0},
        {"late-data-700", {}, "delay=700@request=1", false, false, 1, 2},
    };
}

// ---------------------------------------------------------------------------
// One run, in a child process.

// The device's view of one request, enough to print it.
struct LoggedRequest {
    uint64_t first_byte_us;
    uint64_t received_us;
    uint64_t reply_us;
    uint32_t offset;  // staging address - STAGING_BASE
    uint8_t command;
    uint8_t sequence;
    uint8_t replied;
    uint8_t reply_code;
    char faults[16];
};

// What a child hands its parent through a pipe: fixed size, below PIPE_BUF,
// so one write delivers it whole.
struct RunReport {
    uint32_t result = 0;
    double seconds = 0;
    uint32_t problem_count = 0;
    char problems[1200] = {};
    uint32_t request_count = 0;  // all of them; the first kMaxLogged are kept
    static constexpr size_t kMaxLogged = 48;
    LoggedRequest requests[kMaxLogged] = {};
};

// Starts a download, cancels it just after its first block is acknowledged,
// while the second is still on the wire, and waits for its end.
bool run_cancelled_download(const Bytes& image, RunReport& report) {
    CompletionLog& completions = completion_log();
    const uintptr_t token = uintptr_t(0xCA7CE1u);
    if (start_download(PORT, image.data(), uint32_t(image.size()), record_completion, token, nullptr) != RESULT_OK) {
        problem(report, "the download to cancel was refused");
        return false;
    }
    DownloadStatus status{};
    status.size = sizeof status;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (get_download_status(&status) == RESULT_OK && status.bytes_done == 0 && Clock::now() < deadline) {
        usleep(200);
    }
    usleep(20 * 1000);  // the second block goes out right after the first one's acknowledgement
    if (cancel_download() != RESULT_OK) problem(report, "cancel_download refused a running download");
    Arrival arrival;
    if (!completions.wait_for_total(1, COMPLETION_TIMEOUT) || completions.count_of(token, &arrival) != 1) {
        problem(report, "the cancelled download did not complete once");
        return false;
    }
    get_download_status(&status);
    if (arrival.result != RESULT_DOWNLOAD_FAILED || status.last_failure != DOWNLOAD_FAILURE_CANCELLED) {
        problem(report, "the cancelled download ended 0x%08X, last failure %u", arrival.result, status.last_failure);
    }
    return wait_until_idle(PORT, std::chrono::seconds(10));
}

RunReport run_case(const Case& c, const Bytes& image) {
    RunReport report;
    std::string error;
    emulator::EmulatorOptions options;
    options.pace = true;
    options.waiting_input = c.waiting_input;
    if (c.rule != nullptr) {
        emulator::FaultRule rule;
        if (!emulator::parse_fault_rule(c.rule, &rule, &error)) {
            problem(report, "rule %s: %s", c.rule, error.c_str());
            return report;
        }
        options.faults.push_back(rule);
    }
    emulator::DeviceEmulator device;
    if (!device.start(options, &error)) {
        problem(report, "emulator: %s", error.c_str());
        return report;
    }
    setenv(("COMFLASH_COM" + std::to_string(PORT)).c_str(), device.slave_path().c_str(), 1);

    CompletionLog& completions = completion_log();
    completions.reserve(16);
    if (c.cancel_before && !run_cancelled_download(image, report)) return report;
    const size_t completions_before = completions.total();
    const uintptr_t token = uintptr_t(0x9ACED00u);
    const uint64_t started_us = emulator::monotonic_us();
    const Clock::time_point started = Clock::now();
    const uint32_t accepted =
        start_download(PORT, image.data(), uint32_t(image.size()), record_completion, token, nullptr);
    if (accepted != RESULT_OK) {
        problem(report, "start_download returned 0x%08X", accepted);
        return report;
    }
    if (!completions.wait_for_total(completions_before + 1, COMPLETION_TIMEOUT)) {
        problem(report, "no completion within %lld s", static_cast<long long>(COMPLETION_TIMEOUT.count()));
        report.result = 0xFFFFFFFFu;
    } else {
        Arrival arrival;
        const size_t with_token = completions.count_of(token, &arrival);
        report.result = arrival.result;
        report.seconds = std::chrono::duration<double>(arrival.at - started).count();
        if (!wait_until_idle(PORT, std::chrono::seconds(10))) problem(report, "the library stayed busy");
        if (with_token != 1 || completions.total() != completions_before + 1) {
            problem(report, "%zu completions with the token, %zu in all", with_token, completions.total());
        }
        if (report.result != RESULT_OK) problem(report, "result 0x%08X", report.result);
    }

    const std::map<uint32_t, Bytes> memory = device.memory();
    for (uint32_t s = 0; s < 3; ++s) {
        const auto found = memory.find(SENT[s].target);
        if (found == memory.end() || found->second != segment_bytes(SENT[s].entry)) {
            problem(report, "segment %u (0x%08X) is not the image's", s + 1, SENT[s].target);
        }
    }
    if (memory.size() != 3) problem(report, "%zu regions programmed", memory.size());

    const std::vector<emulator::RequestRecord> log = device.log();
    report.request_count = uint32_t(log.size());
    // The port's open drops what was waiting: nothing of it may cost a retry.
    if (!c.waiting_input.empty() && log.size() != REQUESTS_WITHOUT_RETRY) {
        problem(report, "the device saw %zu requests, %u without a retry", log.size(), REQUESTS_WITHOUT_RETRY);
    }
    if (c.least_retries >= 0) {
        const long attempts = std::count_if(log.begin(), log.end(), [](const emulator::RequestRecord& r) {
            return r.command == emulator::CMD_DATA_BLOCK && r.staging_address == emulator::STAGING_BASE;
        });
        const long retries = attempts - 3;
        if (retries < c.least_retries || retries > c.most_retries) {
            problem(report, "%ld failed attempts, expected %d to %d", retries, c.least_retries, c.most_retries);
        }
    }
    // The case is only shown if the cancelled download's last reply went
    // out after the next download had begun. Its requests end before the
    // second block at offset 0 with number 0, the next download's first.
    if (c.cancel_before) {
        size_t next = 1;
        while (next < log.size() && !(log[next].command == emulator::CMD_DATA_BLOCK && log[next].sequence == 0 &&
                                      log[next].staging_address == emulator::STAGING_BASE)) {
            ++next;
        }
        if (next >= log.size() || log[next - 1].reply_us <= started_us) {
            problem(report, "the cancelled download's last reply came before the next download began");
        }
    }
    for (size_t i = 0; i < log.size() && i < RunReport::kMaxLogged; ++i) {
        const emulator::RequestRecord& r = log[i];
        LoggedRequest& out = report.requests[i];
        out.first_byte_us = r.first_byte_us;
        out.received_us = r.received_us;
        out.reply_us = r.reply_us;
        out.offset = r.staging_address - emulator::STAGING_BASE;
        out.command = r.command;
        out.sequence = r.sequence;
        out.replied = r.replied ? 1 : 0;
        out.reply_code = r.reply_code;
        std::snprintf(out.faults, sizeof out.faults, "%s", r.faults.c_str());
    }
    return report;
}

// ---------------------------------------------------------------------------
// The parent.

using Outcome = ChildOutcome<RunReport>;

// The device's requests, times from the first request's sync byte:
//   #1 data seq 0 off 0     received   0.0-130.9 ms, acknowledged 131.0
void print_requests(const RunReport& report) {
    const size_t shown = std::min<size_t>(report.request_count, RunReport::kMaxLogged);
    if (shown == 0) return;
    const double origin = double(report.requests[0].first_byte_us);
    auto ms = [origin](uint64_t us) { return (double(us) - origin) / 1000.0; };
    for (size_t i = 0; i < shown; ++i) {
        const LoggedRequest& r = report.requests[i];
        char what[48];
        if ((r.command & 0x7F) == emulator::CMD_PROGRAM) {
            std::snprintf(what, sizeof what, "program seq %u", r.sequence);
        } else {
            std::snprintf(what, sizeof what, "data seq %u off %-5u", r.sequence, r.offset);
        }
        char reply[64];
        if (!r.replied) {
            std::snprintf(reply, sizeof reply, "no reply");
        } else if (r.reply_code == emulator::REPLY_ACK) {
            std::snprintf(reply, sizeof reply, "acknowledged %.1f", ms(r.reply_us));
        } else {
            std::snprintf(reply, sizeof reply, "refused 0x%02X at %.1f", r.reply_code, ms(r.reply_us));
        }
        std::printf("    #%zu %s received %6.1f-%.1f ms, %s%s%s\n", i + 1, what, ms(r.first_byte_us), ms(r.received_us),
                    reply, r.faults[0] != '\0' ? "  fault: " : "", r.faults);
    }
    if (report.request_count > shown) std::printf("    ... %u requests in all\n", report.request_count);
}

int main_driver(int argc, char** argv) {
    long repeat = 20;
    long jobs = 0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--repeat" && i + 1 < argc) {
            repeat = std::strtol(argv[++i], nullptr, 10);
        } else if (argument == "--jobs" && i + 1 < argc) {
            jobs = std::strtol(argv[++i], nullptr, 10);
        } else if (argument == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--repeat N] [--jobs N] [--only SUBSTRING]\n", argv[0]);
            return 2;
        }
    }
    if (repeat <= 0) repeat = 1;
    // The runs mostly wait on the line and on the pauses, so many run at once.
    if (jobs <= 0) jobs = std::min(64L, 4 * std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));

    std::vector<Case> cases;
    for (const Case& c : all_cases()) {
        if (only.empty() || std::strstr(c.name, only.c_str()) != nullptr) cases.push_back(c);
    }
    const Bytes image = paced_image();
    // Run r of case k is entry r * cases + k: every case has runs under way at once.
    const size_t total = cases.size() * size_t(repeat);
    std::vector<Outcome> outcomes;
    const Clock::time_point started = Clock::now();
    const auto run = [&](size_t r) { return run_case(cases[r % cases.size()], image); };
    if (!run_in_children<RunReport>(total, jobs, RUN_KILL_SECONDS, run, outcomes)) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf("paced line at 115200 8N1; segments sent: entry 2 (%u bytes), entry 1 (%u), entry 0 (%u)\n",
                SENT[0].length, SENT[1].length, SENT[2].length);
    size_t passed_in_all = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        size_t passed = 0;
        double low = 1e9, high = 0;
        uint32_t fewest = ~0u, most = 0;
        for (size_t r = 0; r < size_t(repeat); ++r) {
            const Outcome& o = outcomes[r * cases.size() + k];
            if (o.passed()) ++passed;
            if (!o.failure.empty()) continue;
            low = std::min(low, o.report.seconds);
            high = std::max(high, o.report.seconds);
            fewest = std::min(fewest, o.report.request_count);
            most = std::max(most, o.report.request_count);
        }
        passed_in_all += passed;
        if (most == 0) fewest = 0;
        if (high == 0) low = 0;
        std::printf("%-18s runs %3ld  passed %3zu  seconds %5.2f-%5.2f  requests %u-%u\n", cases[k].name, repeat,
                    passed, low, high, fewest, most);
    }
    for (size_t k = 0; k < cases.size(); ++k) {
        bool shown = !cases[k].show_log;
        bool failure_shown = false;
        for (size_t r = 0; r < size_t(repeat); ++r) {
            const Outcome& o = outcomes[r * cases.size() + k];
            if (!o.passed()) {
                std::printf("FAILED %s run %zu: %s%s\n", cases[k].name, r + 1, o.failure.c_str(), o.report.problems);
                // The requests of the first failure only: the others are most likely alike.
                if (!failure_shown) print_requests(o.report);
                failure_shown = true;
            } else if (!shown) {
                std::printf("%s, run %zu, the device's requests:\n", cases[k].name, r + 1);
                print_requests(o.report);
                shown = true;
            }
        }
    }
    std::printf("paced line took %.1f s with %ld at once\n", seconds, jobs);
    std::printf("paced line: %zu runs, %zu passed, %zu failed\n", total, passed_in_all, total - passed_in_all);
    return passed_in_all == total ? 0 : 1;
}

}  // namespace
}  // namespace comflash::robustness

int main(int argc, char** argv) { return comflash::robustness::main_driver(argc, argv); }
