#include "station/station_run.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "command_error.h"
#include "dashboard/dashboard_display.h"
#include "file_io.h"
#include "json_line.h"
#include "os/interrupt_latch.h"
#include "os/child_process.h"
#include "os/files.h"
#include "os/process.h"
#include "os/terminal.h"
#include "ports/ports.h"
#include "report/device_report.h"
#include "report/download_id.h"
#include "report/sha256.h"
#include "station/child_line.h"
#include "station/station_display.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;
using Clock = std::chrono::steady_clock;

// How long a port must keep leading to one device before its download
// starts: a link that flaps (a loose connector, a hub that resets) gets one
// download once it holds, not one at every blink.
constexpr std::chrono::milliseconds SETTLE{500};
// A device that had held, taken out and away this long, then the next put
// in: a swap by hand, not a blink. That one starts at once rather than
// after SETTLE, which would cost every device on a line half a second. The
// first device of a run, and any after a blink, still wait for SETTLE.
constexpr std::chrono::milliseconds AWAY{250};
// After a stop, how long a download's process has to end before it is
// killed and its device counted as interrupted, as in a several-port run: a
// process stuck in a driver's close must not keep the station from ending.
constexpr std::chrono::seconds CHILD_STOP_WAIT{5};
// How often the image file is looked at for a change.
constexpr std::chrono::seconds IMAGE_LOOK{1};
// A port that has led nowhere this long since the start is named, once,
// with the ports there are: its name may be mistyped.
constexpr std::chrono::seconds PORT_HINT{5};
// How many of those ports the hint names.
constexpr size_t HINT_PORTS = 8;

// What a port leads to, as the presence thread saw it, and since when.
struct Presence {
    std::string identity;  // port_identity; empty: nothing there
    Clock::time_point since;
    // How often it was seen gone or leading to another device. A device
    // pulled out and the next plugged in while its download's process still
    // ends is seen here.
    uint64_t times_gone = 0;
    bool last_device_held = false;  // the device there before had held for SETTLE
    bool swapped_cleanly = false;   // the one there now came after that one was away for AWAY

    bool present() const { return !identity.empty(); }
    bool held(Clock::time_point now) const { return present() && now - since >= SETTLE; }
    // Whether a download may start on it now.
    bool settled(Clock::time_point now) const { return held(now) || (present() && swapped_cleanly); }

    // False when it still leads where it did.
    bool seen(const std::string& now_identity, Clock::time_point now) {
        if (now_identity == identity) return false;
        const auto lasted = now - since;
        if (present()) {
            ++times_gone;
            last_device_held = lasted >= SETTLE;
        }
        swapped_cleanly = !present() && !now_identity.empty() && last_device_held && lasted >= AWAY;
        identity = now_identity;
        since = now;
        return true;
    }
};

// What the helper threads hand to the main thread, under the latch's lock.
// Never destroyed: those threads may still run while the process ends.
struct Inbox {
    struct Line {
        size_t port = 0;
        bool end = false;  // the child's output ended
        std::string text;
    };
    std::deque<Line> lines;
    std::string keys;          // typed for --watch=enter, not yet looked at
    bool input_ended = false;  // standard input reached its end
    bool ports_changed = true;
    // Per port: what it leads to. Judged by the presence thread, which looks
    // the moment a port changes, however long the main thread is busy.
    std::vector<Presence> presence;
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
    // The next device's download process, started ahead of the device and
    // told to go once it is there; or the one flashing it.
    std::unique_ptr<os::ChildProcess> child;
    std::thread reader;
    bool told_go = false;
    bool stop_sent = false;  // a child not told to go was asked to stop
    bool hint_told = false;  // that it has led nowhere since the start
    bool got_result = false;
    int exit_code = 0;
    std::string message;            // what its download's process said went wrong
    uint64_t gone_at_start = 0;     // Presence::times_gone when the device's download started
    std::string identity_at_start;  // port_identity then
    DownloadOutcome place;          // where that download ran
    std::string download_id;        // that child's records': the station's own record of its device has it too
};

// The image file as it is now (size and time of its last change), to see
// that it has changed since the station loaded it.
std::string image_identity(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    const auto changed = std::filesystem::last_write_time(path, error);
    if (error) return std::string();
    return std::to_string(size) + "@" + std::to_string(changed.time_since_epoch().count());
}

