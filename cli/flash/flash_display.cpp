// The display a flash run gets: JSON for --json and for a child, a terminal
// display on a terminal, plain lines elsewhere or with --quiet.
#include "flash/flash_display.h"

#include "flash/json_display.h"
#include "flash/plain_display.h"
#include "flash/terminal_display.h"
#include "os/terminal.h"

namespace comflash::tool {

std::unique_ptr<FlashDisplay> make_flash_display(const FlashOptions& options, const std::vector<std::string>& ports) {
    if (options.json || options.child) {
        // A parent shows its children's advice itself.
        // A child reports its progress more often: its parent draws a bar of it.
        const uint64_t interval_ms = options.child ? 200 : 500;
        return std::make_unique<JsonDisplay>(options.quiet, !options.child && ports.size() == 1,
                                             options.verbose && !options.child, interval_ms);
    }
    if (!options.quiet && os::is_terminal(stderr)) return std::make_unique<TerminalDisplay>(ports, options.verbose);
    return std::make_unique<PlainDisplay>(ports, options.quiet, options.verbose);
}

}  // namespace comflash::tool
