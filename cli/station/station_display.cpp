// The station's three displays: plain lines, JSON objects, and the table at
// the foot of the terminal with its notes above; the lines and totals they
// share.
#include "station/station_display.h"

#include <algorithm>
#include <cstdio>

#include "flash/print_line.h"
#include "json_line.h"
#include "os/terminal.h"
#include "printable_text.h"
#include "station/station_table.h"

namespace comflash::tool {

namespace {

using Stage = StationPort::Stage;

std::string device_label(const StationPort& p) { return "#" + std::to_string(p.device); }

std::string done_text(const StationPort& p) {
    // The reason is shown only for a failure, so an old one left in `p` cannot appear beside an
    // OK.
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
    // The size test also keeps the unsigned subtraction from wrapping around for a longer text.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The device total is the sum of ok and failed over the ports; p.device, the running number, plays
// no part in it.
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

// Writes one line for each stage change and note and never goes back over it. Progress and typed
// text are therefore ignored: they would add a line for every small step.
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
            case Stage::waiting_enter:
                // Device number 0 means that no device has been done on this port, so done_text
                // would report a result that does not exist.
                text =
                    p.device == 0 ? "press Enter to flash the first device" : done_text(p) + "; " + next_step(p.stage);
                break;
            // A stopped port gets no line of its own here; it still appears in the totals.
            case Stage::stopped: return;
        }
        print_line(stderr, "comflash: " + pad(p.port) + "  " + text);
    }
    void progress(const StationPort&) override {}
    void download_line(const std::string&, const std::string&) override {}
    void note(const std::string& port, const std::string& text) override {
        print_line(stderr, "comflash: " + pad(port) + "  " + text);
    }
    void typing(const std::string&) override {}
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        write_totals(ports, interrupted, exit_code, width_);
    }

private:
    std::string pad(const std::string& port) const { return padded(port, width_); }
    size_t width_;
};

// Keeps stdout to the event lines and the download lines, which pass through unchanged. Notes are
// plain text and go to stderr, so they do not mix with the JSON.
class JsonStationDisplay final : public StationDisplay {
public:
    void stage_changed(const StationPort& p) override { print_line(stdout, station_event_line(p)); }
    void progress(const StationPort&) override {}
    void download_line(const std::string&, const std::string& line) override { print_line(stdout, line); }
    void note(const std::string& port, const std::string& text) override {
        print_line(stderr, "comflash: " + port + ": " + text);
    }
    void typing(const std::string&) override {}
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        print_line(stdout, station_totals_line(ports, interrupted, exit_code));
    }
};

// What the table shows of a port: its state whole, then details while they fit.
TableRow table_row(const StationPort& p, size_t index) {
    TableRow row;
    // Counts from 1; this is the number that the help line in rows_text offers for picking a port.
    row.number = std::to_string(index + 1);
    row.port = printable(p.port);  // a name can hold any byte: none of them may drive the terminal
    row.counts = totals_line(p);
    const std::string failure = p.last_ok || p.reason.empty() ? std::string() : " (" + p.reason + ")";
    const std::string result = p.last_ok ? "OK " + device_label(p) : "FAILED " + device_label(p);
    switch (p.stage) {
        case Stage::waiting_device:
            row.state = "waiting";
            // Each detail brings its own leading space or comma, so dropping one leaves no stray
            // separator behind.
            row.details = {" for a device"};
            break;
        case Stage::waiting_open:
            row.state = "cannot open";
            row.details = {" (" + p.reason + ")", ", trying again"};
            break;
        case Stage::flashing:
            row.state = "flashing " + std::to_string(p.percent) + " % " + device_label(p);
            if (p.retries > 0) {
                // Two retries with the reason "timeout" read ", 2 retries (timeout)"; without a
                // reason the second detail is empty.
                row.details = {", " + std::to_string(p.retries) + (p.retries == 1 ? " retry" : " retries"),
                               p.retry_reason.empty() ? std::string() : " (" + p.retry_reason + ")"};
            }
            break;
        case Stage::waiting_removal:
        case Stage::waiting_enter:
            // No device has been done yet, so `result` would name a device #0.
            if (p.device == 0) {
                row.state = "press Enter";
                row.details = {" to flash the first device"};
                break;
            }
            row.state = result;
            row.details = {failure, ", " + next_step(p.stage)};
            break;
        case Stage::stopped:
            row.state = "stopped";
            // A port that never had a device shows just "stopped", as there is no result to add.
            if (p.device > 0) row.details = {" after " + result, failure};
            break;
    }
    return row;
}

