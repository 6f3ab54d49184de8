// Plain lines, for a log or a pipe: with one port its start, a line at every
// tenth of the expected duration and its result; with several, a line as
// each starts and ends, then a summary. Quiet keeps only the results.
#pragma once

#include "flash/flash_display.h"

namespace comflash::tool {

class PlainDisplay final : public FlashDisplay {
public:
    PlainDisplay(const std::vector<std::string>& ports, bool quiet);

    void handle(const FlashEvent& event) override;
    std::chrono::milliseconds tick() const override { return std::chrono::milliseconds(250); }

    // Shared with the terminal display, which shows the rest its own way.
    static void show_start(const DownloadStarted& event);
    static void show_result(const DownloadFinished& event);
    void show_summary(const RunSummary& summary) const;

private:
    void on(const DownloadStarted& event);
    void on(const DownloadProgress& event);
    void on(const DownloadFinished& event);
    void on(const FlashError& event);
    void on(const RunSummary& summary) { show_summary(summary); }
    void on(const ChildOutput&) {}
    void on(const PortEnded&) {}
    void on(const DisplayTick&) {}

    // The label padded to the longest, so that several ports line up.
    std::string pad(const std::string& port) const;

    bool several_;
    bool quiet_;
    size_t width_ = 0;
    unsigned last_tenth_ = 0;
};

}  // namespace comflash::tool
