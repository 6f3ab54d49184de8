// The speed of the line: the device talks at 115200 baud, 8N1, and nothing
// else. The serial port opens at it; the tool's model of a download's
// duration counts byte times at it.
#pragma once

#include <cstdint>

namespace comflash {

constexpr uint32_t LINE_BAUD_RATE = 115200;

}  // namespace comflash
