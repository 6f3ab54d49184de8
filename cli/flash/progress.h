// Progress of a running download, from the library's status record
// (get_download_status) read every few tens of milliseconds: the attempts
// that failed, how far the bar may go, the rate the line has shown and the
// time still to come.
#pragma once

#include <comflash.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

constexpr unsigned PROGRESS_CAP = 99;

// One attempt that failed.
struct FailedAttempt {
    uint32_t segment = 0;          // table entry
    uint32_t attempt = 0;          // 1 to 10, at that segment
    uint32_t failed_attempts = 0;  // in the download, this one included
    // DOWNLOAD_FAILURE_*; nullopt when several attempts failed between two
    // readings and this was not the latest, whose reason alone is known.
    std::optional<uint32_t> reason;
};

// What a download came to, for its result and its message.
struct DownloadSummary {
    DownloadStatus status{};  // the latest reading
    // Failed attempts by DOWNLOAD_FAILURE_* (index 0: reason not known, or
    // one the tool does not know).
    std::array<uint32_t, DOWNLOAD_FAILURE_COUNT> failures{};
    // Whether the device sent anything: an acknowledgement, or a reply that
    // was refused or malformed.
    bool device_answered = false;
};

class ProgressTracker {
public:
    // `segment_lengths` by table entry.
    explicit ProgressTracker(const std::array<uint32_t, 3>& segment_lengths);

    // A reading `now_ms` after the start; returns the attempts that failed
    // since the previous one, oldest first.
    std::vector<FailedAttempt> update(const DownloadStatus& status, uint64_t now_ms);

    const DownloadStatus& status() const { return summary_.status; }
    const DownloadSummary& summary() const { return summary_; }

    // The bytes the bar shows at the latest reading: those acknowledged,
    // moved on by elapsed time while a block is on the line, never past the
    // end of that block.
    uint64_t shown_bytes() const;
    // 0 to 99 of the shown bytes (of the programmed segments when the
    // segments are all empty): 100 only comes with the completion.
    unsigned percent() const;
    // The time still to come at the rate measured on the line, plus the
    // pauses still to come; nullopt until a rate has been measured.
    std::optional<uint64_t> eta_ms() const;
    // Measured payload bytes per millisecond, or nullopt.
    std::optional<double> rate_bytes_per_ms() const;

private:
    bool sending() const;
    bool pausing() const;
    bool attempt_failed() const;
    uint64_t segment_base(uint32_t entry) const;
    uint32_t length_of(uint32_t entry) const;

    std::array<uint32_t, 3> lengths_;
    DownloadSummary summary_;
    bool have_reading_ = false;
    uint64_t now_ms_ = 0;
    uint32_t failures_before_segment_ = 0;   // failed attempts before the current segment began
    uint64_t bytes_changed_ms_ = 0;          // when bytes_done last changed
    std::optional<uint64_t> pause_seen_ms_;  // first reading of the pause under way
    uint64_t sending_ms_ = 0;                // time spent sending, for the rate
    uint64_t sending_bytes_ = 0;             // bytes acknowledged in that time
};

// "[#########-----------]" with `width` cells between the brackets.
std::string progress_bar(unsigned percent, unsigned width);

}  // namespace comflash::tool