// Watches the ports' presence on a thread of its own and wakes the main
// thread when it changes.
void start_presence_thread(InterruptLatch& latch, std::vector<std::string> devices) {
    std::thread([&latch, devices = std::move(devices)] {
        std::unique_ptr<PortWatch> watch;
        try {
            watch = watch_ports(devices);
        } catch (const std::exception&) {
            // No watch (out of memory, of inotify instances): a look every second.
        }
        for (;;) {
            // Not only whether the path is there: a link re-pointed at once
            // (ln -sfn) or re-made between two looks leads to another device.
            std::vector<std::string> now;
            for (const std::string& device : devices) now.push_back(port_identity(device));
            const Clock::time_point seen_at = Clock::now();
            {
                std::lock_guard<std::mutex> lock(latch.mutex());
                bool changed = false;
                for (size_t i = 0; i < now.size(); ++i) changed = inbox().presence[i].seen(now[i], seen_at) || changed;
                if (changed) {
                    inbox().ports_changed = true;
                    latch.notify();
                }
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
        // Key by key: on a terminal the table shows what has been typed.
        for (int c; (c = std::cin.get()) != EOF;) {
            std::lock_guard<std::mutex> lock(latch.mutex());
            inbox().keys += char(c);
            latch.notify();
        }
        std::lock_guard<std::mutex> lock(latch.mutex());
        inbox().input_ended = true;
        latch.notify();
    }).detach();
}

// The keys typed since the last look, applied to the line being typed;
// returns the lines Enter ended. CR, LF and CR LF each end a line.
std::vector<std::string> typed_lines(const std::string& keys, std::string& line, bool& after_cr) {
    std::vector<std::string> lines;
    for (char c : keys) {
        const bool was_cr = after_cr;
        after_cr = c == '\r';
        if (c == '\n' && was_cr) continue;
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c == '\x7f' || c == '\b') {
            if (!line.empty()) line.pop_back();
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            line += c;
        }
    }
    return lines;
}

// A port that has led to nothing since the station started.
bool never_there(const Presence& presence) { return !presence.present() && presence.times_gone == 0; }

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

// What the wait phase hands the others: everything that came in since the
// previous wait.
struct Events {
    std::deque<Inbox::Line> lines;  // from the downloads' processes
    std::string keys;               // for --watch=enter
    std::vector<Presence> presence;
    bool input_ended = false;  // standard input has just been seen to end
};

// The station's three phases, each a member: wait for something to happen,
// flash the devices that are ready and follow their downloads, record each
// device as its download's process ends.
class Station {
public:
    Station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
            const FlashOptions& options, const LoadedImage& image, DeviceReport* report, DashboardBoard* dashboard);

    // Wait phase: until a port, a download or the user has something to say;
    // false once the station has stopped and no download runs.
    bool wait(Events& events);
    // Flash phase: the downloads' lines, Enter, and the devices ready to flash.
    void handle(const Events& events);
    // The totals; the exit code.
    ExitCode finish();

private:
    bool ending() const { return interrupted_ || !stop_reason_.empty(); }
    void stop_downloads();
    void abandon_downloads(bool asked_again);
    void look_at_image();
    void hint_at_missing_ports(const Events& events);
    void set_stage(Port& port, Stage stage);
    void follow(Port& port, const std::string& text);
    void take_enter(const std::string& text);
    void start_ready_ports(const Events& events);
    void prestart(const std::vector<size_t>& idle);
    void prestart_idle();
    void go(size_t index, const Presence& presence);
    void record_device(Port& port);
    void count_device(Port& port);

    const FlashOptions& options_;
    // The image as loaded at the start, in a file of the station's own that
    // every download's process reads (`child_options_.image_copy`); the
    // processes go before it does.
    std::unique_ptr<os::PrivateCopy> image_copy_;
    FlashOptions child_options_;
    const std::string image_sha256_;
    std::string image_identity_;  // of the file when it was last looked at
    Clock::time_point image_looked_at_;
    bool image_change_told_ = false;
    DeviceReport* report_;
    const bool enter_mode_;
    InterruptLatch& latch_;
    std::string executable_;
    std::vector<Port> ports_;
    std::unique_ptr<os::QuietKeyboard> keyboard_;  // --watch=enter on a terminal: keys not echoed
    std::unique_ptr<StationDisplay> display_;
    std::string typing_;  // the line being typed
    bool after_cr_ = false;
    const Clock::time_point started_at_ = Clock::now();
    bool interrupted_ = false;
    Clock::time_point interrupted_at_;
    bool input_end_told_ = false;
    std::string stop_reason_;  // a record that could not be written stops the station
    ExitCode stop_code_ = ExitCode::file_error;
    size_t running_ = 0;
};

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
      ports_(arguments.size()) {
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
        inbox().presence.assign(ports_.size(), Presence{});
    }
    start_presence_thread(latch_, devices);
    if (enter_mode_) start_input_thread(latch_);
}

