// An image file read and judged by the library: shared by info, flash and
// the report. load_image is the executable's (commands/load_image.cpp), since
// it calls get_fwinfo.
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
