// Plain lines, for a log or a pipe: with one port its start, a line at every
// tenth of the bytes and its result; with several, a line as each starts and
// ends, then a summary. Quiet keeps only the results; verbose adds a line
// for every retry.
#pragma once

#include "flash/flash_display.h"

namespace comflash::tool {

class PlainDisplay final : public FlashDisplay {
public:
    PlainDisplay(const std::vector<std::string>& ports, bool quiet, bool verbose);

    void handle(const FlashEvent& event) override;

    // Shared with the other displays, which show the rest their own way.
    static void show_start(const DownloadStarted& event);
    // Other programs have the port open: a line on stderr, when they do.
    static void show_warning(const DownloadStarted& event);
    static void show_result(const DownloadFinished& event);
    // "comflash: COM7: segment 1/3 (entry 2, to 0x08000000): attempt 1 failed: ..."
    static std::string retry_line(const DownloadRetry& event);
    void show_summary(const RunSummary& summary) const;

private:
    void on(const DownloadStarted& event);
    void on(const DownloadProgress& event);
    void on(const DownloadRetry& event);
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
    bool verbose_;
    size_t width_ = 0;
    uint64_t last_tenth_ = 0;
};

}  // namespace comflash::tool
