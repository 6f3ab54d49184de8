/*
 * Adds up the image's little-endian words with wrapping 32-bit arithmetic, leaving out the stored
 * checksum so it never covers itself.
 */
#include "image_format.h"

#include "byte_order.h"

namespace comflash::tool {

uint32_t image_checksum(const uint8_t* image, size_t size) {
    uint32_t sum = 0;
    const size_t words = size / 4;
    for (size_t i = 0; i < words; ++i) {
        if (i == 2) continue;  // the checksum itself
        sum += get_le32(image + 4 * i);
    }
    return sum;
}

}  // namespace comflash::tool
