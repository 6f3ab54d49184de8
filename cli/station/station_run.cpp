#include "station/station_run.h"

#include <deque>
#include <iostream>
#include <memory>
#include <thread>

#include "command_error.h"
#include "dashboard/dashboard_display.h"
#include "json_line.h"
#include "os/interrupt_latch.h"
#include "os/os.h"
#include "os/station_os.h"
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
    // Per port: how often it was seen gone or leading to another device. A
    // device pulled out and the next plugged in while its download's process
    // still ends is seen here.
    std::vector<uint64_t> times_gone;
};

Inbox& inbox() {
    static auto* box = new Inbox;
    return *box;
}

struct Port {
    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // Left by an exception while its download runs: stop the download and
    // let its reader end, rather than end the process with the thread still
    // joinable (std::terminate, no record, no exit code of ours).
    ~Port() {
        if (!reader.joinable()) return;
        std::string how;
        child->interrupt();
        child->wait(how);
        reader.join();
    }
    StationPort view;
    std::string text;    // as given to --port
    std::string device;  // what the library opens
    std::unique_ptr<os::ChildProcess> child;
    std::thread reader;
    bool got_result = false;
    int exit_code = 0;
    std::string message;            // what its download's process said went wrong
    uint64_t gone_at_start = 0;     // Inbox::times_gone when the device's download started
    std::string identity_at_start;  // os::port_identity then
    DownloadOutcome place;          // where that download ran
    // What the port led to when last looked at, and since when: a download
    // starts only on a port that has stayed the same for SETTLE.
    std::string seen_identity;
    std::chrono::steady_clock::time_point seen_since;
};

// How long a port must keep leading to one device before its download
// starts: a link that flaps (a loose connector, a hub that resets) gets one
// download once it holds, not one at every blink.
constexpr std::chrono::milliseconds SETTLE{500};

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
        std::unique_ptr<os::PortWatch> watch;
        try {
            watch = os::watch_ports(devices);
        } catch (const std::exception&) {
            // No watch (out of memory, of inotify instances): a look every second.
        }
        std::vector<std::string> last;
        for (const std::string& device : devices) last.push_back(os::port_identity(device));
        for (;;) {
            // Not only whether the path is there: a link re-pointed at once
            // (ln -sfn) or re-made between two looks leads to another device.
            std::vector<std::string> now;
            for (const std::string& device : devices) now.push_back(os::port_identity(device));
            if (now != last) {
                std::lock_guard<std::mutex> lock(latch.mutex());
                for (size_t i = 0; i < now.size(); ++i) inbox().times_gone[i] += !last[i].empty() && now[i] != last[i];
                inbox().ports_changed = true;
                last = now;
                latch.notify();
            }
            if (watch) {
                watch->wait(std::chrono::milliseconds(1000));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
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

// What the wait phase hands the others: everything that came in since the
// previous wait.
struct Events {
    std::deque<Inbox::Line> lines;  // from the downloads' processes
    std::deque<std::string> typed;  // for --watch=enter
    std::vector<uint64_t> times_gone;
    bool input_ended = false;  // standard input has just been seen to end
};

// The station's three phases, each a member: wait for something to happen,
// flash the devices that are ready and follow their downloads, record each
// device as its download's process ends.
class Station {
public:
    Station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
            const FlashOptions& options, DeviceReport* report, DashboardBoard* dashboard);

    // Wait phase: until a port, a download or the user has something to say;
    // false once the station has stopped and no download runs.
    bool wait(Events& events);
    // Flash phase: the downloads' lines, Enter, and the devices ready to flash.
    void handle(const Events& events);
    // The totals; the exit code.
    ExitCode finish();

private:
    bool ending() const { return interrupted_ || !stop_reason_.empty(); }
    void set_stage(Port& port, Stage stage);
    void follow(Port& port, const std::string& text);
    void take_enter(const std::string& text);
    void start_ready_ports(const std::vector<uint64_t>& times_gone);
    bool start_download(size_t index, uint64_t times_gone);
    void record_device(Port& port);

    const FlashOptions& options_;
    DeviceReport* report_;
    const bool enter_mode_;
    InterruptLatch& latch_;
    std::string executable_;
    std::vector<Port> ports_;
    std::unique_ptr<StationDisplay> display_;
    bool typed_on_terminal_ = false;
    bool interrupted_ = false;
    bool input_end_told_ = false;
    std::string stop_reason_;  // a record that could not be written stops the station
    ExitCode stop_code_ = ExitCode::file_error;
    size_t running_ = 0;
};

Station::Station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
                 const FlashOptions& options, DeviceReport* report, DashboardBoard* dashboard)
    : options_(options),
      report_(report),
      enter_mode_(options.watch == "enter"),
      latch_(InterruptLatch::watch(false)),
      executable_(os::executable_path()),
      ports_(arguments.size()) {
    if (executable_.empty()) {
        throw CommandError(ExitCode::internal_error, "cannot find this program's own executable to flash devices");
    }
    std::vector<std::string> labels;
    for (size_t i = 0; i < ports_.size(); ++i) {
        ports_[i].text = arguments[i].text;
        ports_[i].device = devices[i];
        ports_[i].view.port = arguments[i].is_path() ? arguments[i].path : "COM" + std::to_string(arguments[i].number);
        labels.push_back(ports_[i].view.port);
    }
    display_ = make_station_display(options.json, labels);
    if (dashboard != nullptr)
        display_ = show_on_dashboard(std::move(display_), *dashboard, os::host_name(), options.image);
    for (const Port& port : ports_) display_->stage_changed(port.view);
    {
        std::lock_guard<std::mutex> guard(latch_.mutex());
        inbox().times_gone.assign(ports_.size(), 0);
    }
    start_presence_thread(latch_, devices);
    if (enter_mode_) start_input_thread(latch_);
    typed_on_terminal_ = os::is_terminal(stdin);
}

