// What the dashboard shows, kept apart from the station that feeds it: the
// ports' states, the finished devices, and the stream of events that --json
// prints. The station's thread writes here under a lock and goes on; the
// server's thread reads a copy when a browser asks. Nothing here waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flash/flash_event.h"
#include "json_line.h"
#include "station/station_display.h"

namespace comflash::tool {

// One finished device, as a record or a station's own count gives it.
struct DashboardRecord {
    std::string time;  // UTC, ISO 8601
    std::string station;
    std::string port;
    std::optional<unsigned> device;  // the port's count, when known
    bool ok = false;
    bool interrupted = false;  // a download that began and never ended
    std::string failure;       // why it failed; empty when it did not
    std::optional<double> seconds;
    std::string image;
};

// Seconds to the millisecond, or null when not known; a yield in percent to
// a tenth, or null with no devices. The page and `comflash report` alike.
Json rounded_seconds(const std::optional<double>& seconds);
Json yield_percent(unsigned ok, unsigned devices);

class DashboardBoard {
public:
    struct About {
        bool live = true;  // a running station; false for finished reports
        std::string station;
        std::string image;
        std::string image_sha256;
        std::vector<std::string> files;  // the reports shown, when not live
    };
    explicit DashboardBoard(About about);

    // A running station: a port's state changed.
    void set_port(const StationPort& port);
    // A download's own event (progress, retry, result) on `port`.
    void set_download(const std::string& port, const FlashEvent& event);
    void add_record(const DashboardRecord& record);
    // What the page should show beside the figures: the station's messages,
    // a report's skipped lines. The last 20 are kept.
    void add_notice(const std::string& text);
    // The station has ended: nothing more will change.
    void set_stopped();

    // One event of the stream, as --json prints it; the listener is called
    // after it is kept, outside the lock.
    void publish(const std::string& line);
    void set_listener(std::function<void()> listener);
    // The events from `sequence` on, from the oldest still kept when older
    // ones were dropped: `sequence` becomes the first one's number, and the
    // return value's size past it is where the next call starts.
    std::vector<std::string> events_from(uint64_t& sequence) const;
    uint64_t next_sequence() const;
    bool stopped() const;

    // The /status object.
    std::string status_json() const;

private:
    struct Port {
        StationPort view;
        std::optional<uint32_t> segment;
        uint32_t retries = 0;
        std::string last_failure;
        uint64_t elapsed_ms = 0;
    };
    struct Bucket {
        unsigned ok = 0;
        unsigned failed = 0;
    };

    const About about_;
    const std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::vector<Port> ports_;
    std::deque<DashboardRecord> recent_;  // the newest last
    std::deque<DashboardRecord> timed_;   // for the seconds chart
    std::map<std::string, Bucket> per_ten_minutes_;  // all of them; /status sends the latest
    std::vector<std::string> notices_;
    unsigned ok_ = 0;
    unsigned failed_ = 0;
    unsigned interrupted_ = 0;
    std::string first_time_;
    std::string last_time_;
    bool stopped_ = false;
    std::deque<std::string> events_;
    uint64_t first_sequence_ = 0;  // of events_.front()
    std::function<void()> listener_;
};

// "2026-12-25T11:27:03.120Z" -> "2026-12-25T11:20"
std::string ten_minutes_of(const std::string& time);

}  // namespace comflash::tool
