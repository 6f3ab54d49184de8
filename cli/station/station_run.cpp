// flash --watch: the station's loop, what it waits for, and what it says to
// the person at the station (a changed image, a port that leads nowhere, a
// line typed in vain, the totals). The download processes are
// station_downloads.cpp's.
#include "station/station_run.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "command_error.h"
#include "dashboard/dashboard_display.h"
#include "file_io.h"
#include "os/child_process.h"
#include "os/files.h"
#include "os/process.h"
#include "os/terminal.h"
#include "ports/ports.h"
#include "report/sha256.h"
#include "station/station.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;

// How often the image file is looked at for a change.
constexpr std::chrono::seconds IMAGE_LOOK{1};
// A port that has led nowhere this long since the start is named, once,
// with the ports there are: its name may be mistyped.
constexpr std::chrono::seconds PORT_HINT{5};
// How many of those ports the hint names.
constexpr size_t HINT_PORTS = 8;

// The image file as it is now (size and time of its last change), to see
// that it has changed since the station loaded it.
std::string image_identity(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    const auto changed = std::filesystem::last_write_time(path, error);
    if (error) return std::string();
    return std::to_string(size) + "@" + std::to_string(changed.time_since_epoch().count());
}

// "/dev/ttyUSB0 (/dev/serial/by-id/usb-...), /dev/ttyS0": the ports that
// `comflash ports` lists, the first few of them.
std::string ports_here() {
    std::vector<ListedPort> listed;
    try {
        listed = list_serial_ports();
    } catch (const CommandError&) {
        return std::string();
    }
    std::string text;
    size_t named = 0, shown = 0;
    for (const ListedPort& port : listed) {
        if (!port.hidden_reason.empty()) continue;
        ++shown;
        if (named == HINT_PORTS) continue;
        ++named;
        text += (text.empty() ? "" : ", ") + port.port + (port.by_id.empty() ? "" : " (" + port.by_id.front() + ")");
    }
    if (shown > named) text += " and " + std::to_string(shown - named) + " more";
    return text;
}

// What a port that does not wait for Enter is doing instead.
std::string busy_words(const StationPort& port) {
    switch (port.stage) {
        case Stage::waiting_device: return "already waits for its device";
        case Stage::waiting_open: return "has a device that cannot be opened yet";
        case Stage::flashing: return "is flashing device #" + std::to_string(port.device);
        default: return "is stopping";
    }
}

}  // namespace

Station::Station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
                 const FlashOptions& options, const LoadedImage& image, DeviceReport* report,
                 DashboardBoard* dashboard)
    : options_(options),
      child_options_(options),
      image_sha256_(sha256_hex(image.bytes.data(), image.bytes.size())),
      image_identity_(image_identity(options.image)),
      image_looked_at_(Clock::now()),
      report_(report),
      enter_mode_(options.watch == "enter"),
      latch_(InterruptLatch::watch(false)),
      executable_(os::executable_path()),
      ports_(arguments.size()),
      fleet_(latch_, arguments.size()) {
    if (executable_.empty()) {
        throw CommandError(ExitCode::internal_error, "cannot find this program's own executable to flash devices");
    }
    std::string error;
    image_copy_ = os::make_private_copy(image.bytes, error);
    if (!image_copy_) {
        throw CommandError(ExitCode::file_error, "cannot keep the station's copy of the image: " + error +
                                                     "; point TMPDIR at a folder this user can write to, with "
                                                     "room for the image, and start the station again");
    }
    child_options_.image_copy = image_copy_->path();
    std::vector<std::string> labels;
    for (size_t i = 0; i < ports_.size(); ++i) {
        ports_[i].slot = i;
        ports_[i].text = arguments[i].text;
        ports_[i].device = devices[i];
        ports_[i].view.port = arguments[i].is_path() ? arguments[i].path : "COM" + std::to_string(arguments[i].number);
        labels.push_back(ports_[i].view.port);
    }
    // Before the display: a terminal that echoes no keys has none in the table.
    if (enter_mode_) keyboard_ = os::quiet_keyboard();
    display_ = make_station_display(options.json, labels, enter_mode_);
    if (dashboard != nullptr)
        display_ = show_on_dashboard(std::move(display_), *dashboard, os::host_name(), options.image);
    for (Port& port : ports_) {
        // --watch=enter: the first device too waits for Enter (a jig may still be empty).
        if (enter_mode_) port.view.stage = Stage::waiting_enter;
        display_->stage_changed(port.view);
    }
    {
        std::lock_guard<std::mutex> guard(latch_.mutex());
        station_inbox().presence.assign(ports_.size(), Presence{});
    }
    start_presence_thread(latch_, devices);
    if (enter_mode_) start_input_thread(latch_);
}

