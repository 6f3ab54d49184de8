// Downloads: one port in this process, or several ports through one child
// process each (the library runs one download per process). Both return the
// exit code of what they report; a failure before any download throws
// CommandError.
#pragma once

#include <string>
#include <vector>

#include "exit_codes.h"
#include "image/image_check.h"
#include "port_argument.h"

namespace comflash::tool {

struct FlashOptions {
    std::vector<std::string> ports;
    std::string image;
    bool json = false;
    bool quiet = false;
    bool child = false;  // started by a several-port run: one port, JSON lines
};

ExitCode flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options);
ExitCode flash_many(const std::vector<PortArgument>& ports, const FlashOptions& options);

}  // namespace comflash::tool
