// The fault matrix: libcomflash.so against the device emulator, one download
// per cell, with one fault rule of the emulator's at one request: each kind of
// fault, at the first, a middle and the last data block and at the program
// command of the first, middle and last segment sent, once and ten times in a
// row (a closed line and a device stuck in an endless reply once). Every cell runs in a child process of its own (the
// library runs one download per process), with an emulator of its own on a pseudo-terminal reached through
// COMFLASH_COM7; up to --jobs cells run at once.
//
// Each cell checks the result, the completion (exactly once, with its user
// data), the device's memory (the whole image after a success; after a
// failure the segments sent before the failing one programmed and the later
// ones never sent) and how many attempts each segment took.
//
//   comflash_fault_matrix [--jobs N] [--only SUBSTRING]
//
// Prints a table of the cells and their outcomes; exit status 0 when every
// cell held.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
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
constexpr uint32_t STAGING_BASE = 0x04000000;
constexpr uint32_t MAX_BLOCK = 1488;
constexpr uint32_t ATTEMPTS = 10;
constexpr auto COMPLETION_TIMEOUT = std::chrono::seconds(60);
constexpr unsigned CELL_KILL_SECONDS = 120;  // a cell that hangs is killed and reported

// The segments in the order they are sent (table entries 2, 1, 0). Each has
// a first, a middle and a last block; the last blocks hold 24, 1 and 1 bytes.
struct SentSegment {
    uint32_t entry;
    uint32_t target;
    uint32_t length;
};
constexpr SentSegment SENT[3] = {{2, 0x08000000, 3000}, {1, 0x06000000, 4465}, {0, 0x03000000, 2977}};

uint32_t blocks_of(uint32_t length) { return (length + MAX_BLOCK - 1) / MAX_BLOCK; }

// Index of request `block` of segment `segment` (block == blocks: its
// program command) in a download without retries.
uint32_t request_index(uint32_t segment, uint32_t block) {
    uint32_t index = 0;
    for (uint32_t s = 0; s < segment; ++s) index += blocks_of(SENT[s].length) + 1;
    return index + block;
}

Bytes segment_bytes(uint32_t entry) { return testing::pattern_bytes(SENT[2 - entry].length, 40 + entry); }

Bytes matrix_image() {
    testing::TestImageContents contents;
    for (uint32_t entry = 0; entry < 3; ++entry) contents.segments[entry] = segment_bytes(entry);
    return testing::make_test_image(contents);
}

// What a fault does to the download.
enum class Effect {
    Harmless,  // the reply still counts: no retry, not even ten times over
    Refusing,  // the request fails: one retry recovers, ten in a row fail the segment
    Closing,   // the line goes: the download fails
    // The device sends a reply that never finishes and reads nothing more
    // meanwhile: the download fails, each attempt within a bound in time.
    Stuck,
    // The reply comes after the library gave up on it. The library drops
    // what waits on the line before its next attempt, but a reply that lands
    // after that is taken for the retry's first acknowledgement (the retry
    // reuses the failed request's number) and leaves the next one behind:
    // once costs a few attempts, ten in a row fail the segment.
    Late,
};

struct Kind {
    const char* name;
    const char* rule;  // KIND[=VALUE] in the emulator's rule syntax
    Effect effect;
};

// The reply reader's deadline for a sync byte is 500 ms from the request's
// last byte on the line (on this unpaced line, its line time after the
// write: 131 ms for a full block): a delay of 300 ms is met, one of 1400 ms
// is not (the library gives up on a full block after about 660 ms, at the
// end of the 1-byte read that passes the deadline, drops input until one
// read time-out passes in silence, and retries: the late reply lands inside
// the retry's reply wait). A reply of 800 ms or so would land in that drop
// of stale input instead, and ten of them in a row no longer fail the
// segment: each attempt then uses up two of them. The split reply leaves
// 30 ms between its pieces, well inside the port's 100 ms between bytes.
const Kind KINDS[] = {
    {"no-reply", "no-reply", Effect::Refusing},   {"wrong-code", "wrong-code", Effect::Refusing},
    {"wrong-seq", "wrong-seq", Effect::Refusing}, {"bad-check", "bad-check", Effect::Refusing},
    {"noise", "noise", Effect::Harmless},         {"split", "split=30", Effect::Harmless},
    {"delay-300", "delay=300", Effect::Harmless}, {"delay-1400", "delay=1400", Effect::Late},
    {"long", "long", Effect::Refusing},           {"close", "close", Effect::Closing},
    {"endless", "endless-reply", Effect::Stuck},
};
constexpr size_t KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

