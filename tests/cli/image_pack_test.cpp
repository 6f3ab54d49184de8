// comflash pack: layout, header fields, encryption and limits, checked with
// the tests' own image helpers, the library's get_fwinfo and (natively)
// OpenSSL as the independent AES oracle.
#include <comflash.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "image/image_pack.h"
#include "support/test_image.h"

#if !defined(_WIN32)
#include <openssl/evp.h>
#endif

namespace comflash::tool {
namespace {

using testing::get_le32;
using testing::pattern_bytes;

// Packs small segments with pack_image and checks the bytes that come out, while plan_image is
// tested on sizes alone, because its limits lie near 4 GiB. The sample lengths 100, 3001 and 17
// are not multiples of 16, so encryption has to pad each segment. Encrypted content is held
// against two references, OpenSSL run over the same input and a published example. Segments follow
// the header in table order, and the header takes 56 bytes without a key and 72 with one.
std::array<std::vector<uint8_t>, 3> sample_segments() {
    return {pattern_bytes(100, 1), pattern_bytes(3001, 2), pattern_bytes(17, 3)};
}

// Low byte first. at() throws for an offset outside the image, so an image that is too short fails
// the test instead of being read past its end.
uint16_t get_le16(const std::vector<uint8_t>& image, size_t offset) {
    return uint16_t(image.at(offset) | image.at(offset + 1) << 8);
}

TEST(PackImage, PlainImageHasTheHeaderTheLibraryAccepts) {
    const auto segments = sample_segments();
    std::vector<uint8_t> image;
    // The information value has eight different bytes, so swapped halves or a wrong byte order
    // cannot go unnoticed. A null key asks for a plain image.
    ASSERT_EQ(pack_image(segments, 0x0102030405060708u, nullptr, image), PackStatus::ok);

    // 56 + 100 + 3001 + 17 = 3174, padded to 3176 so the checksum covers every byte.
    ASSERT_EQ(image.size(), 3176u);
    EXPECT_EQ(get_le32(image, 0), 0u);
    EXPECT_EQ(get_le32(image, testing::IMAGE_LENGTH_FIELD), 3176u);
    EXPECT_EQ(get_le32(image, testing::IMAGE_CHECKSUM_FIELD), testing::compute_image_checksum(image));
    EXPECT_EQ(get_le32(image, testing::INFO_HI_FIELD), 0x01020304u);
    EXPECT_EQ(get_le32(image, testing::INFO_LO_FIELD), 0x05060708u);
    EXPECT_EQ(get_le16(image, testing::CIPHER_MODE_FIELD), 0);
    // The segments end at 3174, so these two bytes are the padding, which has to be zero.
    EXPECT_EQ(image[3174], 0);
    EXPECT_EQ(image[3175], 0);

    // Plain segments touch each other without alignment: they start at 56, 156 and 3157. Only the
    // end of the image is rounded up.
    size_t expected_offset = 56;
    for (uint32_t entry = 0; entry < 3; ++entry) {
        const size_t offset = testing::segment_offset_of(image, entry);
        EXPECT_EQ(offset, expected_offset) << "entry " << entry;
        ASSERT_EQ(testing::segment_length_of(image, entry), segments[entry].size());
        EXPECT_TRUE(std::equal(segments[entry].begin(), segments[entry].end(), image.begin() + long(offset)));
        expected_offset += segments[entry].size();
    }

    // The library's record is the 64-bit value, least significant byte first.
    uint8_t record[8] = {};
    ASSERT_EQ(get_fwinfo(image.data(), uint32_t(image.size()), record), RESULT_OK);
    const uint8_t expected_record[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(record, expected_record, 8));
}

TEST(PackImage, EmptySegmentsGiveAHeaderOnlyImage) {
    std::vector<uint8_t> image;
    ASSERT_EQ(pack_image({}, 0, nullptr, image), PackStatus::ok);
    // 56 is already a multiple of 4, so no padding is added, and all three entries point at the
    // end of the image.
    ASSERT_EQ(image.size(), 56u);
    for (uint32_t entry = 0; entry < 3; ++entry) {
        EXPECT_EQ(testing::segment_offset_of(image, entry), 56u);
        EXPECT_EQ(testing::segment_length_of(image, entry), 0u);
    }
    uint8_t record[8];
    EXPECT_EQ(get_fwinfo(image.data(), uint32_t(image.size()), record), RESULT_OK);
}

#if !defined(_WIN32)
std::vector<uint8_t> openssl_ecb(const uint8_t key[16], std::vector<uint8_t> plain) {
    // Rounds up to whole blocks and fills with zeros: 17 bytes become 32, 3001 become 3008, and a
    // length that is already a multiple of 16 stays.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> out(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // With its default padding OpenSSL would add a full extra block to input of whole blocks, and
    // the final call would write it past the end of `out`, which is only as long as the plaintext.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(PackImage, EncryptedSegmentsMatchOpenSslEcbOfTheZeroPaddedPlaintext) {
    const auto segments = sample_segments();
    AesKey key;
    const uint8_t key_bytes[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::memcpy(key.data(), key_bytes, 16);
    std::vector<uint8_t> image;
    ASSERT_EQ(pack_image(segments, 7, &key, image), PackStatus::ok);

    // 72 + 112 + 3008 + 32: whole blocks, already a multiple of 4.
    ASSERT_EQ(image.size(), 3224u);
    EXPECT_EQ(get_le16(image, testing::CIPHER_MODE_FIELD), 4);
    EXPECT_EQ(get_le16(image, testing::KEY_LENGTH_FIELD), 16);
    // The header carries the key's bytes unchanged, in the order they were given.
    EXPECT_EQ(0, std::memcmp(image.data() + testing::KEY_FIELD, key_bytes, 16));
    EXPECT_EQ(get_le32(image, testing::IMAGE_CHECKSUM_FIELD), testing::compute_image_checksum(image));

    size_t expected_offset = 72;
    for (uint32_t entry = 0; entry < 3; ++entry) {
        const size_t offset = testing::segment_offset_of(image, entry);
        EXPECT_EQ(offset, expected_offset);
        // The table keeps the length before padding, so a segment's offset plus its length is not
        // where the next one starts. The offsets are 72, 184 and 3192: the first segment has 100
        // bytes but takes up 112.
        EXPECT_EQ(testing::segment_length_of(image, entry), segments[entry].size()) << "the real length stays";
        const std::vector<uint8_t> expected = openssl_ecb(key_bytes, segments[entry]);
        // std::equal takes its length from `expected` alone, so this has to hold before the
        // comparison reads the image.
        ASSERT_LE(offset + expected.size(), image.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + long(offset))) << "entry " << entry;
        expected_offset += expected.size();
    }
    uint8_t record[8];
    EXPECT_EQ(get_fwinfo(image.data(), uint32_t(image.size()), record), RESULT_OK);
}
#endif

// FIPS-197 Appendix C.1, through whatever provider this platform uses.
TEST(PackImage, EncryptionReproducesTheFips197Example) {
    AesKey key;
    for (uint8_t i = 0; i < 16; ++i) key.data()[i] = i;
    std::array<std::vector<uint8_t>, 3> segments;
    // Gives 00, 11, 22 up to ff; the largest product, 15 * 0x11 = 255, still fits in a byte.
    for (uint8_t i = 0; i < 16; ++i) segments[0].push_back(uint8_t(i * 0x11));
    std::vector<uint8_t> image;
    ASSERT_EQ(pack_image(segments, 0, &key, image), PackStatus::ok);
    const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                  0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    // The plaintext is exactly one block, so the ciphertext is the 16 bytes right after the
    // 72-byte header.
    EXPECT_EQ(0, std::memcmp(image.data() + 72, expected, 16));
}

TEST(PlanImage, RefusesWhatWouldNotFitIn32Bits) {
    // Held in 64 bits so that MAX + 1 is a real size and does not wrap to 0.
    constexpr uint64_t MAX = 0xFFFFFFFFu;
    struct Case {
        std::array<uint64_t, 3> sizes;
        bool encrypted;
        bool fits;
        // Compared only where a layout is expected; the 0 in refused rows is a filler.
        uint32_t image_length;
    };
    // The two MAX - 78 rows show what block padding costs. The size is 0xFFFFFFB1; encrypted it
    // grows to 0xFFFFFFC0, and 72 more passes 32 bits. Plain, 56 + 0xFFFFFFB1 = 0xFFFFFFE9, which
    // rounds up to 0xFFFFFFEC and fits.
    const Case cases[] = {
        {{MAX - 59, 0, 0}, false, true, 0xFFFFFFFCu},  // 56 + size = 0xFFFFFFFC exactly
        {{MAX - 56, 0, 0}, false, false, 0},           // 0xFFFFFFFF, rounded up to a multiple of 4
        {{0, 0, MAX}, false, false, 0},
        {{MAX - 100, 50, 50}, false, false, 0},        // only the sum is too large
        {{MAX + 1, 0, 0}, false, false, 0},            // a single segment too large
        {{MAX - 79, 0, 0}, true, true, 0xFFFFFFF8u},   // 72 + 0xFFFFFFB0, already whole blocks
        {{MAX - 78, 0, 0}, true, false, 0},            // padded to whole blocks it no longer fits
        {{MAX - 78, 0, 0}, false, true, 0xFFFFFFECu},  // the same size, plain, fits
    };
    for (const Case& c : cases) {
        const std::optional<ImageLayout> layout = plan_image(c.sizes, c.encrypted);
        EXPECT_EQ(layout.has_value(), c.fits) << c.sizes[0] << " " << c.sizes[1] << " " << c.sizes[2];
        // A plan that wrongly fits or wrongly fails was reported above; the test for a layout
        // keeps an empty optional from being dereferenced.
        if (layout && c.fits) {
            EXPECT_EQ(layout->image_length, c.image_length);
        }
    }
}

}  // namespace
}  // namespace comflash::tool
