// What `flash` was asked to do, as the one-port, several-port and station
// runs and the displays read it, and the command line that hands it on to a
// child process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

struct FlashOptions {
    std::vector<std::string> ports;
    std::string image;
    // A station's child: the file its image's bytes are read from, the
    // station's copy of the image as it loaded it; `image` still names it.
    std::string image_copy;
    bool json = false;
    bool quiet = false;
    bool verbose = false;                   // every retry and its reason on stderr
    bool child = false;                     // started by a several-port run: one port, JSON lines
    std::string report;                     // --report FILE: one record per device and download
    std::string report_format;              // a name from report/report_format.h; the flash command sets the default
    bool report_format_given = false;       // --report-format was on the command line
    std::optional<uint64_t> device_number;  // a station's child: the device's count on its port, for its record
    std::string download_id;                // a station's child: the id its records carry, so the station's own matches
    // A station's child started ahead of its device: ready to download, it
    // waits for its parent's "go" on standard input.
    bool wait_go = false;
    // A several-port run's child whose parent looked for other programs on
    // the port just before starting it and found none: it does not look again.
    bool no_other_openers = false;
    std::string watch;      // empty for none, "true" for --watch, "enter" for --watch=enter
    std::string dashboard;  // --dashboard [ADDR:]PORT: a station's page in the browser
};

// The command line of the child process that flashes `port_text` for a
// several-port or station run; a station gives the device's count on the port
// and starts it ahead of its device (`wait_go`); a several-port run says when
// it found no other program on the port (`no_other_openers`) and hands down
// the id of its download's records (`download_id`).
std::vector<std::string> child_arguments(const std::string& port_text, const FlashOptions& options,
                                         std::optional<uint64_t> device_number = std::nullopt, bool wait_go = false,
                                         bool no_other_openers = false, const std::string& download_id = "");

}  // namespace comflash::tool
