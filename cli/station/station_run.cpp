#include "station/station_run.h"

#include <deque>
#include <iostream>
#include <memory>
#include <thread>

#include "command_error.h"
#include "json_line.h"
#include "platform/interrupt_latch.h"
#include "platform/os.h"
#include "platform/station_os.h"
#include "report/device_report.h"
#include "station/station_display.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;

// What the helper threads hand to the main thread, under the latch's lock.
// Never destroyed: those threads may still run while the process ends.
struct Inbox {
    struct Line {
        size_t port = 0;
        bool end = false;  // the child's output ended
        std::string text;
    };
    std::deque<Line> lines;
    std::deque<std::string> typed;  // lines typed for --watch=enter
    bool input_ended = false;       // standard input reached its end
    bool ports_changed = true;
    // Per port: how often it was seen gone. A device pulled out and the next
    // plugged in while its download's process still ends is seen here.
    std::vector<uint64_t> times_gone;
};

Inbox& inbox() {
    static auto* box = new Inbox;
    return *box;
}

struct Port {
    StationPort view;
    std::string text;    // as given to --port
    std::string device;  // what the library opens
    std::unique_ptr<os::ChildProcess> child;
    std::thread reader;
    bool got_result = false;
    int exit_code = 0;
    std::string message;         // what its download's process said went wrong
    uint64_t gone_at_start = 0;  // Inbox::times_gone when the device's download started
    DownloadOutcome place;       // where that download ran
};

std::string field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "RESULT_PORT_OPEN_FAILED" -> "port open failed"
std::string short_result(const std::string& result) {
    std::string text = result.rfind("RESULT_", 0) == 0 ? result.substr(7) : result;
    for (char& c : text) c = c == '_' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Watches the ports' presence on a thread of its own and wakes the main
// thread when it changes.
void start_presence_thread(InterruptLatch& latch, std::vector<std::string> devices) {
    std::thread([&latch, devices = std::move(devices)] {
        const std::unique_ptr<os::PortWatch> watch = os::watch_ports(devices);
        std::vector<bool> last(devices.size(), true);
        for (;;) {
            std::vector<bool> now;
            for (const std::string& device : devices) now.push_back(os::port_present(device));
            if (now != last) {
                std::lock_guard<std::mutex> lock(latch.mutex());
                for (size_t i = 0; i < now.size(); ++i) inbox().times_gone[i] += last[i] && !now[i];
                inbox().ports_changed = true;
                last = now;
                latch.notify();
            }
            watch->wait(std::chrono::milliseconds(1000));
        }
    }).detach();
}

void start_input_thread(InterruptLatch& latch) {
    std::thread([&latch] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> lock(latch.mutex());
            inbox().typed.push_back(line);
            latch.notify();
        }
        std::lock_guard<std::mutex> lock(latch.mutex());
        inbox().input_ended = true;
        latch.notify();
    }).detach();
}

}  // namespace