void Station::set_stage(Port& port, Stage stage) {
    port.view.stage = stage;
    display_->stage_changed(port.view);
}

bool Station::wait(Events& events) {
    Inbox& box = inbox();
    std::unique_lock<std::mutex> lock(latch_.mutex());
    if (ending() && running_ == 0) return false;
    bool retry_open = false, settling = false;
    for (const Port& port : ports_) {
        retry_open = retry_open || port.view.stage == Stage::waiting_open;
        settling = settling || (port.view.stage == Stage::waiting_device && !port.seen_identity.empty());
    }
    const auto timeout = std::chrono::milliseconds(settling ? 100 : retry_open ? 500 : running_ > 0 ? 200 : 5000);
    latch_.wait_for(lock, timeout, [&] {
        return !box.lines.empty() || !box.typed.empty() || box.ports_changed || (latch_.is_set() && !interrupted_) ||
               (box.input_ended && !input_end_told_);
    });
    if (latch_.is_set() && !interrupted_) {
        interrupted_ = true;
        for (Port& port : ports_) {
            if (port.child) port.child->interrupt();
        }
    }
    events.lines.clear();
    events.lines.swap(box.lines);
    events.typed.clear();
    events.typed.swap(box.typed);
    box.ports_changed = false;
    events.times_gone = box.times_gone;
    events.input_ended = box.input_ended && !input_end_told_;
    input_end_told_ = input_end_told_ || events.input_ended;
    return true;
}

void Station::handle(const Events& events) {
    if (events.input_ended) {
        display_->note("station", "standard input is closed: no Enter can start another device; stop the station "
                                  "with Ctrl-C");
    }
    for (const Inbox::Line& line : events.lines) {
        Port& port = ports_[line.port];
        if (line.end) {
            record_device(port);
        } else {
            follow(port, line.text);
        }
    }
    for (const std::string& text : events.typed) take_enter(text);
    if (!ending()) start_ready_ports(events.times_gone);
}

// A line of a running download's process: its progress and its result.
void Station::follow(Port& port, const std::string& text) {
    display_->download_line(port.view.port, text);
    const std::optional<Json> event = parse_flat_object(text);
    if (!event) return;
    const std::string kind = field(*event, "event");
    if (kind == "start") {
        const std::string warning = field(*event, "warning");
        if (!warning.empty()) {
            display_->note(port.view.port, "device " + std::to_string(port.view.device) + ": warning: " + warning);
        }
    } else if (kind == "progress") {
        unsigned percent = port.view.percent;
        if (event->contains("bytes_total") && event->at("bytes_total").is_number_unsigned() &&
            event->at("bytes_total").get<uint64_t>() > 0) {
            percent =
                unsigned(event->value("bytes_done", uint64_t(0)) * 100 / event->at("bytes_total").get<uint64_t>());
        } else if (event->contains("percent") && event->at("percent").is_number_unsigned()) {
            percent = event->at("percent").get<unsigned>();
        }
        if (percent > 99) percent = 99;  // 100 only with the result
        if (percent != port.view.percent) {
            port.view.percent = percent;
            display_->progress(port.view);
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
            display_->note(port.view.port, "device " + std::to_string(port.view.device) + ": " + message);
        }
    }
}

// Enter alone: every port that waits for it; a number: that port of the table.
void Station::take_enter(const std::string& text) {
    if (typed_on_terminal_) display_->input_line();
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i].view.stage == Stage::waiting_enter &&
            (text.empty() || text == std::to_string(i + 1) || text == ports_[i].view.port)) {
            set_stage(ports_[i], Stage::waiting_device);
        }
    }
}

