// Downloads: one port in this process, or several ports through one child
// process each (the library runs one download per process). A failure
// before any download throws CommandError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "flash/flash_event.h"
#include "image/image_check.h"
#include "port_argument.h"

namespace comflash::tool {

struct FlashOptions {
    std::vector<std::string> ports;
    std::string image;
    bool json = false;
    bool quiet = false;
    bool verbose = false;                   // every retry and its reason on stderr
    bool child = false;                     // started by a several-port run: one port, JSON lines
    std::string report;                     // --report FILE: one record per device and download
    std::string report_format;              // --report-format: empty for the default, JSON lines
    std::optional<uint64_t> device_number;  // a station's child: the device's count on its port, for its record
    // A station's child started ahead of its device: ready to download, it
    // waits for its parent's "go" on standard input.
    bool wait_go = false;
    std::string watch;  // empty for none, "true" for --watch, "enter" for --watch=enter
};

class DeviceReport;

// One download on `port`, shown as `options` say; returns what it came to,
// as its result event reports it (result, failure, segments programmed,
// failed attempts, elapsed time, exit code, message). A stop by Ctrl-C or a
// termination request cancels the download and waits for the library to
// end it (result "interrupted", exit code 130). With `report`, the
// download's record is written to it before its result shows.
DownloadFinished flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options,
                           DeviceReport* report = nullptr);
// Every port through a child process each; the exit code of the summary.
ExitCode flash_many(const std::vector<PortArgument>& ports, const FlashOptions& options);
// The command line of the child process that flashes `port_text` for a
// several-port or station run; a station gives the device's count on the port
// and starts it ahead of its device (`wait_go`).
std::vector<std::string> child_arguments(const std::string& port_text, const FlashOptions& options,
                                         std::optional<uint64_t> device_number = std::nullopt, bool wait_go = false);

}  // namespace comflash::tool
