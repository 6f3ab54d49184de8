#include "flash/flash_display.h"

#include "flash/json_display.h"
#include "flash/plain_display.h"
#include "flash/terminal_display.h"
#include "platform/os.h"

namespace comflash::tool {

std::unique_ptr<FlashDisplay> make_flash_display(const FlashOptions& options, const std::vector<std::string>& ports) {
    if (options.json || options.child) {
        // A parent shows its children's advice itself.
        return std::make_unique<JsonDisplay>(options.quiet, !options.child && ports.size() == 1);
    }
    if (!options.quiet && os::is_terminal(stderr)) return std::make_unique<TerminalDisplay>(ports);
    return std::make_unique<PlainDisplay>(ports, options.quiet);
}

}  // namespace comflash::tool