// A port whose device went away, or that leads to another device, waits for
// the next one; a port with a device that has held for SETTLE and can be
// opened starts its download.
void Station::start_ready_ports(const std::vector<uint64_t>& times_gone) {
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        const std::string identity = os::port_identity(port.device);
        const bool present = !identity.empty();
        const auto now = std::chrono::steady_clock::now();
        if (identity != port.seen_identity) {
            port.seen_identity = identity;
            port.seen_since = now;
        }
        const bool done = port.view.stage == Stage::waiting_removal || port.view.stage == Stage::waiting_enter;
        if (done && (!present || times_gone[i] != port.gone_at_start || identity != port.identity_at_start)) {
            set_stage(port, Stage::waiting_device);
        }
        if (port.view.stage == Stage::waiting_open && !present) set_stage(port, Stage::waiting_device);
        const bool waiting = port.view.stage == Stage::waiting_device || port.view.stage == Stage::waiting_open;
        if (!waiting || !present || now - port.seen_since < SETTLE) continue;
        std::string why;
        if (!os::port_can_open(port.device, why)) {
            if (port.view.stage != Stage::waiting_open || port.view.reason != why) {
                port.view.reason = why;
                set_stage(port, Stage::waiting_open);
            }
            continue;
        }
        if (!start_download(i, times_gone[i])) break;
    }
}

// The device's download in a child process, whose lines a reader thread
// hands to the inbox; false when the process cannot start, which stops the
// station.
bool Station::start_download(size_t index, uint64_t times_gone) {
    Port& port = ports_[index];
    std::string error;
    port.gone_at_start = times_gone;
    port.identity_at_start = port.seen_identity;
    port.place = download_place(port.text, port.device);
    if (report_ != nullptr) port.place.image = report_->image_now();
    port.child = os::start_child(executable_, child_arguments(port.text, options_), error);
    if (!port.child) {
        stop_reason_ = error;
        stop_code_ = ExitCode::internal_error;
        display_->note(port.view.port, error);
        return false;
    }
    ++running_;
    port.got_result = false;
    port.exit_code = 0;
    port.message.clear();
    port.view.device += 1;
    port.view.percent = 0;
    port.view.reason.clear();
    set_stage(port, Stage::flashing);
    os::ChildProcess* child = port.child.get();
    InterruptLatch& latch = latch_;
    port.reader = std::thread([&latch, child, index] {
        std::string text;
        while (child->read_line(text)) {
            std::lock_guard<std::mutex> guard(latch.mutex());
            inbox().lines.push_back({index, false, text});
            latch.notify();
        }
        std::lock_guard<std::mutex> guard(latch.mutex());
        inbox().lines.push_back({index, true, {}});
        latch.notify();
    });
    return true;
}

// Record phase: the download's process ended. Count its device (its process
// wrote the record; one that ended without a result gets it here), then wait
// for the next device.
void Station::record_device(Port& port) {
    std::string how;
    const int status = port.child->wait(how);
    if (port.reader.joinable()) port.reader.join();
    port.child.reset();
    --running_;
    if (!port.got_result) {
        port.exit_code = status >= 0 ? status : to_int(ExitCode::internal_error);
        port.view.reason = "no result";
        display_->note(port.view.port, "device " + std::to_string(port.view.device) +
                                           ": its process ended without "
                                           "reporting a result (" +
                                           (status >= 0 ? "exit code " + std::to_string(status) : how) +
                                           "); flash it again");
        if (report_ != nullptr) {
            DownloadOutcome outcome = port.place;
            outcome.exit_code = port.exit_code;
            std::string error;
            if (!report_->write(outcome, error)) stop_reason_ = error;
        }
    }
    port.view.last_ok = port.got_result && port.exit_code == 0;
    // A file the downloads need (the report, the image) failed: the next
    // device would fare no better.
    if (port.exit_code == to_int(ExitCode::file_error) && stop_reason_.empty()) {
        stop_reason_ = port.message.empty() ? "a file could not be read or written (exit code 3)" : port.message;
    }
    (port.view.last_ok ? port.view.ok : port.view.failed) += 1;
    set_stage(port, ending() ? Stage::stopped : enter_mode_ ? Stage::waiting_enter : Stage::waiting_removal);
}

ExitCode Station::finish() {
    std::vector<StationPort> views;
    bool any_failed = false;
    for (Port& port : ports_) {
        if (port.view.stage != Stage::stopped) set_stage(port, Stage::stopped);
        views.push_back(port.view);
        any_failed = any_failed || port.view.failed > 0;
    }
    const ExitCode code = !stop_reason_.empty() ? stop_code_ : any_failed ? ExitCode::ports_failed : ExitCode::ok;
    if (!stop_reason_.empty()) {
        display_->note("station", "stopped: " + stop_reason_ + "; put it right and start the station again");
    }
    display_->totals(views, interrupted_, to_int(code));
    return code;
}

}  // namespace

ExitCode run_station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
                     const FlashOptions& options, DeviceReport* report, DashboardBoard* dashboard) {
    Station station(arguments, devices, options, report, dashboard);
    Events events;
    while (station.wait(events)) station.handle(events);
    return station.finish();
}

}  // namespace comflash::tool
