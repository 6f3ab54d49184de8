// Several ports at once: one child process per port (the library runs one
// download per process), each a copy of this program that runs
// `flash --child --port P IMAGE` (on Linux a fork of this process that runs it
// in place), whose JSON lines are read here.
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "command_error.h"
#include "commands/commands.h"
#include "commands/flash_runs.h"
#include "flash/flash_display.h"
#include "flash/print_line.h"
#include "os/interrupt_latch.h"
#include "os/child_process.h"
#include "os/process.h"
#include "ports/ports.h"

namespace comflash::tool {

namespace {

// A child's stop takes at most 1.5 s for the library and its own start and end.
constexpr std::chrono::seconds CHILD_STOP_WAIT{5};

struct ChildLine {
    size_t index = 0;
    bool end = false;
    std::string text;
};

// Filled by the reader threads under the latch's lock; never destroyed, as
// those threads may still run while the process ends.
std::deque<ChildLine>& child_lines() {
    static auto* lines = new std::deque<ChildLine>;
    return *lines;
}

struct PortRun {
    std::string label;
    std::unique_ptr<os::ChildProcess> child;
    std::thread reader;
    bool finished = false;  // a result or an error event arrived
    bool ended = false;     // its output ended
    std::string result;     // result name, "interrupted", "error", or what the parent found
    int exit_code = -1;
    uint64_t elapsed_ms = 0;
    std::string message;
};

// A child's line as an event: one it reported (it names its port as this
// process does), or its text.
FlashEvent read_child_line(const std::string& label, const std::string& text) {
    if (const std::optional<Json> object = parse_flat_object(text)) {
        if (std::optional<FlashEvent> event = flash_event_from_json(*object)) return *event;
    }
    return ChildOutput{label, text};
}

void record(PortRun& run, const FlashEvent& event) {
    if (const auto* finished = std::get_if<DownloadFinished>(&event)) {
        run.finished = true;
        run.result = finished->result;
        run.exit_code = finished->exit_code;
        run.elapsed_ms = finished->elapsed_ms;
        run.message = finished->message;
    } else if (const auto* error = std::get_if<FlashError>(&event)) {
        run.finished = true;
        run.result = "error";
        run.exit_code = error->exit_code;
        run.message = error->message;
    }
}

}  // namespace

ExitCode flash_many(const std::vector<PortArgument>& ports, const std::vector<std::string>& devices,
                    const FlashOptions& options) {
    const std::string executable = os::executable_path();
    if (executable.empty()) {
        throw CommandError(ExitCode::internal_error,
                           "cannot find this program's own executable to start one copy per port");
    }

    std::vector<PortRun> runs(ports.size());
    std::vector<std::string> labels;
    for (size_t i = 0; i < ports.size(); ++i) {
        runs[i].label = ports[i].is_path() ? ports[i].path : "COM" + std::to_string(ports[i].number);
        labels.push_back(runs[i].label);
    }
    const std::unique_ptr<FlashDisplay> display = make_flash_display(options, labels);

    // One look for other programs on all the ports, rather than one by each
    // child at the same time (a look goes through every process in /proc). A
    // child whose port showed one looks again once it holds the port, for
    // its start's warning.
    const std::vector<std::vector<PortOpener>> openers = other_port_openers(devices);
    std::vector<std::vector<std::string>> arguments;
    for (size_t i = 0; i < ports.size(); ++i) {
        arguments.push_back(child_arguments(ports[i].text, options, std::nullopt, false, openers[i].empty()));
    }
    std::vector<std::string> errors;
    // Before any thread of this process starts, so that each child can be a
    // copy of it rather than a new start of the program.
    std::vector<std::unique_ptr<os::ChildProcess>> children =
        os::start_children(executable, arguments, errors, true, run_command_line);
    InterruptLatch& latch = InterruptLatch::watch(false);
    std::deque<ChildLine>& lines = child_lines();
    size_t running = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        PortRun& run = runs[i];
        run.child = std::move(children[i]);
        if (!run.child) {
            run.finished = run.ended = true;
            run.result = "not started";
            run.exit_code = to_int(ExitCode::internal_error);
            run.message = errors[i];
            display->handle(PortEnded{run.label, run.result, false});
            continue;
        }
        ++running;
        os::ChildProcess* child = run.child.get();
        run.reader = std::thread([&latch, &lines, child, i] {
            std::string line;
            while (child->read_line(line)) {
                std::lock_guard<std::mutex> lock(latch.mutex());
                lines.push_back({i, false, line});
                latch.notify();
            }
            std::lock_guard<std::mutex> lock(latch.mutex());
            lines.push_back({i, true, {}});
            latch.notify();
        });
    }

    bool interrupted = false;
    std::chrono::steady_clock::time_point interrupted_at;
    display->handle(DisplayTick{});
    std::unique_lock<std::mutex> lock(latch.mutex());
    while (running > 0) {
        latch.wait_for(lock, std::chrono::milliseconds(200),
                       [&] { return !lines.empty() || (latch.is_set() && !interrupted); });
        if (latch.is_set() && !interrupted) {
            // Each child cancels its download and waits for the library as a
            // one-port run does.
            interrupted = true;
            interrupted_at = std::chrono::steady_clock::now();
            for (PortRun& run : runs) {
                if (run.child && !run.ended) run.child->interrupt();
            }
        }
        if (interrupted && std::chrono::steady_clock::now() - interrupted_at > CHILD_STOP_WAIT) {
            // A child that does not end: leave, and the system ends it with
            // this process (os::start_children).
            lock.unlock();
            print_line(stderr, "comflash: interrupted: a port's process did not end within " +
                                   std::to_string(CHILD_STOP_WAIT.count()) +
                                   " s of the stop; ending it with this program");
            os::exit_now(to_int(ExitCode::interrupted));
        }
        std::deque<ChildLine> arrived;
        arrived.swap(lines);
        lock.unlock();
        for (const ChildLine& line : arrived) {
            PortRun& run = runs[line.index];
            if (line.end) {
                run.ended = true;
                --running;
                display->handle(PortEnded{run.label, "", true});
                continue;
            }
            const FlashEvent event = read_child_line(run.label, line.text);
            record(run, event);
            display->handle(event);
        }
        display->handle(DisplayTick{});
        lock.lock();
    }
    lock.unlock();

    for (PortRun& run : runs) {
        if (run.reader.joinable()) run.reader.join();
        if (!run.child) continue;
        std::string how;
        const int status = run.child->wait(how);
        if (!run.finished) {
            run.result = "no result";
            run.exit_code = to_int(interrupted ? ExitCode::interrupted : ExitCode::internal_error);
            run.message = "its process ended without reporting a result (" +
                          (status >= 0 ? "exit code " + std::to_string(status) : how) + ")";
            display->handle(PortEnded{run.label, run.result, true});
        }
    }
    display->handle(DisplayTick{});

    RunSummary summary;
    bool all_ok = true;
    for (const PortRun& run : runs) {
        summary.ports.push_back({run.label, run.result, run.elapsed_ms, run.exit_code, run.message});
        all_ok = all_ok && run.exit_code == 0;
    }
    const ExitCode code = interrupted ? ExitCode::interrupted : all_ok ? ExitCode::ok : ExitCode::ports_failed;
    summary.interrupted = interrupted;
    summary.exit_code = to_int(code);
    display->handle(summary);
    return code;
}

}  // namespace comflash::tool