// One line per port at the bottom of the terminal, redrawn in place; notes
// go above it. With --watch=enter a last line says what Enter does and shows
// what has been typed, since the terminal does not echo it.
class TableDisplay final : public StationDisplay {
public:
    TableDisplay(const std::vector<std::string>& ports, bool enter_mode) : enter_mode_(enter_mode) {
        for (const std::string& port : ports) {
            // Only the name is set; the other members keep their defaults, so every port has a row
            // before its first stage change.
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
    void typing(const std::string& text) override {
        typed_ = text;
        write(rewind() + rows_text());
    }
    void totals(const std::vector<StationPort>& ports, bool interrupted, int exit_code) override {
        enter_mode_ = false;  // no more Enter: the last line goes
        for (const StationPort& p : ports) update(p);
        write("\x1b[J");  // the line typed into, below the table now, is cleared for the totals
        size_t width = 0;
        for (const StationPort& p : ports) width = std::max(width, p.port.size());
        write_totals(ports, interrupted, exit_code, width);
    }

private:
    // Finds the row by port name and then redraws the whole table, because the cursor goes back
    // over all its lines as one block. A name that is not in the table changes no row.
    void update(const StationPort& p) {
        for (StationPort& row : rows_) {
            if (row.port == p.port) row = p;
        }
        std::string out = rewind();  // before rows_text(), which counts the rows it draws
        out += rows_text();
        write(out);
    }

    // The sequence moves the cursor up by drawn_ lines. Before the first draw it must be left out,
    // since terminals take a count of 0 as 1.
    std::string rewind() const { return drawn_ == 0 ? std::string() : "\x1b[" + std::to_string(drawn_) + "A"; }

    std::string rows_text() {
        const size_t columns = os::terminal_width(stderr).value_or(0);
        std::vector<TableRow> rows;
        for (size_t i = 0; i < rows_.size(); ++i) rows.push_back(table_row(rows_[i], i));
        std::vector<std::string> lines = fit_table(rows, columns);
        if (enter_mode_) {
            const std::string help =
                rows_.size() == 1 ? "Enter: next device" : "Enter: every port that waits; a number, Enter: that port";
            const std::string prompt = "> " + typed_;
            const std::string full = prompt + "   (" + help + ")";
            lines.push_back(columns <= 1 || full.size() < columns ? full : prompt);
        }
        std::string out;
        for (const std::string& line : lines) out += "\r" + line + "\x1b[K\n";
        drawn_ = lines.size();
        return out;
    }

    // Takes a whole redraw as one string and flushes once, so the cursor movement and the new
    // lines go out together.
    static void write(const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

    bool enter_mode_;
    std::vector<StationPort> rows_;
    std::string typed_;
    size_t drawn_ = 0;
};

}  // namespace

std::string station_event_line(const StationPort& p) {
    // The stage's number is the index, so these names must follow the order of the Stage
    // enumerators, with one entry for each.
    static const char* const names[] = {"waiting",         "cannot-open",   "flashing",
                                        "waiting-removal", "waiting-enter", "stopped"};
    Json o;
    o["event"] = "station";
    o["port"] = p.port;
    o["state"] = names[int(p.stage)];
    o["device_number"] = p.device;
    o["ok"] = p.ok;
    o["failed"] = p.failed;
    // While flashing or waiting for a device the reason is left out, even if p.reason is still
    // set.
    if (!p.reason.empty() && p.stage != Stage::flashing && p.stage != Stage::waiting_device) {
        o["reason"] = p.reason;
    }
    return to_json_line(o);
}

// The top-level ok and failed are sums over the ports: two ports with 3 and 4 OK give 7.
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

std::unique_ptr<StationDisplay> make_station_display(bool json, const std::vector<std::string>& ports,
                                                     bool enter_mode) {
    // JSON is chosen before the terminal test, so its output does not depend on where stderr goes.
    if (json) return std::make_unique<JsonStationDisplay>();
    // Tests stderr because the table is drawn there; stdout may be redirected without losing it.
    if (os::is_terminal(stderr)) return std::make_unique<TableDisplay>(ports, enter_mode);
    return std::make_unique<LinesDisplay>(ports);
}

}  // namespace comflash::tool
