#include "flash/json_display.h"

#include "flash/print_line.h"

namespace comflash::tool {

void JsonDisplay::handle(const FlashEvent& event) {
    if (quiet_ && std::holds_alternative<DownloadProgress>(event)) return;
    const Json json = to_json(event);
    if (json.is_null()) return;
    print_line(stdout, to_json_line(json));
    const auto* finished = std::get_if<DownloadFinished>(&event);
    if (advice_on_stderr_ && finished != nullptr && !finished->message.empty()) {
        print_line(stderr, "comflash: " + finished->message);
    }
}

}  // namespace comflash::tool
