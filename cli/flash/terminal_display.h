// A terminal: with one port a progress bar on one line, redrawn in place;
// with several, one line per port redrawn together. Every line fits the
// terminal's width, read anew at each redraw. Starts, results and the
// summary read as the plain display's.
#pragma once

#include <chrono>
#include <map>
#include <optional>

#include "flash/flash_display.h"
#include "flash/line_fit.h"
#include "flash/plain_display.h"

namespace comflash::tool {

class TerminalDisplay final : public FlashDisplay {
public:
    TerminalDisplay(const std::vector<std::string>& ports, bool verbose);

    void handle(const FlashEvent& event) override;

private:
    using Clock = std::chrono::steady_clock;

    // One port of a several-port run, as its line shows it.
    struct Row {
        bool started = false;
        bool finished = false;  // its result (or its failure) is known
        bool ended = false;     // its process ended
        Clock::time_point start_time;
        std::optional<DownloadProgress> progress;  // the latest its process reported
        std::string result;
        uint64_t elapsed_ms = 0;
    };

    void on(const DownloadStarted& event);
    void on(const DownloadProgress& event);
    void on(const DownloadRetry& event);
    void on(const DownloadFinished& event);
    void on(const FlashError& event);
    void on(const PortEnded& event);
    void on(const DisplayTick&) { draw_rows(); }
    void on(const RunSummary& summary) { lines_.show_summary(summary); }
    void on(const ChildOutput&) {}

    // The fields of a progress line, the port's label first.
    static std::vector<LineField> progress_fields(const std::string& label, const DownloadProgress& progress,
                                                  uint64_t elapsed_ms);
    void draw_bar(const DownloadProgress& progress);
    void clear_bar();
    void draw_rows();

    PlainDisplay lines_;
    bool several_;
    bool verbose_;
    std::vector<std::string> order_;
    std::map<std::string, Row> rows_;
    size_t label_width_ = 0;
    std::optional<DownloadProgress> last_progress_;  // one port: what the bar shows
    bool bar_shown_ = false;
    bool rows_drawn_ = false;
};

}  // namespace comflash::tool
