// Several ports at once: one child process per port (the library runs one
// download per process), each a copy of this program that runs
// `flash --child --port P IMAGE` (on Linux a fork of this process that runs it
// in place), whose JSON lines are read here.
#include <chrono>
#include <memory>

#include "command_error.h"
#include "commands/commands.h"
#include "commands/flash_runs.h"
#include "flash/flash_display.h"
#include "flash/print_line.h"
#include "os/child_process.h"
#include "os/interrupt_latch.h"
#include "os/process.h"
#include "ports/ports.h"
#include "station/child_fleet.h"

namespace comflash::tool {

namespace {

struct PortRun {
    std::string label;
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

// One child per port, started before any thread of this process (the
// latch's too), so that each can be a copy of it rather than a new start of
// the program; their readers start after. A port whose child did not start
// has ended already.
void start_ports(ChildFleet& fleet, std::vector<PortRun>& runs, FlashDisplay& display,
                 std::vector<std::unique_ptr<os::ChildProcess>> children, const std::vector<std::string>& errors) {
    std::vector<size_t> slots;
    for (size_t i = 0; i < children.size(); ++i) {
        slots.push_back(i);
        if (children[i]) continue;
        PortRun& run = runs[i];
        run.finished = run.ended = true;
        run.result = "not started";
        run.exit_code = to_int(ExitCode::internal_error);
        run.message = errors[i];
        display.handle(PortEnded{run.label, run.result, false});
    }
    fleet.adopt(slots, std::move(children));
}

// Until every child's output has ended: their lines shown as they come. A
// stop asks each child to cancel its download and wait for the library as
// a one-port run does; a child that has not ended by the bound is left, and
// the system ends it with this process (os::start_child). Whether stopped.
bool follow_ports(ChildFleet& fleet, std::vector<PortRun>& runs, FlashDisplay& display, InterruptLatch& latch) {
    size_t running = fleet.running();
    display.handle(DisplayTick{});
    std::unique_lock<std::mutex> lock(latch.mutex());
    while (running > 0) {
        latch.wait_for(lock, std::chrono::milliseconds(200),
                       [&] { return fleet.has_lines() || (latch.is_set() && !fleet.stopping()); });
        if (latch.is_set() && !fleet.stopping()) fleet.stop();
        if (fleet.stopping() && ChildFleet::Clock::now() > fleet.stop_deadline()) {
            lock.unlock();
            print_line(stderr, "comflash: interrupted: a port's process did not end within " +
                                   std::to_string(CHILD_STOP_WAIT.count()) +
                                   " s of the stop; ending it with this program");
            os::exit_now(to_int(ExitCode::interrupted));
        }
        const std::deque<ChildFleet::Line> arrived = fleet.take_lines();
        lock.unlock();
        for (const ChildFleet::Line& line : arrived) {
            PortRun& run = runs[line.slot];
            if (line.end) {
                run.ended = true;
                --running;
                display.handle(PortEnded{run.label, "", true});
                continue;
            }
            const FlashEvent event = read_child_line(run.label, line.text);
            record(run, event);
            display.handle(event);
        }
        display.handle(DisplayTick{});
        lock.lock();
    }
    return fleet.stopping();
}

// Every child waited for; one that ended without a result gets one here.
void reap_ports(ChildFleet& fleet, std::vector<PortRun>& runs, FlashDisplay& display, bool interrupted) {
    for (size_t i = 0; i < runs.size(); ++i) {
        PortRun& run = runs[i];
        if (!fleet.child(i)) continue;
        std::string how;
        const int status = fleet.reap(i, how);
        if (!run.finished) {
            run.result = "no result";
            run.exit_code = to_int(interrupted ? ExitCode::interrupted : ExitCode::internal_error);
            run.message = "its process ended without reporting a result (" +
                          (status >= 0 ? "exit code " + std::to_string(status) : how) + ")";
            display.handle(PortEnded{run.label, run.result, true});
        }
    }
    display.handle(DisplayTick{});
}

ExitCode summarise(const std::vector<PortRun>& runs, bool interrupted, FlashDisplay& display) {
    RunSummary summary;
    bool all_ok = true;
    for (const PortRun& run : runs) {
        summary.ports.push_back({run.label, run.result, run.elapsed_ms, run.exit_code, run.message});
        all_ok = all_ok && run.exit_code == 0;
    }
    const ExitCode code = interrupted ? ExitCode::interrupted : all_ok ? ExitCode::ok : ExitCode::ports_failed;
    summary.interrupted = interrupted;
    summary.exit_code = to_int(code);
    display.handle(summary);
    return code;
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
    std::vector<std::unique_ptr<os::ChildProcess>> children =
        os::start_children(executable, arguments, errors, true, run_command_line);
    InterruptLatch& latch = InterruptLatch::watch(false);
    ChildFleet fleet(latch, ports.size());
    start_ports(fleet, runs, *display, std::move(children), errors);
    const bool interrupted = follow_ports(fleet, runs, *display, latch);
    reap_ports(fleet, runs, *display, interrupted);
    return summarise(runs, interrupted, *display);
}

}  // namespace comflash::tool
