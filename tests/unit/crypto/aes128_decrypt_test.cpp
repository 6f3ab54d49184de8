// Known answers from FIPS-197 for the key expansion, the decryption schedule
// and one block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "crypto/aes128_decrypt.h"

namespace comflash {
namespace {

// FIPS-197 Appendix A.1.
const uint8_t appendix_a1_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Each word packs four bytes with the first one highest, so words 0 to 3 are the key itself: 2b 7e
// 15 16 becomes 0x2b7e1516. Words 40 to 43 are the last round key.
const uint32_t appendix_a1_words[44] = {
    0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c, 0xa0fafe17, 0x88542cb1, 0x23a33939, 0x2a6c7605, 0xf2c295f2,
    0x7a96b943, 0x5935807a, 0x7359f67f, 0x3d80477d, 0x4716fe3e, 0x1e237e44, 0x6d7a883b, 0xef44a541, 0xa8525b7f,
    0xb671253b, 0xdb0bad00, 0xd4d1c6f8, 0x7c839d87, 0xcaf2b8bc, 0x11f915bc, 0x6d88a37a, 0x110b3efd, 0xdbf98641,
    0xca0093fd, 0x4e54f70e, 0x5f5fc9f3, 0x84a64fb2, 0x4ea6dc4f, 0xead27321, 0xb58dbad2, 0x312bf560, 0x7f8d292f,
    0xac7766f3, 0x19fadc21, 0x28d12941, 0x575c006e, 0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6,
};

// FIPS-197 Appendix C.1.
const uint8_t appendix_c1_key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t appendix_c1_plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t appendix_c1_cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                        0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

TEST(Aes128, KeyExpansionMatchesFips197AppendixA1) {
    uint32_t words[44] = {};
    aes_expand_key(words, appendix_a1_key);
    for (unsigned i = 0; i < 44; ++i) EXPECT_EQ(words[i], appendix_a1_words[i]) << "word " << i;
}

// Decryption uses the round keys in reverse order, with the words inside each one in their usual
// order: word 0 must equal expanded word 40, and word 40 expanded word 0. Only the two outer round
// keys are compared here.
TEST(Aes128, NewScheduleStartsWithLastRoundKeyAndEndsWithKey) {
    AesDecryptSchedule* schedule = aes_new_decrypt_schedule(appendix_a1_key, 16);
    // Stops the test before a null schedule is dereferenced.
    ASSERT_NE(schedule, nullptr);
    for (unsigned j = 0; j < 4; ++j) {
        EXPECT_EQ(schedule->words[j], appendix_a1_words[40 + j]) << "word " << j;
        EXPECT_EQ(schedule->words[40 + j], appendix_a1_words[j]) << "word " << 40 + j;
    }
    aes_free_schedule(schedule);
}

TEST(Aes128, DecryptsFips197AppendixC1InPlaceAndApart) {
    AesDecryptSchedule* schedule = aes_new_decrypt_schedule(appendix_c1_key, 16);
    ASSERT_NE(schedule, nullptr);

    uint8_t output[16] = {};
    aes_decrypt_block(schedule, appendix_c1_cipher, output);
    EXPECT_EQ(0, std::memcmp(output, appendix_c1_plain, 16));

    uint8_t block[16];
    std::memcpy(block, appendix_c1_cipher, 16);
    // Source and destination are the same buffer, so this fails if output is written over input
    // bytes that are still needed.
    aes_decrypt_block(schedule, block, block);
    EXPECT_EQ(0, std::memcmp(block, appendix_c1_plain, 16));

    aes_free_schedule(schedule);
}

TEST(Aes128, NewScheduleRefusesAnyKeyButSixteenBytes) {
    // As long as the largest length tried, so no length in the loop claims more bytes than the
    // array has. 32 bytes would be a valid AES-256 key, yet must be refused too.
    const uint8_t key[32] = {};
    for (uint32_t key_length : {0u, 15u, 17u, 32u}) {
        EXPECT_EQ(aes_new_decrypt_schedule(key, key_length), nullptr) << "key_length " << key_length;
    }
    // The length is valid here, so only the null key can cause the refusal.
    EXPECT_EQ(aes_new_decrypt_schedule(nullptr, 16), nullptr);
    // Freeing null must do nothing; the test passes this step by not crashing.
    aes_free_schedule(nullptr);
}

}  // namespace
}  // namespace comflash
