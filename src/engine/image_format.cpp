// The image checks: the whole-image checksum and information record
// (validate_image), and the segment table's bounds within the image.
#include "engine/image_format.h"

#include "comflash.h"

namespace comflash {

uint32_t sum_words(uint32_t initial, const uint8_t* words, uint32_t count) {
    uint32_t sum = initial;
    for (uint32_t i = 0; i < count; ++i) sum += load_le32(words + 4 * size_t(i));
    return sum;
}

uint32_t validate_image(const uint8_t* image, uint32_t length, uint8_t* info) {
    if (length < IMAGE_MIN_LENGTH) return RESULT_INVALID_IMAGE;
    const uint32_t image_length = load_le32(image + ImageHeader::IMAGE_LENGTH);
    if (image_length != length) return RESULT_INVALID_IMAGE;

    // Every whole word but the checksum itself; a tail of 1 to 3 bytes is not covered.
    uint32_t sum = sum_words(0, image, 2);
    sum = sum_words(sum, image + 12, image_length / 4 - 3);
    if (sum != load_le32(image + ImageHeader::IMAGE_CHECKSUM)) return RESULT_INVALID_IMAGE;

    if (info != nullptr) {
        // The record puts info_lo first, though the header stores info_hi first.
        for (int i = 0; i < 4; ++i) info[i] = image[ImageHeader::INFO_LO + i];
        for (int i = 0; i < 4; ++i) info[4 + i] = image[ImageHeader::INFO_HI + i];
    }
    return RESULT_OK;
}

uint32_t check_image_bounds(const uint8_t* image) {
    // 64-bit arithmetic: an offset near 2^32 plus a length must not wrap into range.
    const uint64_t image_length = load_le32(image + ImageHeader::IMAGE_LENGTH);
    const bool encrypted = load_le16(image + ImageHeader::CIPHER_MODE) == CIPHER_AES128;
    if (encrypted && image_length < IMAGE_MIN_LENGTH_AES128) return RESULT_INVALID_IMAGE;
    for (uint32_t entry = 0; entry < SEGMENT_COUNT; ++entry) {
        const SegmentEntry segment = segment_entry(image, entry);
        const uint64_t stored = stored_length(segment.segment_length, encrypted);
        if (uint64_t(segment.segment_offset) + stored > image_length) return RESULT_INVALID_IMAGE;
    }
    return RESULT_OK;
}

}  // namespace comflash
