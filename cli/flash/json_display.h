// --json, and a child process talking to its parent: one JSON object per
// event on stdout. A several-port run passes its children's events on.
#pragma once

#include "flash/flash_display.h"

namespace comflash::tool {

class JsonDisplay final : public FlashDisplay {
public:
    // `quiet` drops progress events; `advice_on_stderr` also shows a failed
    // result's advice to the person at the terminal.
    JsonDisplay(bool quiet, bool advice_on_stderr) : quiet_(quiet), advice_on_stderr_(advice_on_stderr) {}

    void handle(const FlashEvent& event) override;
    std::chrono::milliseconds tick() const override { return std::chrono::milliseconds(500); }

private:
    bool quiet_;
    bool advice_on_stderr_;
};

}  // namespace comflash::tool
