// What the user sees of a flash run: one display takes every event of it,
// whether one port runs here or several in child processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flash/flash_event.h"
#include "flash/flash_options.h"

namespace comflash::tool {

class FlashDisplay {
public:
    virtual ~FlashDisplay() = default;
    virtual void handle(const FlashEvent& event) = 0;
};

// JSON lines with --json (and in a child process), a progress bar on a
// terminal, plain lines otherwise. `ports` are the run's port labels.
std::unique_ptr<FlashDisplay> make_flash_display(const FlashOptions& options, const std::vector<std::string>& ports);

}  // namespace comflash::tool
