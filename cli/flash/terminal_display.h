// A terminal: with one port a progress bar on one line, redrawn in place;
// with several, one line per port redrawn together. Starts, results and the
// summary read as the plain display's.
#pragma once

#include <map>

#include "flash/flash_display.h"
#include "flash/plain_display.h"

namespace comflash::tool {

class TerminalDisplay final : public FlashDisplay {
public:
    explicit TerminalDisplay(const std::vector<std::string>& ports);

    void handle(const FlashEvent& event) override;
    std::chrono::milliseconds tick() const override { return std::chrono::milliseconds(200); }

private:
    using Clock = std::chrono::steady_clock;

    // One port of a several-port run, as its line shows it.
    struct Row {
        bool started = false;
        bool finished = false;  // its result (or its failure) is known
        bool ended = false;     // its process ended
        Clock::time_point start_time;
        uint64_t expected_ms = 0;
        std::string result;
        uint64_t elapsed_ms = 0;
    };

    void on(const DownloadStarted& event);
    void on(const DownloadProgress& event);
    void on(const DownloadFinished& event);
    void on(const FlashError& event);
    void on(const PortEnded& event);
    void on(const DisplayTick&) { draw_rows(); }
    void on(const RunSummary& summary) { lines_.show_summary(summary); }
    void on(const ChildOutput&) {}

    void clear_bar();
    void draw_rows();

    PlainDisplay lines_;
    bool several_;
    std::vector<std::string> order_;
    std::map<std::string, Row> rows_;
    size_t width_ = 0;
    uint64_t expected_ms_ = 0;  // one port
    bool bar_shown_ = false;
    bool rows_drawn_ = false;
};

}  // namespace comflash::tool