void Station::set_stage(Port& port, Stage stage) {
    port.view.stage = stage;
    display_->stage_changed(port.view);
}

bool Station::wait(Events& events) {
    Inbox& box = inbox();
    if (ending()) {
        // The processes waiting for devices that will not come now.
        for (Port& port : ports_) {
            if (port.child && !port.told_go && !port.stop_sent) {
                port.child->interrupt();
                port.stop_sent = true;
            }
        }
    }
    std::unique_lock<std::mutex> lock(latch_.mutex());
    if (ending() && running_ == 0) return false;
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
        if (!ports_[i].hint_told && never_there(box.presence[i])) {
            const auto left = std::chrono::ceil<milliseconds>(started_at_ + PORT_HINT - now);
            timeout = std::clamp(left, milliseconds(1), timeout);
        }
    }
    if (interrupted_) {
        const auto left = std::chrono::ceil<milliseconds>(interrupted_at_ + CHILD_STOP_WAIT - now);
        timeout = std::clamp(left, milliseconds(1), timeout);
    }
    latch_.wait_for(lock, timeout, [&] {
        return !box.lines.empty() || !box.keys.empty() || box.ports_changed || (latch_.is_set() && !interrupted_) ||
               (interrupted_ && latch_.requests() > 1) || (box.input_ended && !input_end_told_);
    });
    const bool stop = latch_.is_set() && !interrupted_;
    const bool asked_again = latch_.requests() > 1;
    events.lines.clear();
    events.lines.swap(box.lines);
    events.keys.clear();
    events.keys.swap(box.keys);
    box.ports_changed = false;
    events.presence = box.presence;
    events.input_ended = box.input_ended && !input_end_told_;
    input_end_told_ = input_end_told_ || events.input_ended;
    lock.unlock();
    if (stop) {
        interrupted_ = true;
        interrupted_at_ = Clock::now();
        stop_downloads();
    }
    if (interrupted_ && running_ > 0 && (asked_again || Clock::now() - interrupted_at_ >= CHILD_STOP_WAIT)) {
        abandon_downloads(asked_again);
    }
    return true;
}

// The stop: every download's process is asked to end as on Ctrl-C.
void Station::stop_downloads() {
    bool flashing = false;
    for (Port& port : ports_) {
        if (!port.child) continue;
        port.child->interrupt();
        flashing = flashing || port.told_go;
    }
    if (flashing) {
        display_->note("station", "stopping: the downloads under way are cancelled, each within " +
                                      std::to_string(CHILD_STOP_WAIT.count()) +
                                      " s; press Ctrl-C again to end at once");
    }
}