enum class Place { FirstBlock, MiddleBlock, LastBlock, Program };
constexpr Place PLACES[] = {Place::FirstBlock, Place::MiddleBlock, Place::LastBlock, Place::Program};
const char* const PLACE_NAMES[] = {"first", "mid", "last", "prog"};

struct Cell {
    size_t kind;
    uint32_t segment;  // 0, 1, 2 in the order sent
    Place place;
    uint32_t times;    // 1 or 10
    uint32_t request;  // the index the rule starts at

    std::string rule() const {
        std::string text = std::string(KINDS[kind].rule) + "@request=" + std::to_string(request);
        if (times > 1) text += ",times=" + std::to_string(times);
        return text;
    }
    std::string name() const {
        return std::string(KINDS[kind].name) + " x" + std::to_string(times) + " at segment " +
               std::to_string(segment + 1) + " " + PLACE_NAMES[int(place)];
    }
    // The segment (in the order sent) that is expected to fail, or -1 for a success.
    int failing_segment() const {
        const Effect effect = KINDS[kind].effect;
        if (effect == Effect::Closing || effect == Effect::Stuck || (effect != Effect::Harmless && times >= ATTEMPTS)) {
            return int(segment);
        }
        return -1;
    }
    // Attempts each segment is expected to take; 0 where it is not sent.
    std::vector<uint32_t> attempts() const {
        std::vector<uint32_t> expected(3, 1);
        const int failing = failing_segment();
        for (uint32_t s = 0; s < 3; ++s) {
            if (failing >= 0 && int(s) > failing) expected[s] = 0;
        }
        if (KINDS[kind].effect == Effect::Refusing) expected[segment] = times >= ATTEMPTS ? ATTEMPTS : 2;
        return expected;
    }
};

std::vector<Cell> all_cells() {
    std::vector<Cell> cells;
    for (size_t kind = 0; kind < KIND_COUNT; ++kind) {
        for (uint32_t times : {1u, 10u}) {
            // A closed line stays closed, a stuck device stuck: once is all there is.
            if ((KINDS[kind].effect == Effect::Closing || KINDS[kind].effect == Effect::Stuck) && times > 1) continue;
            for (uint32_t segment = 0; segment < 3; ++segment) {
                const uint32_t blocks = blocks_of(SENT[segment].length);
                for (Place place : PLACES) {
                    const uint32_t block = place == Place::FirstBlock    ? 0
                                           : place == Place::MiddleBlock ? blocks / 2
                                           : place == Place::LastBlock   ? blocks - 1
                                                                         : blocks;
                    cells.push_back({kind, segment, place, times, request_index(segment, block)});
                }
            }
        }
    }
    return cells;
}

// ---------------------------------------------------------------------------
// One cell, in a child process.

// What a child hands its parent through a pipe: fixed size, below PIPE_BUF,
// so one write delivers it whole.
struct CellReport {
    uint32_t start_result = 0;
    uint32_t result = 0;
    double seconds = 0;
    uint32_t attempts[3] = {};
    uint32_t problem_count = 0;
    char problems[3000] = {};
};

// Attempts per segment as the device saw them: each attempt starts with the
// segment's block at offset 0.
void count_attempts(const std::vector<emulator::RequestRecord>& log, uint32_t attempts[3]) {
    for (const emulator::RequestRecord& record : log) {
        if (record.command != emulator::CMD_DATA_BLOCK || record.staging_address != STAGING_BASE) continue;
        for (uint32_t s = 0; s < 3; ++s) {
            if (record.segment_length == SENT[s].length) ++attempts[s];
        }
    }
}

// Whether the log holds any request for segment `s` (data block or program).
bool segment_sent(const std::vector<emulator::RequestRecord>& log, uint32_t s) {
    for (const emulator::RequestRecord& record : log) {
        if (record.command == emulator::CMD_DATA_BLOCK && record.segment_length == SENT[s].length) return true;
        if ((record.command & 0x7F) == emulator::CMD_PROGRAM && record.target_address == SENT[s].target) return true;
    }
    return false;
}

