// Reading an image file and asking the library whether it is valid: shared
// by info and flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "image_report.h"

namespace comflash::tool {

struct LoadedImage {
    std::vector<uint8_t> bytes;
    ImageReport report;
};

// Reads `path` and analyses it with get_fwinfo. On a file that cannot be read
// (or is too large to be an image) prints the reason to stderr and returns
// the exit code; otherwise ExitCode::ok, whatever the image's verdict.
ExitCode load_image(const std::string& path, LoadedImage& image);

}  // namespace comflash::tool
