// The arguments of `flash --child` that a parent hands a child process for
// one port.
#include "flash/flash_options.h"

namespace comflash::tool {

std::vector<std::string> child_arguments(const std::string& port_text, const FlashOptions& options,
                                         std::optional<uint64_t> device_number, bool wait_go,
                                         bool no_other_openers, const std::string& download_id) {
    std::vector<std::string> arguments = {"flash", "--child", "--port", port_text};
    // The format goes along only when there is a report, since it means nothing to a child that
    // writes none.
    if (!options.report.empty()) {
        arguments.insert(arguments.end(), {"--report", options.report, "--report-format", options.report_format});
    }
    // Presence decides, not value: a device number of 0 is still handed on as "0".
    if (device_number) arguments.insert(arguments.end(), {"--device-number", std::to_string(*device_number)});
    if (!download_id.empty()) arguments.insert(arguments.end(), {"--download-id", download_id});
    if (wait_go) arguments.push_back("--wait-go");
    if (no_other_openers) arguments.push_back("--no-other-openers");
    if (!options.image_copy.empty()) arguments.insert(arguments.end(), {"--image-copy", options.image_copy});
    // The image comes last, behind "--", so that a name starting with a dash, such as "-v2.bin",
    // is taken as the file and not as an option.
    arguments.insert(arguments.end(), {"--", options.image});
    return arguments;
}

}  // namespace comflash::tool
