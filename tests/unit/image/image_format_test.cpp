// The image format: the word sum, validation with its information record, and
// the segment bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comflash.h"
#include "engine/image_format.h"

namespace comflash {
namespace {

// Shifts the value out byte by byte, so the result doesn't depend on the host's byte order.
// Nothing is range-checked: the vector must already hold at + 4 bytes.
void store_le32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// The checksum as the format defines it, summed independently of sum_words:
// words 0, 1 and 3 to n-1 of the first 4n bytes.
uint32_t reference_checksum(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    // The division drops a tail of one to three bytes: 61 bytes give 15 words, so byte 60 is not
    // summed.
    for (size_t word = 0; word < bytes.size() / 4; ++word) {
        if (word == 2) continue;
        uint32_t value = 0;
        std::memcpy(&value, &bytes[4 * word], 4);  // the test host is little-endian
        sum += value;
    }
    // Cutting the 64-bit sum to its low half gives the sum modulo 2^32.
    return uint32_t(sum);
}

// The length must be at least 12 for both stores to fit. The length goes in first because its word
// is part of the sum; the checksum's own word is skipped, so storing it last changes nothing.
std::vector<uint8_t> make_image(size_t length, uint8_t fill = 0x11) {
    std::vector<uint8_t> bytes(length, fill);
    store_le32(bytes, ImageHeader::IMAGE_LENGTH, uint32_t(length));
    store_le32(bytes, ImageHeader::IMAGE_CHECKSUM, reference_checksum(bytes));
    return bytes;
}

TEST(SumWords, AddsLittleEndianWordsWithWrapAround) {
    const uint8_t words[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    // With no words to add, the starting value comes back. Two words give 0xFFFFFFFF + 2, which
    // wraps to 1, and the third adds 0x100.
    EXPECT_EQ(sum_words(5, words, 0), 5u);
    EXPECT_EQ(sum_words(0, words, 2), 1u);
    EXPECT_EQ(sum_words(0, words, 3), 0x101u);
}

struct ValidationCase {
    const char* name;
    size_t buffer_length;                         // bytes handed to validate_image
    // May be null, for an image used as built. The checksum is not renewed afterwards.
    void (*change)(std::vector<uint8_t>& image);  // applied after the checksum was made
    uint32_t expected;
};

const ValidationCase validation_cases[] = {
    {"shortest image", 56, nullptr, RESULT_OK},
    {"55 bytes is too short", 55, nullptr, RESULT_INVALID_IMAGE},
    {"header claims more than the buffer", 64, [](std::vector<uint8_t>& image) { store_le32(image, 4, 65); },
     RESULT_INVALID_IMAGE},
    {"header claims less than the buffer", 64, [](std::vector<uint8_t>& image) { store_le32(image, 4, 60); },
     RESULT_INVALID_IMAGE},
    {"changed segment byte", 200, [](std::vector<uint8_t>& image) { image[150] ^= 1; }, RESULT_INVALID_IMAGE},
    {"changed key byte", 72, [](std::vector<uint8_t>& image) { image[60] ^= 0x80; }, RESULT_INVALID_IMAGE},
    {"uncovered tail of a 61-byte image", 61, [](std::vector<uint8_t>& image) { image[60] ^= 0xFF; }, RESULT_OK},
    {"last covered byte of a 61-byte image", 61, [](std::vector<uint8_t>& image) { image[59] ^= 0xFF; },
     RESULT_INVALID_IMAGE},
    {"unsupported cipher mode still validates", 72, nullptr, RESULT_OK},
};

// The parameterized cases run under the suite name Cases/Validation, so the plain Validation tests
// below are a separate suite and need no parameter.
class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, Outcome) {
    const ValidationCase& c = GetParam();
    // A shorter case is built at 56 bytes and then cut, so its header still claims 56.
    std::vector<uint8_t> image = make_image(c.buffer_length < 56 ? 56 : c.buffer_length);
    image.resize(c.buffer_length);
    if (c.change) c.change(image);
    EXPECT_EQ(validate_image(image.data(), uint32_t(image.size()), nullptr), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Validation, ::testing::ValuesIn(validation_cases));

TEST(Validation, SumWrapsModulo2To32) {
    std::vector<uint8_t> image = make_image(256, 0xFF);
    // The sum covers 62 words of 0xFFFFFFFF and the length word 256, which leaves 256 - 62 = 194
    // modulo 2^32.
    ASSERT_GT(uint64_t(0xFFFFFFFF) * 60, uint64_t(UINT32_MAX));
    EXPECT_EQ(validate_image(image.data(), 256, nullptr), RESULT_OK);
}

TEST(Validation, InfoRecordSwapsTheTwoWordsAndIgnoresAlignment) {
    std::vector<uint8_t> image(56, 0);
    for (int i = 0; i < 8; ++i) image[20 + i] = uint8_t(i + 1);
    store_le32(image, 4, 56);
    // Must follow the other stores, since the sum covers them.
    store_le32(image, 8, reference_checksum(image));

    // Start the image and the output one byte off any word boundary.
    std::vector<uint8_t> shifted(1 + image.size());
    std::memcpy(shifted.data() + 1, image.data(), image.size());
    uint8_t out[9] = {};
    ASSERT_EQ(validate_image(shifted.data() + 1, 56, out + 1), RESULT_OK);
    // The word at byte 24 comes out first, then the one at byte 20, each with its bytes in
    // unchanged order.
    const uint8_t expected[8] = {5, 6, 7, 8, 1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(out + 1, expected, 8));
}

TEST(Validation, FailureLeavesInfoUntouched) {
    std::vector<uint8_t> image = make_image(64);
    image[40] ^= 1;
    uint8_t out[8];
    // A fill that differs from the image's bytes makes even a partial write visible.
    std::memset(out, 0xCD, sizeof out);
    EXPECT_EQ(validate_image(image.data(), 64, out), RESULT_INVALID_IMAGE);
    for (uint8_t byte : out) EXPECT_EQ(byte, 0xCD);
}

struct BoundsCase {
    const char* name;
    uint16_t cipher_mode;
    uint32_t image_length;
    uint32_t offset, length;  // entry 1; the others are empty at offset 0
    uint32_t expected;
};

// Encrypted lengths count as whole 16-byte blocks: one byte at 88 reaches 104 and fits, at 89 it
// reaches 105. 0xFFFFFFFF rounds up to 2^32, which is 0 in 32 bits, and 0xFFFFFFF0 + 0x20 wraps to
// 0x10, so a 32-bit sum would wrongly look small.
const BoundsCase bounds_cases[] = {
    {"plain segment ends at the image's end", CIPHER_NONE, 100, 90, 10, RESULT_OK},
    {"plain segment one byte past", CIPHER_NONE, 100, 90, 11, RESULT_INVALID_IMAGE},
    {"offset past the end, empty segment", CIPHER_NONE, 100, 101, 0, RESULT_INVALID_IMAGE},
    {"offset plus length wraps 32 bits", CIPHER_NONE, 100, 0xFFFFFFF0u, 0x20, RESULT_INVALID_IMAGE},
    {"huge length", CIPHER_NONE, 100, 0, 0xFFFFFFFFu, RESULT_INVALID_IMAGE},
    {"encrypted, whole last block inside", CIPHER_AES128, 104, 88, 1, RESULT_OK},
    {"encrypted, last block rounds past the end", CIPHER_AES128, 104, 89, 1, RESULT_INVALID_IMAGE},
    {"encrypted, length rounding wraps 32 bits", CIPHER_AES128, 104, 0, 0xFFFFFFFFu, RESULT_INVALID_IMAGE},
    {"encrypted image too short for its key", CIPHER_AES128, 71, 56, 0, RESULT_INVALID_IMAGE},
    {"unsupported cipher is bounded like plain", 1, 100, 90, 10, RESULT_OK},
};

class Bounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(Bounds, Outcome) {
    const BoundsCase& c = GetParam();
    // The zero fill makes entries 0 and 2 empty at offset 0, so the outcome depends on entry 1 and
    // the cipher mode.
    std::vector<uint8_t> image(c.image_length, 0);
    store_le32(image, 4, c.image_length);
    store_le32(image, 36, c.offset);
    store_le32(image, 40, c.length);
    image[52] = uint8_t(c.cipher_mode);
    image[53] = uint8_t(c.cipher_mode >> 8);
    EXPECT_EQ(check_image_bounds(image.data()), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Bounds, ::testing::ValuesIn(bounds_cases));

}  // namespace
}  // namespace comflash
