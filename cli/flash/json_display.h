// --json, and a child process talking to its parent: one JSON object per
// event on stdout. A several-port run passes its children's events on.
#pragma once

#include <map>
#include <string>

#include "flash/flash_display.h"

namespace comflash::tool {

class JsonDisplay final : public FlashDisplay {
public:
    // `quiet` drops progress events; `advice_on_stderr` also shows a failed
    // result's advice to the person at the terminal, `verbose` each retry.
    // A port's progress event goes out when its segment, attempt or
    // programmed segments change, otherwise once every `interval_ms`.
    JsonDisplay(bool quiet, bool advice_on_stderr, bool verbose, uint64_t interval_ms)
        : quiet_(quiet), advice_on_stderr_(advice_on_stderr), verbose_(verbose), interval_ms_(interval_ms) {}

    void handle(const FlashEvent& event) override;

private:
    bool due(const DownloadProgress& progress) const;

    bool quiet_;
    bool advice_on_stderr_;
    bool verbose_;
    uint64_t interval_ms_;
    std::map<std::string, DownloadProgress> last_progress_;  // the last one printed, by port
};

}  // namespace comflash::tool
