// Reading an image file and asking the library whether it is valid: shared
// by info and flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_report.h"

namespace comflash::tool {

struct LoadedImage {
    std::vector<uint8_t> bytes;
    ImageReport report;
};

// Reads `path` and analyses it with get_fwinfo, whatever the verdict. Throws
// CommandError for a file that cannot be read or is too large to be an image.
LoadedImage load_image(const std::string& path);

}  // namespace comflash::tool