// How long a failed download may take at most: the pauses of the segments
// programmed before it and ten attempts that each wait out the reply
// reader's 500 ms and one read time-out (110 ms), with room to spare for a
// loaded machine. It catches a hang, not a slow machine.
double failure_bound_seconds(uint32_t programmed_segments) {
    return programmed_segments * 1.0 + ATTEMPTS * (0.5 + 0.11) * 1.5 + 5.0;
}

CellReport run_cell(const Cell& cell, const Bytes& image) {
    CellReport report;
    emulator::EmulatorOptions options;
    emulator::FaultRule rule;
    std::string error;
    if (!emulator::parse_fault_rule(cell.rule(), &rule, &error)) {
        problem(report, "rule %s: %s", cell.rule().c_str(), error.c_str());
        return report;
    }
    options.faults.push_back(rule);
    emulator::DeviceEmulator device;
    if (!device.start(options, &error)) {
        problem(report, "emulator: %s", error.c_str());
        return report;
    }
    setenv(("COMFLASH_COM" + std::to_string(PORT)).c_str(), device.slave_path().c_str(), 1);

    CompletionLog& completions = completion_log();
    completions.reserve(16);
    const uintptr_t token = uintptr_t(0xC0FFEE00u) + cell.request;
    const Clock::time_point started = Clock::now();
    report.start_result = start_download(PORT, image.data(), uint32_t(image.size()), record_completion, token, nullptr);
    if (report.start_result != RESULT_OK) {
        problem(report, "start_download returned 0x%08X", report.start_result);
        return report;
    }
    if (!completions.wait_for_total(1, COMPLETION_TIMEOUT)) {
        problem(report, "no completion within %lld s", static_cast<long long>(COMPLETION_TIMEOUT.count()));
        report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return report;
    }
    Arrival arrival;
    const size_t with_token = completions.count_of(token, &arrival);
    report.result = arrival.result;
    report.seconds = std::chrono::duration<double>(arrival.at - started).count();
    if (!wait_until_idle(PORT, std::chrono::seconds(10))) problem(report, "the library stayed busy");
    if (with_token != 1 || completions.total() != 1) {
        problem(report, "%zu completions with the token, %zu in all", with_token, completions.total());
    }

    const int failing = cell.failing_segment();
    const uint32_t expected_result = failing < 0 ? RESULT_OK : RESULT_DOWNLOAD_FAILED;
    if (report.result != expected_result) {
        problem(report, "result 0x%08X, expected 0x%08X", report.result, expected_result);
    }

    const std::vector<emulator::RequestRecord> log = device.log();
    const std::map<uint32_t, Bytes> memory = device.memory();
    for (uint32_t s = 0; s < 3; ++s) {
        const auto found = memory.find(SENT[s].target);
        if (failing < 0 || int(s) < failing) {
            if (found == memory.end() || found->second != segment_bytes(SENT[s].entry)) {
                problem(report, "segment %u (0x%08X) is not the image's", s + 1, SENT[s].target);
            }
        } else if (int(s) > failing) {
            if (found != memory.end()) problem(report, "segment %u was programmed after the failure", s + 1);
            if (segment_sent(log, s)) problem(report, "segment %u was sent after the failure", s + 1);
        }
    }
    if (failing < 0 && memory.size() != 3) problem(report, "%zu regions programmed", memory.size());

    count_attempts(log, report.attempts);
    // The device logs nothing once its line is closed or it is stuck in its
    // reply: the attempts after that do not reach it. A late reply's
    // attempts depend on where the late reply lands against the library's
    // own time-outs.
    const Effect effect = KINDS[cell.kind].effect;
    if (effect != Effect::Closing && effect != Effect::Stuck && effect != Effect::Late) {
        const std::vector<uint32_t> expected = cell.attempts();
        for (uint32_t s = 0; s < 3; ++s) {
            if (report.attempts[s] != expected[s]) {
                problem(report, "segment %u took %u attempts, expected %u", s + 1, report.attempts[s], expected[s]);
            }
        }
    }
    if (failing >= 0 && report.seconds > failure_bound_seconds(uint32_t(failing))) {
        problem(report, "failed after %.2f s, beyond the bound of %.2f s", report.seconds,
                failure_bound_seconds(uint32_t(failing)));
    }
    return report;
}

// ---------------------------------------------------------------------------
// The parent: runs the cells in child processes and prints the table.

using Outcome = ChildOutcome<CellReport>;

std::string short_result(uint32_t result) {
    switch (result) {
        case RESULT_OK: return "OK";
        case RESULT_DOWNLOAD_FAILED: return "FAIL";
        default: {
            char text[16];
            std::snprintf(text, sizeof text, "%08X", result);
            return text;
        }
    }
}

