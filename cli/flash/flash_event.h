// What happens while the tool flashes: one event type for every display and
// for the JSON lines that --json prints and that the child processes of a
// several-port run send to their parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flash/progress.h"
#include "json_line.h"
#include "ports/ports.h"

namespace comflash::tool {

// A text that an event's JSON line gives as null when it is empty: a name
// that is not there, where "" would read as one.
struct TextOrNull : std::string {
    using std::string::string;
    TextOrNull(std::string text) : std::string(std::move(text)) {}
};

// {"event":"start"}: the library accepted the download.
struct DownloadStarted {
    std::string port;
    std::string device;  // the device the port leads to, links followed
    std::string image;
    uint64_t image_length = 0;
    uint32_t library_estimate_s = 0;
    uint64_t model_ms = 0;
    uint64_t expected_ms = 0;  // what the progress runs against
    TextOrNull warning;        // other programs have the port open (shared_port_warning); empty for none
};

// {"event":"progress"}: the library's status figures, and what the bar
// shows of them.
struct DownloadProgress {
    std::string port;
    uint64_t elapsed_ms = 0;
    unsigned percent = 0;  // 0 to 99: what the bar shows
    // The table entry being sent; none before the first attempt. JSON gives
    // it as "entry" and its place in the send order, 1 to 3, as "segment".
    std::optional<uint32_t> entry;
    uint32_t segments_programmed = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    uint32_t attempt = 0;
    uint32_t failed_attempts = 0;
    TextOrNull last_failure;         // failure_name() of the latest failed attempt; empty for none
    std::optional<uint64_t> eta_ms;  // none until the line's rate is measured

    std::optional<uint32_t> segment() const;  // 1 to 3; none before the first attempt
};

// {"event":"retry"}: an attempt at a segment failed and the segment is sent
// again from its start. The tenth failed attempt is no retry: the result
// tells of it.
struct DownloadRetry {
    std::string port;
    uint32_t entry = 0;    // table entry; JSON also gives "segment", 1 to 3 in the send order
    uint32_t attempt = 0;  // the attempt that failed, 1 to 9
    uint32_t failed_attempts = 0;
    std::string reason;  // failure_name(), or "unknown" when another failure followed before it was read

    std::optional<uint32_t> segment() const;  // 1 to 3; none for an entry outside the table
};

// {"event":"result"}: the library's result (the download refused or
// completed), or "interrupted" with no code.
struct DownloadFinished {
    std::string port;
    std::string result;
    std::optional<uint32_t> code;
    bool accepted = false;
    int exit_code = 0;
    uint64_t elapsed_ms = 0;
    // failure_name() of the last failed attempt of a failed download; for a
    // port that would not open, why (PortOpenFailure::kind); empty otherwise.
    TextOrNull failure;
    uint32_t segments_programmed = 0;
    uint32_t failed_attempts = 0;
    std::string message;  // what went wrong and what to do; empty on success
};

// {"event":"error"}: the tool stopped before the library was asked.
struct FlashError {
    std::string port;
    int exit_code = 0;
    std::string message;
};

// {"event":"output"}: a line from a child process that is not an event.
struct ChildOutput {
    std::string port;
    std::string text;
};

// Several ports: a child's output ended, or the parent settled its result
// itself ("not started", "no result"; empty when the child reported one).
struct PortEnded {
    std::string port;
    std::string result;
    bool started = true;  // false: its process never ran
};

// Several ports: time to redraw what shows elapsed time.
struct DisplayTick {};

// {"event":"summary"}: the end of a several-port run.
struct RunSummary {
    struct Port {
        std::string port;
        std::string result;
        uint64_t elapsed_ms = 0;
        int exit_code = 0;
        std::string message;
    };
    std::vector<Port> ports;
    bool interrupted = false;
    int exit_code = 0;

    size_t succeeded() const;
};

using FlashEvent = std::variant<DownloadStarted, DownloadProgress, DownloadRetry, DownloadFinished, FlashError,
                                ChildOutput, PortEnded, DisplayTick, RunSummary>;

// A refusal of start_download on `port`, with its exit code and advice.
// `device` is what the port number maps to (may be empty).
DownloadFinished refused_event(const std::string& port, uint32_t result, uint64_t elapsed_ms,
                               const std::string& device);
// The completion of an accepted download, with what it came to.
// `other_openers`: the programs that had the port open too.
DownloadFinished completed_event(const std::string& port, uint32_t result, uint64_t elapsed_ms,
                                 const std::string& device, const DownloadSummary& summary,
                                 const std::vector<PortOpener>& other_openers = {});
// A download stopped by Ctrl-C or a termination request; `ended` tells
// whether the library ended it in time, closing the port.
DownloadFinished interrupted_event(const std::string& port, uint64_t elapsed_ms, const std::string& device,
                                   const DownloadSummary& summary, bool ended);

// Each event's JSON object, from the one list of its fields (flash_event.cpp).
// Reading is lenient, as a child's line is read and never trusted: a field
// that is missing or of another type leaves what the event held.
void to_json(Json& json, const DownloadStarted& event);
void to_json(Json& json, const DownloadProgress& event);
void to_json(Json& json, const DownloadRetry& event);
void to_json(Json& json, const DownloadFinished& event);
void to_json(Json& json, const FlashError& event);
void to_json(Json& json, const ChildOutput& event);
void to_json(Json& json, const RunSummary& event);
void from_json(const Json& json, DownloadStarted& event);
void from_json(const Json& json, DownloadProgress& event);
void from_json(const Json& json, DownloadRetry& event);
void from_json(const Json& json, DownloadFinished& event);
void from_json(const Json& json, FlashError& event);

// The event's JSON line form; null for the events that have none (PortEnded,
// DisplayTick).
Json to_json(const FlashEvent& event);
// An event a child process wrote (start, progress, retry, result, error);
// nullopt for an object that is not one.
std::optional<FlashEvent> flash_event_from_json(const Json& object);
// The same from the line itself; nullopt too for a line that is no flat
// JSON object.
std::optional<FlashEvent> read_flash_event_line(std::string_view line);

}  // namespace comflash::tool
