// The station's main thread, in three phases run over and over by
// run_station: wait for something to happen (a port, a download's line, a
// key, a stop), handle it (flash the devices that are ready and follow their
// downloads), and record each device as its download's process ends.
// station_run.cpp holds the loop and what is said to the person at the
// station; station_downloads.cpp the download processes.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "flash/flash_options.h"
#include "image/loaded_image.h"
#include "os/files.h"
#include "os/interrupt_latch.h"
#include "os/terminal.h"
#include "port_argument.h"
#include "ports/ports.h"
#include "report/device_report.h"
#include "station/child_fleet.h"
#include "station/presence.h"
#include "station/station_display.h"
#include "station/station_watchers.h"
#include "station/typed_lines.h"

namespace comflash::tool {

class DashboardBoard;

// What the wait phase hands the others: everything that came in since the
// previous wait.
struct StationEvents {
    std::deque<ChildFleet::Line> lines;  // from the downloads' processes
    std::string keys;                    // for --watch=enter
    std::vector<Presence> presence;
    bool input_ended = false;  // standard input has just been seen to end
};

// One port of the station; its download process is in the fleet's slot of
// the same number.
struct StationPortRun {
    StationPort view;
    size_t slot = 0;
    std::string text;    // as given to --port
    std::string device;  // what the library opens
    bool told_go = false;    // its process was told its device is there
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

class Station {
public:
    using Clock = std::chrono::steady_clock;

    Station(const std::vector<PortArgument>& arguments, const std::vector<std::string>& devices,
            const FlashOptions& options, const LoadedImage& image, DeviceReport* report, DashboardBoard* dashboard);

    // Wait phase: until a port, a download or the user has something to say;
    // false once the station has stopped and no download runs.
    bool wait(StationEvents& events);
    // Flash phase: the downloads' lines, Enter, and the devices ready to flash.
    void handle(const StationEvents& events);
    // The totals; the exit code.
    ExitCode finish();

private:
    using Port = StationPortRun;
    using Stage = StationPort::Stage;

    bool ending() const { return interrupted_ || !stop_reason_.empty(); }
    std::chrono::milliseconds wait_timeout(const StationInbox& box) const;
    void take_events(StationInbox& box, StationEvents& events);
    void stop_waiting_children();
    void stop_downloads();
    void abandon_downloads(bool asked_again);
    void look_at_image();
    void hint_at_missing_ports(const StationEvents& events);
    void set_stage(Port& port, Stage stage);
    void follow(Port& port, const std::string& text);
    void take_enter(const std::string& text);
    void start_ready_ports(const StationEvents& events);
    bool ready_to_start(Port& port, const Presence& presence, Clock::time_point now);
    void prestart(const std::vector<size_t>& idle);
    void prestart_idle();
    void go(Port& port, const Presence& presence);
    void record_device(Port& port);
    void stop_for_early_end(Port& port, int status, const std::string& how);
    void record_without_result(Port& port, int status, const std::string& how);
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
    ChildFleet fleet_;
    std::unique_ptr<os::QuietKeyboard> keyboard_;  // --watch=enter on a terminal: keys not echoed
    std::unique_ptr<StationDisplay> display_;
    TypedLines typed_;
    const Clock::time_point started_at_ = Clock::now();
    bool interrupted_ = false;
    bool input_end_told_ = false;
    std::string stop_reason_;  // a record that could not be written stops the station
    ExitCode stop_code_ = ExitCode::file_error;
};

}  // namespace comflash::tool