// The processes still there after the stop's bound, or at a second stop
// request: killed and not waited for (one stuck in a driver's close may never
// end, and its reader thread with it: both are left to the process's end).
// A device whose download had not reported its result is counted as
// interrupted and recorded so.
void Station::abandon_downloads(bool asked_again) {
    for (Port& port : ports_) {
        if (!port.child) continue;
        port.child->kill();
        if (port.reader.joinable()) port.reader.detach();
        (void)port.child.release();
        --running_;
        if (!port.told_go) continue;
        port.told_go = false;
        if (!port.got_result) {
            port.exit_code = to_int(ExitCode::interrupted);
            port.view.reason = "interrupted";
            display_->note(port.view.port,
                           "device " + std::to_string(port.view.device) + ": " +
                               (asked_again ? std::string("its download's process was ended at the second stop request")
                                            : "its download's process had not ended " +
                                                  std::to_string(CHILD_STOP_WAIT.count()) +
                                                  " s after the stop and was ended") +
                               "; the device may be partly programmed: flash it again");
            if (report_ != nullptr) {
                DownloadOutcome outcome = port.place;
                outcome.exit_code = port.exit_code;
                std::string error;
                if (!report_->write(outcome, error) && stop_reason_.empty()) stop_reason_ = error;
            }
        }
        count_device(port);
    }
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
void Station::hint_at_missing_ports(const Events& events) {
    if (Clock::now() - started_at_ < PORT_HINT) return;
    std::optional<std::string> here;  // looked up once for all such ports
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        if (port.hint_told || !never_there(events.presence[i])) continue;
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

void Station::handle(const Events& events) {
    look_at_image();
    if (events.input_ended) {
        display_->note("station", "standard input is closed: no Enter can start another device; stop the station "
                                  "with Ctrl-C");
    }
    for (const Inbox::Line& line : events.lines) {
        Port& port = ports_[line.port];
        if (!port.child) continue;  // from a process ended after the stop: its device is counted
        if (line.end) {
            record_device(port);
        } else {
            follow(port, line.text);
        }
    }
    const std::string typed_before = typing_;
    const std::vector<std::string> typed = typed_lines(events.keys, typing_, after_cr_);
    if (typing_ != typed_before || !typed.empty()) display_->typing(typing_);
    for (const std::string& text : typed) take_enter(text);
    if (!ending()) {
        hint_at_missing_ports(events);
        start_ready_ports(events);
        prestart_idle();
    }
}

// A line of a running download's process: its progress and its result.
void Station::follow(Port& port, const std::string& text) {
    const StationChildLine line = read_station_child_line(text);
    if (!port.told_go) {
        // Before its device: only a refusal (an image it cannot read), kept for the stop it causes.
        if (line.kind == StationChildLine::Kind::end && line.error) {
            port.got_result = true;
            port.exit_code = line.exit_code;
            port.message = line.message;
        }
        return;
    }
    display_->download_line(port.view.port, text);
    if (line.kind == StationChildLine::Kind::start) {
        if (!line.warning.empty()) {
            display_->note(port.view.port, "device " + std::to_string(port.view.device) + ": warning: " + line.warning);
        }
    } else if (line.kind == StationChildLine::Kind::progress) {
        const unsigned percent = line.percent.value_or(port.view.percent);
        if (percent != port.view.percent || line.retries != port.view.retries ||
            line.retry_reason != port.view.retry_reason) {
            port.view.percent = percent;
            port.view.retries = line.retries;
            port.view.retry_reason = line.retry_reason;
            display_->progress(port.view);
        }
    } else if (line.kind == StationChildLine::Kind::end) {
        port.got_result = true;
        port.exit_code = line.exit_code;
        port.view.reason = line.reason;
        port.message = line.message;
        if (port.exit_code != 0 && !line.message.empty()) {
            display_->note(port.view.port, "device " + std::to_string(port.view.device) + ": " + line.message);
        }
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

// A port whose device went away, or that leads to another device, waits for
// the next one; a port with a device that has held for SETTLE (or came in a
// clean swap) and can be opened starts its download.
void Station::start_ready_ports(const Events& events) {
    std::vector<size_t> ready;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        const Presence& presence = events.presence[i];
        // Before its first device a port waiting for Enter has nothing done to leave.
        const bool done = (port.view.stage == Stage::waiting_removal || port.view.stage == Stage::waiting_enter) &&
                          port.view.device > 0;
        if (done && (!presence.present() || presence.times_gone != port.gone_at_start ||
                     presence.identity != port.identity_at_start)) {
            set_stage(port, Stage::waiting_device);
        }
        if (port.view.stage == Stage::waiting_open && !presence.present()) set_stage(port, Stage::waiting_device);
        const bool waiting = port.view.stage == Stage::waiting_device || port.view.stage == Stage::waiting_open;
        if (!waiting || !presence.settled(now)) continue;
        std::string why;
        if (!port_can_open(port.device, why)) {
            // A device just plugged in may not open for a moment (udev still
            // giving the node its group): shown once it has held.
            if (presence.held(now) && (port.view.stage != Stage::waiting_open || port.view.reason != why)) {
                port.view.reason = why;
                set_stage(port, Stage::waiting_open);
            }
            continue;
        }
        ready.push_back(i);
    }
    // Those without a process ready (it failed or was never started) get one now.
    std::vector<size_t> missing;
    for (size_t i : ready) {
        if (!ports_[i].child) missing.push_back(i);
    }
    prestart(missing);
    for (size_t i : ready) go(i, events.presence[i]);
}

// Download processes for the ports that have none, started ahead of their
// devices and side by side, so that no port waits for another's to load; not
// waited for until they run the program, so that the other ports are served
// meanwhile. Each gets everything ready and waits to be told to go; its lines
// a reader thread hands to the inbox. One that cannot start stops the station.
void Station::prestart(const std::vector<size_t>& idle) {
    if (idle.empty()) return;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> download_ids;
    for (size_t i : idle) {
        download_ids.push_back(report_ != nullptr ? new_download_id() : std::string());
        commands.push_back(child_arguments(ports_[i].text, child_options_, ports_[i].view.device + 1, true, false,
                                           download_ids.back()));
    }
    std::vector<std::string> errors;
    std::vector<std::unique_ptr<os::ChildProcess>> children = os::start_children(executable_, commands, errors, false);
    for (size_t k = 0; k < idle.size(); ++k) {
        const size_t index = idle[k];
        Port& port = ports_[index];
        if (!children[k]) {
            if (stop_reason_.empty()) {
                stop_reason_ = errors[k];
                stop_code_ = ExitCode::internal_error;
            }
            display_->note(port.view.port, errors[k]);
            continue;
        }
        port.child = std::move(children[k]);
        port.download_id = download_ids[k];
        ++running_;
        port.told_go = false;
        port.got_result = false;
        port.exit_code = 0;
        port.message.clear();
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
    }
}

void Station::prestart_idle() {
    std::vector<size_t> idle;
    for (size_t i = 0; i < ports_.size(); ++i) {
        const Stage stage = ports_[i].view.stage;
        if (!ports_[i].child && stage != Stage::flashing && stage != Stage::stopped) idle.push_back(i);
    }
    prestart(idle);
}

// The port's device is there: its process goes. One that has gone already
// (its end is on the way) is settled, and a new one made ready, before the
// next look.
void Station::go(size_t index, const Presence& presence) {
    Port& port = ports_[index];
    if (!port.child || port.got_result || port.stop_sent) return;
    if (!port.child->send_line("go")) return;
    port.told_go = true;
    port.gone_at_start = presence.times_gone;
    port.identity_at_start = presence.identity;
    port.view.device += 1;
    port.view.percent = 0;
    port.view.retries = 0;
    port.view.retry_reason.clear();
    port.view.reason.clear();
    // For a record the station writes itself when the process ends without
    // one. The USB serial number is the child's to look up, at its start:
    // looked up here it would hold every port back.
    port.place = DownloadOutcome{};
    port.place.port = port.text;
    port.place.device = resolved_device(port.device);
    port.place.device_number = port.view.device;
    port.place.download_id = port.download_id;
    set_stage(port, Stage::flashing);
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
    if (!port.told_go) {
        // It ended before its device came: no device to count. Unless asked
        // to stop, what stopped it (the station's copy of the image gone, as
        // a cleaner of the temporary folder may take it) would stop every
        // next one too.
        const bool asked = port.stop_sent || ending();
        port.stop_sent = false;
        if (!asked) {
            stop_reason_ = !port.message.empty()
                               ? port.message
                               : "the download process for the next device ended before it came (" +
                                     (status >= 0 ? "exit code " + std::to_string(status) : how) + ")";
            std::error_code error;
            if (!std::filesystem::exists(image_copy_->path(), error) && !error) {
                stop_reason_ = "the station's copy of the image, '" + image_copy_->path() +
                               "', is gone (did something clean the temporary folder?): " + stop_reason_;
            }
            stop_code_ = port.got_result && port.exit_code != 0 ? ExitCode(port.exit_code) : ExitCode::internal_error;
        }
        return;
    }
    port.told_go = false;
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
    count_device(port);
}

// The device's download has ended: it counts as OK or failed, and its port
// waits for the next.
void Station::count_device(Port& port) {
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
                     const FlashOptions& options, const LoadedImage& image, DeviceReport* report,
                     DashboardBoard* dashboard) {
    Station station(arguments, devices, options, image, report, dashboard);
    Events events;
    while (station.wait(events)) station.handle(events);
    return station.finish();
}

}  // namespace comflash::tool
