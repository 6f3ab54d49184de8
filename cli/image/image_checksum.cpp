// The checksum: the sum of the image's little-endian words, the checksum's
// own word left out.
#include "image/image_checksum.h"

#include "engine/image_format.h"

namespace comflash::tool {

uint32_t image_checksum(const uint8_t* image, size_t size) {
    constexpr size_t checksum_word = ImageHeader::IMAGE_CHECKSUM / 4;
    uint32_t sum = 0;
    for (size_t i = 0; i < size / 4; ++i) {
        if (i != checksum_word) sum += load_le32(image + 4 * i);
    }
    return sum;
}

}  // namespace comflash::tool
