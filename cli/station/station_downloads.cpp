// flash --watch: the download processes. Each is started ahead of its
// port's next device and told to go once the device is there; its lines are
// followed, and its device counted (and recorded, when its process ended
// without a record) as the process ends or is given up after a stop.
#include <filesystem>

#include "report/download_id.h"
#include "station/child_line.h"
#include "station/station.h"

namespace comflash::tool {

namespace {

// "exit code 3", or how the process ended otherwise.
std::string ending_words(int status, const std::string& how) {
    return status >= 0 ? "exit code " + std::to_string(status) : how;
}

}  // namespace

// The stop: every download's process is asked to end as on Ctrl-C.
void Station::stop_downloads() {
    fleet_.stop();
    bool flashing = false;
    for (const Port& port : ports_) flashing = flashing || (fleet_.child(port.slot) && port.told_go);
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
        if (!fleet_.child(port.slot)) continue;
        fleet_.abandon(port.slot);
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

// A port whose device went away, or that leads to another device, waits for
// the next one; a port with a device that has held for SETTLE (or came in a
// clean swap) and can be opened starts its download.
void Station::start_ready_ports(const StationEvents& events) {
    std::vector<size_t> ready;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ready_to_start(ports_[i], events.presence[i], now)) ready.push_back(i);
    }
    // Those without a process ready (it failed or was never started) get one now.
    std::vector<size_t> missing;
    for (size_t i : ready) {
        if (!fleet_.child(i)) missing.push_back(i);
    }
    prestart(missing);
    for (size_t i : ready) go(ports_[i], events.presence[i]);
}

// The port's stage as its presence has moved it; whether its device is
// there, has settled and can be opened.
bool Station::ready_to_start(Port& port, const Presence& presence, Clock::time_point now) {
    // Before its first device a port waiting for Enter has nothing done to leave.
    const bool done =
        (port.view.stage == Stage::waiting_removal || port.view.stage == Stage::waiting_enter) && port.view.device > 0;
    if (done && (!presence.present() || presence.times_gone != port.gone_at_start ||
                 presence.identity != port.identity_at_start)) {
        set_stage(port, Stage::waiting_device);
    }
    if (port.view.stage == Stage::waiting_open && !presence.present()) set_stage(port, Stage::waiting_device);
    const bool waiting = port.view.stage == Stage::waiting_device || port.view.stage == Stage::waiting_open;
    if (!waiting || !presence.settled(now)) return false;
    std::string why;
    if (port_can_open(port.device, why)) return true;
    // A device just plugged in may not open for a moment (udev still giving
    // the node its group): shown once it has held.
    if (presence.held(now) && (port.view.stage != Stage::waiting_open || port.view.reason != why)) {
        port.view.reason = why;
        set_stage(port, Stage::waiting_open);
    }
    return false;
}

// Download processes for the ports that have none, started ahead of their
// devices and side by side, so that no port waits for another's to load; not
// waited for until they run the program, so that the other ports are served
// meanwhile. Each gets everything ready and waits to be told to go; its lines
// its reader thread hands to the fleet's queue. One that cannot start stops
// the station.
void Station::prestart(const std::vector<size_t>& idle) {
    if (idle.empty()) return;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> download_ids;
    for (size_t i : idle) {
        download_ids.push_back(report_ != nullptr ? new_download_id() : std::string());
        commands.push_back(child_arguments(ports_[i].text, child_options_, ports_[i].view.device + 1, true, false,
                                           download_ids.back()));
    }
    const std::vector<std::string> errors = fleet_.start(idle, executable_, commands, false);
    for (size_t k = 0; k < idle.size(); ++k) {
        Port& port = ports_[idle[k]];
        if (!fleet_.child(port.slot)) {
            if (stop_reason_.empty()) {
                stop_reason_ = errors[k];
                stop_code_ = ExitCode::internal_error;
            }
            display_->note(port.view.port, errors[k]);
            continue;
        }
        port.download_id = download_ids[k];
        port.told_go = false;
        port.got_result = false;
        port.exit_code = 0;
        port.message.clear();
    }
}

void Station::prestart_idle() {
    std::vector<size_t> idle;
    for (size_t i = 0; i < ports_.size(); ++i) {
        const Stage stage = ports_[i].view.stage;
        if (!fleet_.child(i) && stage != Stage::flashing && stage != Stage::stopped) idle.push_back(i);
    }
    prestart(idle);
}

// The port's device is there: its process goes. One that has gone already
// (its end is on the way) is settled, and a new one made ready, before the
// next look.
void Station::go(Port& port, const Presence& presence) {
    os::ChildProcess* child = fleet_.child(port.slot);
    if (!child || port.got_result || port.stop_sent) return;
    if (!child->send_line("go")) return;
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
    const int status = fleet_.reap(port.slot, how);
    if (!port.told_go) {
        stop_for_early_end(port, status, how);
        return;
    }
    port.told_go = false;
    if (!port.got_result) record_without_result(port, status, how);
    count_device(port);
}

// A process that ended before its device came: no device to count. Unless
// asked to stop, what stopped it (the station's copy of the image gone, as a
// cleaner of the temporary folder may take it) would stop every next one
// too: the station stops.
void Station::stop_for_early_end(Port& port, int status, const std::string& how) {
    const bool asked = port.stop_sent || ending();
    port.stop_sent = false;
    if (asked) return;
    stop_reason_ = !port.message.empty() ? port.message
                                         : "the download process for the next device ended before it came (" +
                                               ending_words(status, how) + ")";
    std::error_code error;
    if (!std::filesystem::exists(image_copy_->path(), error) && !error) {
        stop_reason_ = "the station's copy of the image, '" + image_copy_->path() +
                       "', is gone (did something clean the temporary folder?): " + stop_reason_;
    }
    stop_code_ = port.got_result && port.exit_code != 0 ? ExitCode(port.exit_code) : ExitCode::internal_error;
}

// A download whose process ended without reporting its result: said, and
// recorded by the station.
void Station::record_without_result(Port& port, int status, const std::string& how) {
    port.exit_code = status >= 0 ? status : to_int(ExitCode::internal_error);
    port.view.reason = "no result";
    display_->note(port.view.port, "device " + std::to_string(port.view.device) +
                                       ": its process ended without "
                                       "reporting a result (" +
                                       ending_words(status, how) + "); flash it again");
    if (report_ != nullptr) {
        DownloadOutcome outcome = port.place;
        outcome.exit_code = port.exit_code;
        std::string error;
        if (!report_->write(outcome, error)) stop_reason_ = error;
    }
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

}  // namespace comflash::tool
