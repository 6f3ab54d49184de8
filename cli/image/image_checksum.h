// The whole-image checksum, over the header layout of engine/image_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace comflash::tool {

// The value image_checksum must hold: the sum modulo 2^32 of every whole
// 32-bit word of the image but the checksum itself. The last 1 to 3 bytes of
// a size that is not a multiple of 4 are not covered.
uint32_t image_checksum(const uint8_t* image, size_t size);

}  // namespace comflash::tool
