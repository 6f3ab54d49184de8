#include "dashboard_board.h"

#include <algorithm>
#include <cmath>

#include "flash/failure_reasons.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;

constexpr size_t kept_events = 2000;  // a page that reconnects picks up from these
constexpr size_t recent_records = 20;
// What the page draws, and so all /status sends: a year of records would
// otherwise be megabytes on every change.
constexpr size_t chart_buckets = 36;   // six hours of 10-minute bars
constexpr size_t timed_records = 100;  // the latest devices' seconds
constexpr size_t recent_notices = 20;

// The five states a tile shows. A finished device stays on its tile, OK or
// FAILED, until the next one starts: the operator sees how the last one went.
const char* tile_state(const StationPort& p) {
    switch (p.stage) {
        case Stage::flashing: return "flashing";
        case Stage::stopped: return "stopped";
        // Device 0 means that none has started on this port yet. Any other number outside flashing
        // and stopped shows the last result: device 3 with last_ok false reads "failed", even
        // while the port waits for the next one.
        default: return p.device == 0 ? "waiting" : p.last_ok ? "ok" : "failed";
    }
}

// The enum's value is the index, so the names must stand in the order in which Stage declares its
// values, and a new stage needs its name at the same place.
const char* stage_name(Stage stage) {
    static const char* const names[] = {"waiting",         "cannot-open",   "flashing",
                                        "waiting-removal", "waiting-enter", "stopped"};
    return names[int(stage)];
}

// The switch has no default, so a compiler that checks enum switches can point out a stage without
// a text. The empty string at the end serves values outside the enum.
std::string detail(const StationPort& p) {
    switch (p.stage) {
        case Stage::waiting_device: return p.device == 0 ? "waiting for a device" : "waiting for the next device";
        case Stage::waiting_open: return "a device is there but cannot be opened: " + p.reason + "; trying again";
        case Stage::flashing: return "flashing device #" + std::to_string(p.device);
        case Stage::waiting_removal: return "remove it for the next device";
        case Stage::waiting_enter: return "press Enter for the next device";
        case Stage::stopped: return "the station has stopped";
    }
    return {};
}

// What the page says for each failure a tile or a record names: the reasons
// of a failed attempt, from their table, and what else the station records
// (why a port would not open, PortOpenFailure::kind; a download that ended
// without a result).
Json failure_words() {
    Json words = Json::object();
    for (const FailureReason& reason : failure_reasons()) words[reason.name] = reason.page;
    words["no result"] = "its download ended without a result";
    words["no-such-port"] = "there is no such port";
    words["held-by-another-program"] = "another program holds the port";
    words["no-permission"] = "no permission to open the port";
    words["not-a-serial-port"] = "it is not a serial port";
    return words;
}

// Interrupted is tested before ok, because an interrupted record also has ok false and would
// otherwise read "failed".
Json record_json(const DashboardRecord& r) {
    return Json{{"time", r.time},
                {"station", r.station},
                {"port", r.port},
                {"device", or_null(r.device)},
                {"result", r.interrupted ? "interrupted"
                           : r.ok        ? "ok"
                                         : "failed"},
                {"failure", or_null(r.failure)},
                {"seconds", rounded_seconds(r.seconds)},
                {"image", r.image}};
}

}  // namespace

// 12.34567 becomes 12345.67, rounds to 12346 and comes back as 12.346.
Json rounded_seconds(const std::optional<double>& seconds) {
    return seconds ? Json(std::round(*seconds * 1000) / 1000) : Json(nullptr);
}

// 1000.0 keeps the division in floating point: 2 of 3 gives 666.67, rounds to 667 and yields 66.7.
// No devices gives null, which also avoids dividing by zero.
Json yield_percent(unsigned ok, unsigned devices) {
    return devices == 0 ? Json(nullptr) : Json(std::round(ok * 1000.0 / devices) / 10);
}

// A time of fewer than 15 characters comes back unchanged and so gets a bucket of its own;
// "2026-12-25" stays as it is.
std::string ten_minutes_of(const std::string& time) {
    // "YYYY-MM-DDTHH:M" and a 0 for the minute's last digit.
    return time.size() < 15 ? time : time.substr(0, 15) + "0";
}

// The steady clock keeps the uptime right when the system time is set while the station runs.
DashboardBoard::DashboardBoard(About about) : about_(std::move(about)), started_(std::chrono::steady_clock::now()) {}

void DashboardBoard::set_port(const StationPort& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Port& p) { return p.view.port == view.port; });
    // Inserting may move the whole vector, so the iterator it returns has to replace the old one.
    // Ports are never removed and keep the order in which they were first seen.
    if (it == ports_.end()) it = ports_.insert(ports_.end(), Port{});
    // Must run before the view is overwritten, as it compares old with new. It fires when flashing
    // begins or the device number changes during flashing; at other times the figures stay, so a
    // finished device still shows its retries.
    if (view.stage == Stage::flashing && (it->view.stage != Stage::flashing || it->view.device != view.device)) {
        it->segment.reset();  // a new device: its own figures
        it->retries = 0;
        it->last_failure.clear();
        it->elapsed_ms = 0;
    }
    it->view = view;
}

