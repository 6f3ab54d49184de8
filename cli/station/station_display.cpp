#include "station/station_display.h"

#include <cstdio>

#include "flash/print_line.h"
#include "json_line.h"
#include "os/os.h"
#include "os/station_os.h"
#include "printable_text.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;

std::string device_label(const StationPort& p) { return "#" + std::to_string(p.device); }

std::string done_text(const StationPort& p) {
    return p.last_ok ? "OK " + device_label(p) : "FAILED " + device_label(p) + " (" + p.reason + ")";
}

// What the next device needs, after one is done.
std::string next_step(Stage stage) {
    return stage == Stage::waiting_enter ? "press Enter for the next device" : "remove it for the next device";
}

std::string totals_line(const StationPort& p) {
    return std::to_string(p.ok) + " OK, " + std::to_string(p.failed) + " failed";
}

// `text` padded to `width`; a longer one (the station's own notes, labelled
// "station") as it is.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

void write_totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code, size_t width) {
    unsigned ok = 0, failed = 0;
    for (const StationPort& p : ports) {
        print_line(stdout, padded(p.port, width) + "  " + totals_line(p));
        ok += p.ok;
        failed += p.failed;
    }
    print_line(stdout, "station: " + std::to_string(ok + failed) + " device(s), " + std::to_string(ok) + " OK, " +
                           std::to_string(failed) + " failed" + (interrupted ? ", interrupted" : "") + " (exit code " +
                           std::to_string(exit_code) + ")");
}

size_t widest(const std::vector<std::string>& ports) {
    size_t width = 0;
    for (const std::string& port : ports) width = port.size() > width ? port.size() : width;
    return width;
}

class LinesDisplay final : public StationDisplay {
public:
    explicit LinesDisplay(const std::vector<std::string>& ports) : width_(widest(ports)) {}

    void stage_changed(const StationPort& p) override {
        std::string text;
        switch (p.stage) {
            case Stage::waiting_device: text = "waiting for a device"; break;
            case Stage::waiting_open:
                text = "a device is there but cannot be opened: " + p.reason + "; trying again";
                break;
            case Stage::flashing: text = "device " + device_label(p) + " flashing"; break;
            case Stage::waiting_removal:
            case Stage::waiting_enter: text = done_text(p) + "; " + next_step(p.stage); break;
            case Stage::stopped: return;
        }
        print_line(stderr, "comflash: " + pad(p.port) + "  " + text);
    }
    void progress(const StationPort&) override {}
    void download_line(const std::string&, const std::string&) override {}
    void note(const std::string& port, const std::string& text) override {
        print_line(stderr, "comflash: " + pad(port) + "  " + text);
    }
    void input_line() override {}
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        write_totals(ports, interrupted, exit_code, width_);
    }

private:
    std::string pad(const std::string& port) const { return padded(port, width_); }
    size_t width_;
};

class JsonStationDisplay final : public StationDisplay {
public:
    void stage_changed(const StationPort& p) override { print_line(stdout, station_event_line(p)); }
    void progress(const StationPort&) override {}
    void download_line(const std::string&, const std::string& line) override { print_line(stdout, line); }
    void note(const std::string& port, const std::string& text) override {
        print_line(stderr, "comflash: " + port + ": " + text);
    }
    void input_line() override {}
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        print_line(stdout, station_totals_line(ports, interrupted, exit_code));
    }
};

// One line per port at the bottom of the terminal, redrawn in place; notes
// go above it.
class TableDisplay final : public StationDisplay {
public:
    explicit TableDisplay(const std::vector<std::string>& ports) : width_(widest(ports)) {
        for (const std::string& port : ports) {
            StationPort p;
            p.port = port;
            rows_.push_back(p);
        }
    }

    void stage_changed(const StationPort& p) override { update(p); }
    void progress(const StationPort& p) override { update(p); }
    void download_line(const std::string&, const std::string&) override {}
    void note(const std::string& port, const std::string& text) override {
        std::string out = rewind();
        out += "\r" + printable(port + ": " + text) + "\x1b[K\n";
        drawn_ = 0;
        out += rows_text();
        write(out);
    }
    void input_line() override { echoed_ += 1; }
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        for (const StationPort& p : ports) update(p);
        write_totals(ports, interrupted, exit_code, width_);
    }

private:
    void update(const StationPort& p) {
        for (StationPort& row : rows_) {
            if (row.port == p.port) row = p;
        }
        std::string out = rewind();  // before rows_text(), which counts the rows it draws
        out += rows_text();
        write(out);
    }

    std::string rewind() {
        const size_t up = drawn_ + echoed_;
        echoed_ = 0;
        return up == 0 ? std::string() : "\x1b[" + std::to_string(up) + "A";
    }

    std::string rows_text() {
        const size_t columns = os::terminal_columns(stderr);
        std::string out;
        for (const StationPort& p : rows_) {
            std::string state;
            switch (p.stage) {
                case Stage::waiting_device: state = "waiting"; break;
                case Stage::waiting_open: state = "waiting (cannot open: " + p.reason + ")"; break;
                case Stage::flashing: state = "flashing " + std::to_string(p.percent) + " % " + device_label(p); break;
                case Stage::waiting_removal:
                case Stage::waiting_enter: state = done_text(p) + ", " + next_step(p.stage); break;
                case Stage::stopped: state = p.device == 0 ? "stopped" : "stopped after " + done_text(p); break;
            }
            std::string line = printable(padded(p.port, width_) + "  " + totals_line(p) + "  " + state);
            // Never wider than the terminal: a wrapped line would break the redraw.
            if (columns > 1 && line.size() >= columns) line.resize(columns - 1);
            out += "\r" + line + "\x1b[K\n";
        }
        drawn_ = rows_.size();
        return out;
    }

    static void write(const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

    size_t width_;
    std::vector<StationPort> rows_;
    size_t drawn_ = 0;
    size_t echoed_ = 0;
};

}  // namespace

std::string station_event_line(const StationPort& p) {
    static const char* const names[] = {"waiting",         "cannot-open",   "flashing",
                                        "waiting-removal", "waiting-enter", "stopped"};
    Json o;
    o["event"] = "station";
    o["port"] = p.port;
    o["state"] = names[int(p.stage)];
    o["device"] = p.device;
    o["ok"] = p.ok;
    o["failed"] = p.failed;
    if (!p.reason.empty() && p.stage != Stage::flashing && p.stage != Stage::waiting_device) {
        o["reason"] = p.reason;
    }
    return to_json_line(o);
}

std::string station_totals_line(const std::vector<StationPort>& ports, bool interrupted, int exit_code) {
    Json o;
    o["event"] = "totals";
    Json list = Json::array();
    unsigned ok = 0, failed = 0;
    for (const StationPort& p : ports) {
        list.push_back(Json{{"port", p.port}, {"ok", p.ok}, {"failed", p.failed}});
        ok += p.ok;
        failed += p.failed;
    }
    o["ports"] = list;
    o["ok"] = ok;
    o["failed"] = failed;
    o["interrupted"] = interrupted;
    o["exit_code"] = exit_code;
    return to_json_line(o);
}

std::unique_ptr<StationDisplay> make_station_display(bool json, const std::vector<std::string>& ports) {
    if (json) return std::make_unique<JsonStationDisplay>();
    if (os::is_terminal(stderr)) return std::make_unique<TableDisplay>(ports);
    return std::make_unique<LinesDisplay>(ports);
}

}  // namespace comflash::tool