ExitCode run_station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
                     const FlashOptions& options, DeviceReport* report) {
    const bool enter_mode = options.watch == "enter";
    InterruptLatch& latch = InterruptLatch::watch(false);
    const std::string executable = os::executable_path();
    if (executable.empty()) {
        throw CommandError(ExitCode::internal_error, "cannot find this program's own executable to flash devices");
    }
    std::vector<Port> ports(arguments.size());
    std::vector<std::string> labels;
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i].text = arguments[i].text;
        ports[i].device = devices[i];
        ports[i].view.port = arguments[i].is_path() ? arguments[i].path : "COM" + std::to_string(arguments[i].number);
        labels.push_back(ports[i].view.port);
    }
    const std::unique_ptr<StationDisplay> display = make_station_display(options.json, labels);
    for (const Port& port : ports) display->stage_changed(port.view);
    Inbox& box = inbox();
    {
        std::lock_guard<std::mutex> guard(latch.mutex());
        box.times_gone.assign(ports.size(), 0);
    }
    start_presence_thread(latch, devices);
    if (enter_mode) start_input_thread(latch);
    const bool typed_on_terminal = os::is_terminal(stdin);

    bool interrupted = false;
    bool input_end_told = false;
    std::string stop_reason;  // a record that could not be written stops the station
    ExitCode stop_code = ExitCode::file_error;
    size_t running = 0;
    const auto set_stage = [&](Port& port, Stage stage) {
        port.view.stage = stage;
        display->stage_changed(port.view);
    };
    const auto settle = [&](Port& port) {
        // The download's process ended: count its device, then wait for the next.
        std::string how;
        const int status = port.child->wait(how);
        if (port.reader.joinable()) port.reader.join();
        port.child.reset();
        --running;
        if (!port.got_result) {
            port.exit_code = status >= 0 ? status : to_int(ExitCode::internal_error);
            port.view.reason = "no result";
            display->note(port.view.port, "device " + std::to_string(port.view.device) +
                                              ": its process ended without "
                                              "reporting a result (" +
                                              (status >= 0 ? "exit code " + std::to_string(status) : how) +
                                              "); flash it again");
            if (report != nullptr) {
                DownloadOutcome outcome = port.place;
                outcome.exit_code = port.exit_code;
                std::string error;
                if (!report->write(outcome, error)) stop_reason = error;
            }
        }
        port.view.last_ok = port.got_result && port.exit_code == 0;
        // A file the downloads need (the report, the image) failed: the next
        // device would fare no better.
        if (port.exit_code == to_int(ExitCode::file_error) && stop_reason.empty()) {
            stop_reason = port.message.empty() ? "a file could not be read or written (exit code 3)" : port.message;
        }
        (port.view.last_ok ? port.view.ok : port.view.failed) += 1;
        set_stage(port, interrupted || !stop_reason.empty() ? Stage::stopped
                        : enter_mode                        ? Stage::waiting_enter
                                                            : Stage::waiting_removal);
    };

    std::unique_lock<std::mutex> lock(latch.mutex());
    for (;;) {
        const bool ending = interrupted || !stop_reason.empty();
        if (ending && running == 0) break;
        bool retry_open = false;
        for (const Port& port : ports) retry_open = retry_open || port.view.stage == Stage::waiting_open;
        const auto timeout = std::chrono::milliseconds(retry_open ? 500 : running > 0 ? 200 : 5000);
        latch.wait_for(lock, timeout, [&] {
            return !box.lines.empty() || !box.typed.empty() || box.ports_changed || (latch.is_set() && !interrupted) ||
                   (box.input_ended && !input_end_told);
        });
        if (latch.is_set() && !interrupted) {
            interrupted = true;
            for (Port& port : ports) {
                if (port.child) port.child->interrupt();
            }
        }
        std::deque<Inbox::Line> lines;
        lines.swap(box.lines);
        std::deque<std::string> typed;
        typed.swap(box.typed);
        box.ports_changed = false;
        const std::vector<uint64_t> times_gone = box.times_gone;
        const bool tell_input_end = box.input_ended && !input_end_told;
        lock.unlock();
        if (tell_input_end) {
            input_end_told = true;
            display->note("station", "standard input is closed: no Enter can start another device; stop the station "
                                     "with Ctrl-C");
        }

        for (const Inbox::Line& line : lines) {
            Port& port = ports[line.port];
            if (line.end) {
                settle(port);
                continue;
            }
            display->download_line(port.view.port, line.text);
            const std::optional<Json> event = parse_flat_object(line.text);
            if (!event) continue;
            const std::string kind = field(*event, "event");
            if (kind == "progress") {
                unsigned percent = port.view.percent;
                if (event->contains("bytes_total") && event->at("bytes_total").is_number_unsigned() &&
                    event->at("bytes_total").get<uint64_t>() > 0) {
                    percent = unsigned(event->value("bytes_done", uint64_t(0)) * 100 /
                                       event->at("bytes_total").get<uint64_t>());
                } else if (event->contains("percent") && event->at("percent").is_number_unsigned()) {
                    percent = event->at("percent").get<unsigned>();
                }
                if (percent > 99) percent = 99;  // 100 only with the result
                if (percent != port.view.percent) {
                    port.view.percent = percent;
                    display->progress(port.view);
                }
            } else if (kind == "result" || kind == "error") {
                port.got_result = true;
                port.exit_code = int(event->value("exit_code", int64_t(to_int(ExitCode::internal_error))));
                const std::string failure = field(*event, "failure");
                port.view.reason = port.exit_code == 0 ? std::string()
                                   : !failure.empty()  ? failure
                                   : kind == "error"   ? "error"
                                                       : short_result(field(*event, "result"));
                const std::string message = field(*event, "message");
                port.message = message;
                if (port.exit_code != 0 && !message.empty()) {
                    display->note(port.view.port, "device " + std::to_string(port.view.device) + ": " + message);
                }
            }
        }
        for (const std::string& text : typed) {
            if (typed_on_terminal) display->input_line();
            // Enter alone: every port that waits for it; a number: that port of the table.
            for (size_t i = 0; i < ports.size(); ++i) {
                if (ports[i].view.stage == Stage::waiting_enter &&
                    (text.empty() || text == std::to_string(i + 1) || text == ports[i].view.port)) {
                    set_stage(ports[i], Stage::waiting_device);
                }
            }
        }

        if (!interrupted && stop_reason.empty()) {
            for (size_t i = 0; i < ports.size(); ++i) {
                Port& port = ports[i];
                const bool present = os::port_present(port.device);
                const bool done = port.view.stage == Stage::waiting_removal || port.view.stage == Stage::waiting_enter;
                if (done && (!present || times_gone[i] != port.gone_at_start)) set_stage(port, Stage::waiting_device);
                if (port.view.stage == Stage::waiting_open && !present) set_stage(port, Stage::waiting_device);
                const bool waiting = port.view.stage == Stage::waiting_device || port.view.stage == Stage::waiting_open;
                if (!waiting || !present) continue;
                std::string why;
                if (!os::port_can_open(port.device, why)) {
                    if (port.view.stage != Stage::waiting_open || port.view.reason != why) {
                        port.view.reason = why;
                        set_stage(port, Stage::waiting_open);
                    }
                    continue;
                }
                std::string error;
                port.gone_at_start = times_gone[i];
                port.place = download_place(port.text, port.device);
                port.child = os::start_child(executable, child_arguments(port.text, options), error);
                if (!port.child) {
                    stop_reason = error;
                    stop_code = ExitCode::internal_error;
                    display->note(port.view.port, error);
                    break;
                }
                ++running;
                port.got_result = false;
                port.exit_code = 0;
                port.message.clear();
                port.view.device += 1;
                port.view.percent = 0;
                port.view.reason.clear();
                set_stage(port, Stage::flashing);
                os::ChildProcess* child = port.child.get();
                port.reader = std::thread([&latch, child, i] {
                    std::string text;
                    while (child->read_line(text)) {
                        std::lock_guard<std::mutex> guard(latch.mutex());
                        inbox().lines.push_back({i, false, text});
                        latch.notify();
                    }
                    std::lock_guard<std::mutex> guard(latch.mutex());
                    inbox().lines.push_back({i, true, {}});
                    latch.notify();
                });
            }
        }
        lock.lock();
    }
    lock.unlock();

    std::vector<StationPort> views;
    bool any_failed = false;
    for (Port& port : ports) {
        if (port.view.stage != Stage::stopped) set_stage(port, Stage::stopped);
        views.push_back(port.view);
        any_failed = any_failed || port.view.failed > 0;
    }
    const ExitCode code = !stop_reason.empty() ? stop_code : any_failed ? ExitCode::ports_failed : ExitCode::ok;
    if (!stop_reason.empty()) {
        display->note("station", "stopped: " + stop_reason + "; put it right and start the station again");
    }
    display->totals(views, interrupted, to_int(code));
    return code;
}

}  // namespace comflash::tool