void DashboardBoard::set_download(const std::string& port, const FlashEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Port& p) { return p.view.port == port; });
    if (it == ports_.end()) return;
    if (const auto* progress = std::get_if<DownloadProgress>(&event)) {
        if (const auto segment = progress->segment()) it->segment = *segment;
        it->retries = progress->failed_attempts;
        if (!progress->last_failure.empty()) it->last_failure = progress->last_failure;
        it->elapsed_ms = progress->elapsed_ms;
    } else if (const auto* retry = std::get_if<DownloadRetry>(&event)) {
        it->retries = retry->failed_attempts;
        it->last_failure = retry->reason;
    } else if (const auto* finished = std::get_if<DownloadFinished>(&event)) {
        it->retries = finished->failed_attempts;
        if (!finished->failure.empty()) it->last_failure = finished->failure;
        it->elapsed_ms = finished->elapsed_ms;
    }
}

// With 8 OK, 1 failed and 1 interrupted, the totals say 10 devices and 80 percent, while the
// ten-minute buckets hold 9: an interrupted download has no finish to place in time.
void DashboardBoard::add_record(const DashboardRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    recent_.push_back(record);
    if (recent_.size() > recent_records) recent_.pop_front();
    if (record.interrupted) {
        ++interrupted_;
    } else {
        (record.ok ? ok_ : failed_) += 1;
        Bucket& bucket = per_ten_minutes_[ten_minutes_of(record.time)];
        (record.ok ? bucket.ok : bucket.failed) += 1;
    }
    // Only a finished device with a known duration goes on the seconds chart.
    if (record.seconds && !record.interrupted) {
        timed_.push_back(record);
        if (timed_.size() > timed_records) timed_.pop_front();
    }
    // ISO 8601 times in UTC and one format sort as text the way they sort in time. Both ends are
    // compared because records from several files need not arrive in order.
    if (first_time_.empty() || record.time < first_time_) first_time_ = record.time;
    if (record.time > last_time_) last_time_ = record.time;
}

void DashboardBoard::add_notice(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(text);
    if (notices_.size() > recent_notices) notices_.erase(notices_.begin());
}

void DashboardBoard::set_stopped() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Copied under the lock and called after it: a listener that asked the board for something
        // while the mutex was held would block forever.
        listener = listener_;
    }
    if (listener) listener();
}

bool DashboardBoard::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void DashboardBoard::publish(const std::string& line) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(line);
        if (events_.size() > kept_events) {
            events_.pop_front();
            ++first_sequence_;
        }
        listener = listener_;
    }
    if (listener) listener();
}

void DashboardBoard::set_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<std::string> DashboardBoard::events_from(uint64_t& sequence) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With first_sequence_ 500 and 2000 lines kept, valid starts are 500 to 2500. Asking for 100
    // begins at 500; asking for 9000 gives 2500 and an empty list. Without both limits the
    // iterator below could point outside the deque.
    if (sequence < first_sequence_) sequence = first_sequence_;
    if (sequence > first_sequence_ + events_.size()) sequence = first_sequence_ + events_.size();
    return std::vector<std::string>(events_.begin() + std::ptrdiff_t(sequence - first_sequence_), events_.end());
}

uint64_t DashboardBoard::next_sequence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_sequence_ + events_.size();
}

std::string DashboardBoard::status_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json o;
    o["live"] = about_.live;
    o["stopped"] = stopped_;
    o["station"] = about_.station;
    o["image"] = about_.image;
    o["image_sha256"] = about_.image_sha256;
    o["files"] = about_.files;
    o["uptime_s"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    Json ports = Json::array();
    for (size_t index = 0; index < ports_.size(); ++index) {
        const Port& p = ports_[index];
        const bool flashing = p.view.stage == Stage::flashing;
        const bool failed = std::string(tile_state(p.view)) == "failed";
        ports.push_back(Json{{"index", index},  // names may differ only in bytes that do not show
                             {"port", p.view.port},
                             {"state", tile_state(p.view)},
                             {"stage", stage_name(p.view.stage)},
                             {"detail", detail(p.view)},
                             {"device", p.view.device},
                             {"percent", flashing ? Json(p.view.percent) : Json(nullptr)},
                             {"segment", flashing ? or_null(p.segment) : Json(nullptr)},
                             {"retries", p.retries},
                             {"last_failure", or_null(p.last_failure)},
                             {"failure", failed ? Json(p.view.reason) : Json(nullptr)},
                             {"ok", p.view.ok},
                             {"failed", p.view.failed},
                             {"yield_percent", yield_percent(p.view.ok, p.view.ok + p.view.failed)}});
    }
    o["ports"] = ports;
    o["totals"] = Json{{"devices", ok_ + failed_ + interrupted_},
                       {"ok", ok_},
                       {"failed", failed_},
                       {"interrupted", interrupted_},
                       {"yield_percent", yield_percent(ok_, ok_ + failed_ + interrupted_)},
                       {"first", or_null(first_time_)},
                       {"last", or_null(last_time_)}};
    Json buckets = Json::array();
    auto shown = per_ten_minutes_.begin();
    std::advance(shown, std::ptrdiff_t(per_ten_minutes_.size() - std::min(per_ten_minutes_.size(), chart_buckets)));
    for (; shown != per_ten_minutes_.end(); ++shown) {
        const auto& [start, bucket] = *shown;
        buckets.push_back(Json{{"start", start}, {"ok", bucket.ok}, {"failed", bucket.failed}});
    }
    Json timed = Json::array();
    for (const DashboardRecord& r : timed_) {
        timed.push_back(Json{{"time", r.time}, {"seconds", rounded_seconds(r.seconds)}, {"ok", r.ok}});
    }
    o["per_ten_minutes"] = buckets;
    o["seconds_per_device"] = timed;
    Json records = Json::array();
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) records.push_back(record_json(*it));
    o["records"] = records;
    o["notices"] = notices_;
    o["failure_words"] = failure_words();
    return to_json_line(o);
}

}  // namespace comflash::tool
