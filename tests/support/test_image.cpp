/*
 * Assembles a firmware image front to back: a zeroed header gets its fixed fields, then each
 * segment is appended while its table entry is filled in, then the trailer, the total length and
 * finally the checksum. The little-endian setters and getters are shared by the builder, the
 * checksum and tests that alter a finished image; they use at(), so an offset outside the image
 * throws.
 */
#include "support/test_image.h"

namespace comflash::testing {
namespace {

constexpr size_t HEADER_LENGTH = 56;
constexpr size_t HEADER_LENGTH_WITH_KEY = 72;
constexpr uint16_t AES128 = 4;

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, 17 gives 32.
size_t whole_blocks(size_t n) { return (n + 15) / 16 * 16; }

std::vector<uint8_t> stored_bytes(const TestImageContents& contents, uint32_t entry) {
    // Bytes given by the caller win over everything else and are neither padded nor encrypted.
    if (contents.stored[entry]) return *contents.stored[entry];
    const std::vector<uint8_t>& plain = contents.segments[entry];
    if (contents.cipher_mode != AES128) return plain;
    std::vector<uint8_t> padded(plain);
    padded.resize(whole_blocks(plain.size()), 0);
    // An empty segment never reaches the encryptor and stays empty.
    if (contents.encrypt == nullptr || padded.empty()) return padded;
    return contents.encrypt(contents.key.data(), padded.data(), padded.size());
}

}  // namespace

void set_le32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) image.at(offset + i) = uint8_t(value >> (8 * i));
}

void set_le16(std::vector<uint8_t>& image, size_t offset, uint16_t value) {
    image.at(offset) = uint8_t(value);
    image.at(offset + 1) = uint8_t(value >> 8);
}

uint32_t get_le32(const std::vector<uint8_t>& image, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(image.at(offset + i)) << (8 * i);
    return value;
}

uint32_t compute_image_checksum(const std::vector<uint8_t>& image) {
    uint32_t sum = 0;
    const size_t words = image.size() / 4;
    for (size_t w = 0; w < words; ++w) {
        // Word 2 is the checksum field itself; skipping it makes the result independent of the
        // value stored there. Up to 3 bytes after the last whole word are not summed.
        if (w != 2) sum += get_le32(image, 4 * w);
    }
    return sum;
}

void refresh_checksum(std::vector<uint8_t>& image) {
    set_le32(image, IMAGE_CHECKSUM_FIELD, compute_image_checksum(image));
}

size_t segment_offset_of(const std::vector<uint8_t>& image, uint32_t entry) {
    return get_le32(image, segment_offset_field(entry));
}

uint32_t segment_length_of(const std::vector<uint8_t>& image, uint32_t entry) {
    return get_le32(image, segment_length_field(entry));
}

std::vector<uint8_t> make_test_image(const TestImageContents& contents) {
    const bool has_key = contents.with_key || contents.cipher_mode == AES128;
    std::vector<uint8_t> image(has_key ? HEADER_LENGTH_WITH_KEY : HEADER_LENGTH, 0);
    set_le32(image, 0, contents.word0);
    set_le32(image, 12, contents.word3);
    set_le32(image, 16, contents.word4);
    set_le32(image, INFO_HI_FIELD, contents.info_hi);
    set_le32(image, INFO_LO_FIELD, contents.info_lo);
    set_le16(image, CIPHER_MODE_FIELD, contents.cipher_mode);
    if (has_key) {
        set_le16(image, KEY_LENGTH_FIELD, contents.key_length);
        for (size_t i = 0; i < contents.key.size(); ++i) image[KEY_FIELD + i] = contents.key[i];
    }
    for (uint32_t entry = 0; entry < 3; ++entry) {
        const std::vector<uint8_t> bytes = stored_bytes(contents, entry);
        // The image's size before the append is where this segment will start.
        set_le32(image, segment_offset_field(entry), uint32_t(image.size()));
        // The plain length, not the stored one: a 100-byte AES segment occupies 112 bytes but is
        // listed as 100, so the next one starts 112 bytes further on.
        set_le32(image, segment_length_field(entry), uint32_t(contents.segments[entry].size()));
        image.insert(image.end(), bytes.begin(), bytes.end());
    }
    image.insert(image.end(), contents.trailer.begin(), contents.trailer.end());
    // Must precede the checksum, which covers the length word.
    set_le32(image, IMAGE_LENGTH_FIELD, uint32_t(image.size()));
    refresh_checksum(image);
    return image;
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    if (x == 0) x = 1;  // xorshift would stay at zero
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the top 8 bits of each 32-bit state; the same seed always gives the same bytes.
        bytes[i] = uint8_t(x >> 24);
    }
    return bytes;
}

}  // namespace comflash::testing