void Station::set_stage(Port& port, Stage stage) {
    port.view.stage = stage;
    display_->stage_changed(port.view);
}

bool Station::wait(StationEvents& events) {
    if (ending()) stop_waiting_children();
    StationInbox& box = station_inbox();
    std::unique_lock<std::mutex> lock(latch_.mutex());
    if (ending() && fleet_.running() == 0) return false;
    latch_.wait_for(lock, wait_timeout(box), [&] {
        return fleet_.has_lines() || !box.keys.empty() || box.ports_changed || (latch_.is_set() && !interrupted_) ||
               (interrupted_ && latch_.requests() > 1) || (box.input_ended && !input_end_told_);
    });
    const bool stop = latch_.is_set() && !interrupted_;
    const bool asked_again = latch_.requests() > 1;
    take_events(box, events);
    lock.unlock();
    if (stop) {
        interrupted_ = true;
        stop_downloads();
    }
    if (interrupted_ && fleet_.running() > 0 && (asked_again || Clock::now() >= fleet_.stop_deadline())) {
        abandon_downloads(asked_again);
    }
    return true;
}

// The processes waiting for devices that will not come now: asked to stop.
void Station::stop_waiting_children() {
    for (Port& port : ports_) {
        os::ChildProcess* child = fleet_.child(port.slot);
        if (child && !port.told_go && !port.stop_sent) {
            child->interrupt();
            port.stop_sent = true;
        }
    }
}

// How long the wait phase may sleep: a port settling, opening or flashing,
// the missing-port hint and the stop's bound are each looked at in time.
std::chrono::milliseconds Station::wait_timeout(const StationInbox& box) const {
    using std::chrono::milliseconds;
    milliseconds timeout{5000};
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < ports_.size(); ++i) {
        const Stage stage = ports_[i].view.stage;
        if (stage == Stage::waiting_open) timeout = std::min(timeout, milliseconds(500));
        if (stage == Stage::flashing) timeout = std::min(timeout, milliseconds(200));
        if (stage == Stage::waiting_device && box.presence[i].present()) {
            // Settling: looked at again the moment it has held, and every
            // 100 ms meanwhile (a device just plugged in may not open yet).
            const auto left = std::chrono::ceil<milliseconds>(box.presence[i].since + SETTLE - now);
            timeout = std::min(timeout, left > milliseconds(0) ? std::min(left, milliseconds(100)) : milliseconds(100));
        }
    }
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (!ports_[i].hint_told && box.presence[i].never_there()) {
            const auto left = std::chrono::ceil<milliseconds>(started_at_ + PORT_HINT - now);
            timeout = std::clamp(left, milliseconds(1), timeout);
        }
    }
    if (interrupted_) {
        const auto left = std::chrono::ceil<milliseconds>(fleet_.stop_deadline() - now);
        timeout = std::clamp(left, milliseconds(1), timeout);
    }
    return timeout;
}

// Under the latch's lock: everything that came in since the last wait.
void Station::take_events(StationInbox& box, StationEvents& events) {
    events.lines = fleet_.take_lines();
    events.keys.clear();
    events.keys.swap(box.keys);
    box.ports_changed = false;
    events.presence = box.presence;
    events.input_ended = box.input_ended && !input_end_told_;
    input_end_told_ = input_end_told_ || events.input_ended;
}

