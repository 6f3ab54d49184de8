// Downloads: one port in this process, or several ports through one child
// process each (the library runs one download per process).
#pragma once

#include <vector>

#include "commands.h"
#include "image_check.h"
#include "port_argument.h"

namespace comflash::tool {

int flash_one(PortArgument port, const LoadedImage& image, const FlashOptions& options);
int flash_many(const std::vector<PortArgument>& ports, const LoadedImage& image, const FlashOptions& options);

}  // namespace comflash::tool
