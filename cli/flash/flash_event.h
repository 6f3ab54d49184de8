// What happens while the tool flashes: one event type for every display and
// for the JSON lines that --json prints and that the child processes of a
// several-port run send to their parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json_line.h"

namespace comflash::tool {

// {"event":"start"}: the library accepted the download.
struct DownloadStarted {
    std::string port;
    std::string device;  // what the library opens for the port
    std::string image;
    uint64_t image_length = 0;
    uint32_t library_estimate_s = 0;
    uint64_t model_ms = 0;
    uint64_t expected_ms = 0;  // what the progress runs against
};

// {"event":"progress"}
struct DownloadProgress {
    std::string port;
    uint64_t elapsed_ms = 0;
    unsigned percent = 0;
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

using FlashEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished, FlashError, ChildOutput,
                                PortEnded, DisplayTick, RunSummary>;

// The library's result on `port`, with its exit code and advice.
DownloadFinished finished_event(const std::string& port, uint32_t result, bool accepted, uint64_t elapsed_ms,
                                const std::string& device);
DownloadFinished interrupted_event(const std::string& port, uint64_t elapsed_ms);

// The event's JSON line form; null for the events that have none (PortEnded,
// DisplayTick).
Json to_json(const FlashEvent& event);
// An event a child process wrote; nullopt for an object that is not one.
std::optional<FlashEvent> flash_event_from_json(const Json& object);

}  // namespace comflash::tool