// At most once every IMAGE_LOOK: a file that now holds other bytes than the
// image loaded at the start is said once; the station keeps to the one it loaded.
void Station::look_at_image() {
    const Clock::time_point now = Clock::now();
    if (image_change_told_ || now - image_looked_at_ < IMAGE_LOOK) return;
    image_looked_at_ = now;
    const std::string identity = image_identity(options_.image);
    if (identity == image_identity_) return;
    image_identity_ = identity;
    std::vector<uint8_t> bytes;
    std::string error;
    const bool readable = read_file(options_.image, 0xFFFFFFFFu, bytes, error) == ReadStatus::ok;
    if (readable && sha256_hex(bytes.data(), bytes.size()) == image_sha256_) return;  // the same bytes again
    image_change_told_ = true;
    display_->note("station", "'" + options_.image + "' " +
                                  (readable ? std::string("has changed") : "cannot be read (" + error + ")") +
                                  " since the station loaded it: every device still gets the image loaded at the "
                                  "start (SHA-256 " + image_sha256_ +
                                  "); to flash the new one, stop the station (Ctrl-C) and start it again");
}

// Once per port, PORT_HINT after the start: a port that has led nowhere
// since, with the ports there are (its name may be mistyped).
void Station::hint_at_missing_ports(const StationEvents& events) {
    if (Clock::now() - started_at_ < PORT_HINT) return;
    std::optional<std::string> here;  // looked up once for all such ports
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        if (port.hint_told || !events.presence[i].never_there()) continue;
        port.hint_told = true;
        if (!here) here = ports_here();
        display_->note(port.view.port,
                       "nothing is at " + port.device + " after " + std::to_string(PORT_HINT.count()) + " s; " +
                           (here->empty() ? std::string("no serial port is here now")
                                          : "the serial ports here are " + *here) +
                           ". If the name is mistyped, stop the station (Ctrl-C) and start it with a port "
                           "that `comflash ports` lists; otherwise plug the device in");
    }
}

void Station::handle(const StationEvents& events) {
    look_at_image();
    if (events.input_ended) {
        display_->note("station", "standard input is closed: no Enter can start another device; stop the station "
                                  "with Ctrl-C");
    }
    for (const ChildFleet::Line& line : events.lines) {
        Port& port = ports_[line.slot];
        if (!fleet_.child(port.slot)) continue;  // from a process ended after the stop: its device is counted
        if (line.end) {
            record_device(port);
        } else {
            follow(port, line.text);
        }
    }
    const std::string typed_before = typed_.typing();
    const std::vector<std::string> typed = typed_.add(events.keys);
    if (typed_.typing() != typed_before || !typed.empty()) display_->typing(typed_.typing());
    for (const std::string& text : typed) take_enter(text);
    if (!ending()) {
        hint_at_missing_ports(events);
        start_ready_ports(events);
        prestart_idle();
    }
}

// Enter alone: every port that waits for it; a number or a name: that port
// of the table. Anything else, or a port that does not wait for Enter, is
// answered: a line typed in vain would otherwise look like a station that
// does not listen.
void Station::take_enter(const std::string& text) {
    bool named = text.empty();
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        if (!text.empty() && text != std::to_string(i + 1) && text != port.view.port) continue;
        named = true;
        if (port.view.stage == Stage::waiting_enter) {
            set_stage(port, Stage::waiting_device);
        } else if (!text.empty()) {
            display_->note(port.view.port, "Enter is taken once this port's device is done; it " +
                                               busy_words(port.view) + " now");
        }
    }
    if (named) return;
    const std::string choices = ports_.size() == 1 ? "1 or " + ports_.front().view.port
                                                   : "a port's number (1 to " + std::to_string(ports_.size()) +
                                                         ") or name";
    display_->note("station", "'" + text + "' is not a port of this station: press Enter alone for every port "
                              "that waits for it, or type " + choices + " and Enter");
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

ExitCode run_station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
                     const FlashOptions& options, const LoadedImage& image, DeviceReport* report,
                     DashboardBoard* dashboard) {
    Station station(arguments, devices, options, image, report, dashboard);
    StationEvents events;
    while (station.wait(events)) station.handle(events);
    return station.finish();
}

}  // namespace comflash::tool
