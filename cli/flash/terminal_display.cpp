#include "flash/terminal_display.h"

#include <cstdio>

#include "flash/progress.h"

namespace comflash::tool {

namespace {

constexpr unsigned BAR_WIDTH = 30;

void write(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

TerminalDisplay::TerminalDisplay(const std::vector<std::string>& ports)
    : lines_(ports, false), several_(ports.size() > 1), order_(ports) {
    for (const std::string& port : ports) {
        rows_[port];
        width_ = port.size() > width_ ? port.size() : width_;
    }
}

void TerminalDisplay::handle(const FlashEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
}

void TerminalDisplay::on(const DownloadStarted& e) {
    if (several_) {
        Row& row = rows_[e.port];
        row.started = true;
        row.start_time = Clock::now();
        row.expected_ms = e.expected_ms;
        return;
    }
    expected_ms_ = e.expected_ms;
    PlainDisplay::show_start(e);
}

void TerminalDisplay::on(const DownloadProgress& e) {
    // Several ports: each line runs on this process's clock (draw_rows).
    if (several_) return;
    write("\r" + e.port + " " + progress_bar(e.percent, BAR_WIDTH) + " " + std::to_string(e.percent) + "%  " +
          format_seconds(e.elapsed_ms) + " of about " + format_seconds(expected_ms_) + "\x1b[K");
    bar_shown_ = true;
}

void TerminalDisplay::on(const DownloadFinished& e) {
    if (several_) {
        Row& row = rows_[e.port];
        row.finished = true;
        row.result = e.result;
        row.elapsed_ms = e.elapsed_ms;
        return;
    }
    clear_bar();
    PlainDisplay::show_result(e);
}

void TerminalDisplay::on(const FlashError& e) {
    Row& row = rows_[e.port];
    row.finished = true;
    row.result = "error";
}

void TerminalDisplay::on(const PortEnded& e) {
    Row& row = rows_[e.port];
    row.ended = true;
    if (!e.result.empty()) row.result = e.result;
    if (!e.started) row.finished = true;
}

void TerminalDisplay::clear_bar() {
    if (!bar_shown_) return;
    write("\r\x1b[K");
    bar_shown_ = false;
}

void TerminalDisplay::draw_rows() {
    if (!several_) return;
    std::string out;
    if (rows_drawn_) out += "\x1b[" + std::to_string(order_.size()) + "A";
    for (const std::string& port : order_) {
        const Row& row = rows_[port];
        out += "\r" + port + std::string(width_ - port.size(), ' ') + "  ";
        if (row.finished || row.ended) {
            out += row.result.empty() ? std::string("ended") : row.result;
            if (row.finished) out += "  " + format_seconds(row.elapsed_ms);
        } else if (row.started) {
            const uint64_t elapsed = uint64_t(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - row.start_time).count());
            const unsigned percent = progress_percent(elapsed, row.expected_ms);
            out += progress_bar(percent, BAR_WIDTH) + " " + std::to_string(percent) + "%  " + format_seconds(elapsed);
        } else {
            out += "starting";
        }
        out += "\x1b[K\n";
    }
    rows_drawn_ = true;
    write(out);
}

}  // namespace comflash::tool
