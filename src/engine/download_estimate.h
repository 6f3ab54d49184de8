// How long start_download tells the host a download will take.
#pragma once

#include <cstdint>

namespace comflash {

// 115200 baud at ten bits a byte (start, 8 data, stop).
constexpr uint32_t ESTIMATE_BYTES_PER_SECOND = 11520;
constexpr uint32_t ESTIMATE_EXTRA_SECONDS = 5;

// Counts only the image's bytes at the line rate, so it runs short for big
// images, where the framing and the wait for each acknowledgement add up.
// Never wraps: 0xFFFFFFFF gives 372832.
constexpr uint32_t download_estimate_seconds(uint32_t image_length) {
    return image_length / ESTIMATE_BYTES_PER_SECOND + ESTIMATE_EXTRA_SECONDS;
}

}  // namespace comflash
