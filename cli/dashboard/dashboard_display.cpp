#include "dashboard/dashboard_display.h"

#include <map>
#include <variant>

#include "os/process.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;

class DashboardDisplay final : public StationDisplay {
public:
    // Takes over the wrapped display but only refers to the board, which must outlive it.
    DashboardDisplay(std::unique_ptr<StationDisplay> display, DashboardBoard& board, std::string station,
                     std::string image)
        : display_(std::move(display)), board_(board), station_(std::move(station)), image_(std::move(image)) {}

    void stage_changed(const StationPort& p) override {
        display_->stage_changed(p);
        Port& port = ports_[p.port];
        if (port.flashing && p.stage != Stage::flashing) {
            // The device's count has moved on: it is finished.
            DashboardRecord record;
            record.time = os::utc_time_now();
            record.station = station_;
            record.port = p.port;
            record.device = p.device;
            record.ok = p.last_ok;
            record.failure = p.last_ok ? std::string() : p.reason;
            if (port.elapsed_ms) record.seconds = double(*port.elapsed_ms) / 1000;
            record.image = image_;
            board_.add_record(record);
        }
        port.flashing = p.stage == Stage::flashing;
        if (port.flashing) port.elapsed_ms.reset();
        board_.set_port(p);
        board_.publish(station_event_line(p));
    }
    void progress(const StationPort& p) override {
        display_->progress(p);
        board_.set_port(p);
    }
    void download_line(const std::string& port, const std::string& line) override {
        display_->download_line(port, line);
        if (const std::optional<FlashEvent> event = read_flash_event_line(line)) {
            board_.set_download(port, *event);
            if (const auto* finished = std::get_if<DownloadFinished>(&*event))
                ports_[port].elapsed_ms = finished->elapsed_ms;
        }
        board_.publish(line);
    }
    void note(const std::string& port, const std::string& text) override {
        display_->note(port, text);
        board_.add_notice(os::utc_time_now().substr(11, 8) + " " + port + ": " + text);
    }
    void typing(const std::string& text) override { display_->typing(text); }
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        display_->totals(ports, interrupted, exit_code);
        board_.publish(station_totals_line(ports, interrupted, exit_code));
        board_.set_stopped();
    }

private:
    struct Port {
        bool flashing = false;
        std::optional<uint64_t> elapsed_ms;  // the download's own time, from its result
    };
    std::unique_ptr<StationDisplay> display_;
    DashboardBoard& board_;
    const std::string station_;
    const std::string image_;
    // An entry appears at a port's first use, not flashing and without a time, so the first stage
    // change of a port makes no record.
    std::map<std::string, Port> ports_;
};

}  // namespace

std::unique_ptr<StationDisplay> show_on_dashboard(std::unique_ptr<StationDisplay> display, DashboardBoard& board,
                                                  const std::string& station, const std::string& image) {
    return std::make_unique<DashboardDisplay>(std::move(display), board, station, image);
}

}  // namespace comflash::tool
