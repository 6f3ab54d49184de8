#include "flash/flash_options.h"

namespace comflash::tool {

std::vector<std::string> child_arguments(const std::string& port_text, const FlashOptions& options) {
    std::vector<std::string> arguments = {"flash", "--child", "--port", port_text};
    if (!options.report.empty()) {
        arguments.insert(arguments.end(), {"--report", options.report, "--report-format", options.report_format});
    }
    arguments.insert(arguments.end(), {"--", options.image});
    return arguments;
}

}  // namespace comflash::tool
