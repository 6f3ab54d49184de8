// The terminal display: one port's bar redrawn in place, its last frame kept
// with the result; several ports' lines redrawn together. Each line is built
// from fields that fit_line drops by importance.
#include "flash/terminal_display.h"

#include <comflash.h>

#include <cstdio>

#include "flash/failure_reasons.h"
#include "flash/print_line.h"
#include "flash/progress.h"
#include "os/terminal.h"
#include "printable_text.h"
#include "text_format.h"

namespace comflash::tool {

namespace {

void write(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// The columns a line may take: one fewer than the terminal has, so that the
// cursor never reaches the last column and wraps.
size_t line_width() {
    // An unknown width counts as 80 columns, which gives 79. The guard keeps a reported width of 0
    // from wrapping round to a huge unsigned value; the result is at least 1.
    const unsigned columns = os::terminal_width(stderr).value_or(80);
    return columns > 1 ? columns - 1 : 1;
}

// "retries 2, last: no reply"
std::string retries_field(const DownloadProgress& p) {
    std::string text = "retries " + std::to_string(p.failed_attempts);
    if (p.failed_attempts == 0) return text;
    const std::string last = failure_bar_words(failure_from_name(p.last_failure));
    return last.empty() ? text : text + ", last: " + last;
}

}  // namespace

// order_ keeps the ports as given, since the map would sort them by name. The label width is that
// of the longest name: COM3 and COM12 give 5.
TerminalDisplay::TerminalDisplay(const std::vector<std::string>& ports, bool verbose)
    : lines_(ports, false, verbose), several_(ports.size() > 1), verbose_(verbose), order_(ports) {
    for (const std::string& port : ports) {
        rows_[port];
        label_width_ = port.size() > label_width_ ? port.size() : label_width_;
    }
}

void TerminalDisplay::handle(const FlashEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
}

// The number in each field is its importance; draw_rows() raises the label's from 2 to 20. The
// empty field carries no text, and the percentage reaches fit_line() as a separate argument.
std::vector<LineField> TerminalDisplay::progress_fields(const std::string& label, const DownloadProgress& p,
                                                        uint64_t elapsed_ms) {
    std::vector<LineField> fields;
    fields.push_back({label, 2, false});
    fields.push_back({"", 8, true});
    fields.push_back({std::to_string(p.percent) + "%", 10, false});
    fields.push_back({p.entry ? segment_position(*p.entry) : std::string("starting"), 7, false});
    fields.push_back({retries_field(p), 6, false});
    fields.push_back({format_bytes(p.bytes_done) + " of " + format_bytes(p.bytes_total), 3, false});
    if (p.eta_ms) fields.push_back({"ETA " + format_seconds(*p.eta_ms), 5, false});
    fields.push_back({format_seconds(elapsed_ms), 4, false});
    return fields;
}

void TerminalDisplay::on(const DownloadStarted& e) {
    if (several_) {
        Row& row = rows_[e.port];
        row.started = true;
        // The display's own clock, read when the event is handled; draw_rows() counts from here,
        // so the time shown moves on between progress reports.
        row.start_time = Clock::now();
        if (!e.warning.empty()) {
            // Printed below the rows, which start again under it.
            PlainDisplay::show_warning(e);
            rows_drawn_ = false;
        }
        return;
    }
    PlainDisplay::show_warning(e);
    PlainDisplay::show_start(e);
}

void TerminalDisplay::draw_bar(const DownloadProgress& p) {
    // There is no newline, so the next frame starts at the same line's first column; the final
    // escape erases what a longer frame left behind.
    write("\r" + fit_line(progress_fields(printable(p.port), p, p.elapsed_ms), p.percent, line_width()) + "\x1b[K");
    bar_shown_ = true;
}

void TerminalDisplay::on(const DownloadProgress& e) {
    if (several_) {
        rows_[e.port].progress = e;  // drawn at the next tick
        return;
    }
    last_progress_ = e;
    draw_bar(e);
}

void TerminalDisplay::on(const DownloadRetry& e) {
    // Without verbose, a retry shows only in the count and last failure of the progress fields.
    if (!verbose_) return;
    if (several_) {
        // Printed below the rows, which start again under it.
        print_line(stderr, PlainDisplay::retry_line(e));
        rows_drawn_ = false;
        return;
    }
    // The bar's line has no newline yet, so it is wiped before the retry line is printed, then
    // drawn again below it.
    clear_bar();
    print_line(stderr, PlainDisplay::retry_line(e));
    if (last_progress_) draw_bar(*last_progress_);
}

void TerminalDisplay::on(const DownloadFinished& e) {
    if (several_) {
        Row& row = rows_[e.port];
        row.finished = true;
        row.result = e.result;
        row.elapsed_ms = e.elapsed_ms;
        return;
    }
    if (last_progress_) {
        // The bar's last frame stays: full on success, where it stopped otherwise.
        DownloadProgress last = *last_progress_;
        last.elapsed_ms = e.elapsed_ms;
        last.eta_ms.reset();
        if (e.code == RESULT_OK) {
            // The last report may have come before the end, so success fills the bar here instead
            // of relying on it.
            last.percent = 100;
            last.bytes_done = last.bytes_total;
            last.segments_programmed = e.segments_programmed;
        }
        draw_bar(last);
        // Leaves the bar's line, so that the result starts on its own; with bar_shown_ false,
        // clear_bar() will not erase anything there.
        write("\n");
        bar_shown_ = false;
    }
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
    // A result that comes with the end replaces the stored one; an empty one leaves it as it was.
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
    const size_t width = line_width();
    std::string out;
    // Each row ends in a newline, so the cursor rests below the block: three ports mean three
    // lines up. After another line was printed, rows_drawn_ is false and the block starts afresh
    // instead of overwriting it.
    if (rows_drawn_) out += "\x1b[" + std::to_string(order_.size()) + "A";
    for (const std::string& port : order_) {
        const Row& row = rows_[port];
        const std::string label = printable(port) + std::string(label_width_ - port.size(), ' ');
        std::vector<LineField> fields;
        unsigned percent = 0;
        // Tested before started, which stays set after a download is over. A port that ended
        // without a result shows no time, as none was reported.
        if (row.finished || row.ended) {
            fields.push_back({label, 20, false});
            fields.push_back({row.result.empty() ? std::string("ended") : row.result, 15, false});
            if (row.finished) fields.push_back({format_seconds(row.elapsed_ms), 4, false});
        } else if (row.started) {
            const uint64_t elapsed =
                uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - row.start_time).count());
            DownloadProgress p = row.progress.value_or(DownloadProgress{});
            fields = progress_fields(label, p, elapsed);
            fields.front().importance = 20;  // which port the line is
            percent = p.percent;
        } else {
            fields.push_back({label, 20, false});
            fields.push_back({"starting", 15, false});
        }
        out += "\r" + fit_line(fields, percent, width) + "\x1b[K\n";
    }
    rows_drawn_ = true;
    write(out);
}

}  // namespace comflash::tool
