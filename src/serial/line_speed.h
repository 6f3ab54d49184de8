// The speed of the line: the device talks at 115200 baud, 8N1, and nothing
// else. The serial port opens at it; the tool's model of a download's
// duration counts byte times at it.
#pragma once

#include <cstdint>

namespace comflash {

constexpr uint32_t LINE_BAUD_RATE = 115200;

// How long `bytes` bytes take on the line (ten bits each), in whole
// milliseconds rounded up: 131 ms for a full data block's 1508.
constexpr uint32_t line_time_ms(uint32_t bytes) {
    return uint32_t((uint64_t(bytes) * 10 * 1000 + LINE_BAUD_RATE - 1) / LINE_BAUD_RATE);
}

}  // namespace comflash
