// What a person (or a program) sees of a station: on a terminal a table,
// one line per port, redrawn in place; elsewhere a plain line at every
// change; with --json one object per change, the downloads' own events
// passed through as their processes wrote them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace comflash::tool {

// One port of the station as the displays show it.
struct StationPort {
    enum class Stage {
        waiting_device,  // for a device to appear
        waiting_open,    // it is there but cannot be opened yet
        flashing,
        waiting_removal,  // the device is done: for it to be pulled out
        waiting_enter,    // the device is done: for Enter
        stopped,          // the station is ending
    };
    std::string port;
    Stage stage = Stage::waiting_device;
    unsigned device = 0;   // the device being flashed or last flashed on this port, from 1
    unsigned percent = 0;  // while flashing
    unsigned ok = 0;
    unsigned failed = 0;
    bool last_ok = false;
    std::string reason;  // waiting_open: why it cannot be opened; after a failure: a short why
    // While flashing: the failed attempts so far and the latest one's reason.
    unsigned retries = 0;
    std::string retry_reason;
};

class StationDisplay {
public:
    virtual ~StationDisplay() = default;
    // A port moved to another stage.
    virtual void stage_changed(const StationPort& port) = 0;
    // A flashing port's percentage moved.
    virtual void progress(const StationPort& port) = 0;
    // A line that a download's process wrote (a JSON event).
    virtual void download_line(const std::string& port, const std::string& line) = 0;
    // A message for the person at the station: what went wrong and what to do.
    virtual void note(const std::string& port, const std::string& text) = 0;
    // What has been typed so far for --watch=enter (not echoed by the
    // terminal: the table shows it).
    virtual void typing(const std::string& text) = 0;
    // The end: the totals of every port.
    virtual void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) = 0;
};

// The --json lines of a port's change and of the end; the dashboard streams
// the same.
std::string station_event_line(const StationPort& port);
std::string station_totals_line(const std::vector<StationPort>& ports, bool interrupted, int exit_code);

// `enter_mode`: --watch=enter, where the table says what Enter does.
std::unique_ptr<StationDisplay> make_station_display(bool json, const std::vector<std::string>& ports, bool enter_mode);

}  // namespace comflash::tool