void print_table(const std::vector<Cell>& cells, const std::vector<Outcome>& outcomes) {
    std::printf("\nFault matrix: cell = result and seconds to the completion; OK = RESULT_OK, FAIL = "
                "RESULT_DOWNLOAD_FAILED; '!' marks a cell whose checks failed.\n");
    std::printf("Segments in the order sent: 1 = entry 2 (%u bytes), 2 = entry 1 (%u bytes), 3 = entry 0 (%u bytes).\n",
                SENT[0].length, SENT[1].length, SENT[2].length);
    std::printf("%-10s %-5s", "fault", "times");
    for (uint32_t s = 0; s < 3; ++s) {
        for (const char* place : PLACE_NAMES) std::printf(" %8s", (std::to_string(s + 1) + ":" + place).c_str());
    }
    std::printf("\n");
    for (size_t kind = 0; kind < KIND_COUNT; ++kind) {
        for (uint32_t times : {1u, 10u}) {
            std::string row;
            bool any = false;
            for (size_t i = 0; i < cells.size(); ++i) {
                if (cells[i].kind != kind || cells[i].times != times) continue;
                any = true;
                const Outcome& o = outcomes[i];
                char text[32];
                if (!o.finished) {
                    std::snprintf(text, sizeof text, "%8s", "-");
                } else if (o.report.start_result != RESULT_OK && o.failure.empty()) {
                    std::snprintf(text, sizeof text, "%8s", "REFUSED!");
                } else if (!o.failure.empty()) {
                    std::snprintf(text, sizeof text, "%8s", "DIED!");
                } else {
                    std::snprintf(text, sizeof text, "%4s%4.1f%s", short_result(o.report.result).c_str(),
                                  o.report.seconds, o.passed() ? " " : "!");
                }
                row += " ";
                row += text;
            }
            if (any) std::printf("%-10s %-5u%s\n", KINDS[kind].name, times, row.c_str());
        }
    }
}

int main_driver(int argc, char** argv) {
    long jobs = 0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--jobs" && i + 1 < argc) {
            jobs = std::strtol(argv[++i], nullptr, 10);
        } else if (argument == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--jobs N] [--only SUBSTRING]\n", argv[0]);
            return 2;
        }
    }
    // The cells mostly wait on the line and on the pauses, so many run at once.
    if (jobs <= 0) jobs = std::min(64L, 4 * std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));

    std::vector<Cell> cells;
    for (const Cell& cell : all_cells()) {
        if (only.empty() || cell.name().find(only) != std::string::npos) cells.push_back(cell);
    }
    const Bytes image = matrix_image();
    std::vector<Outcome> outcomes;
    const Clock::time_point started = Clock::now();
    if (!run_in_children<CellReport>(
            cells.size(), jobs, CELL_KILL_SECONDS, [&](size_t i) { return run_cell(cells[i], image); }, outcomes)) {
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    print_table(cells, outcomes);

    size_t passed = 0;
    std::printf("\n");
    for (size_t i = 0; i < cells.size(); ++i) {
        const Outcome& o = outcomes[i];
        if (o.passed()) {
            ++passed;
            continue;
        }
        std::printf("FAILED %s (rule %s): %s%s\n", cells[i].name().c_str(), cells[i].rule().c_str(), o.failure.c_str(),
                    o.report.problems);
    }
    // A closed line: how long the library took to give up, against its bound.
    std::printf("closed line in mid-download:");
    for (size_t i = 0; i < cells.size(); ++i) {
        if (KINDS[cells[i].kind].effect != Effect::Closing || !outcomes[i].finished) continue;
        std::printf(" %u:%s %.2f s", cells[i].segment + 1, PLACE_NAMES[int(cells[i].place)],
                    outcomes[i].report.seconds);
    }
    std::printf(" (bounds %.1f, %.1f, %.1f s)\n", failure_bound_seconds(0), failure_bound_seconds(1),
                failure_bound_seconds(2));
    std::printf("fault matrix: %zu cells, %zu passed, %zu failed in %.1f s with %ld at once\n", cells.size(), passed,
                cells.size() - passed, seconds, jobs);
    return passed == cells.size() ? 0 : 1;
}

}  // namespace
}  // namespace comflash::robustness

int main(int argc, char** argv) { return comflash::robustness::main_driver(argc, argv); }
