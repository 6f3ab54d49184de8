// Every table entry recomputed from GF(2^8) arithmetic, so a mistyped
// constant cannot hide behind a test vector that happens not to touch it.
#include <gtest/gtest.h>

#include <cstdint>

#include "crypto/aes128_decrypt.h"

namespace comflash {
namespace {

// Multiplication modulo x^8 + x^4 + x^3 + x + 1.
uint8_t gf_mul(uint8_t a, uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1) product ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11B;
    }
    return uint8_t(product);
}

uint8_t gf_inverse(uint8_t a) {
    if (a == 0) return 0;  // the S-box maps 0 to the affine constant alone
    for (unsigned b = 1; b < 256; ++b) {
        if (gf_mul(a, uint8_t(b)) == 1) return uint8_t(b);
    }
    return 0;
}

uint8_t rotl8(uint8_t x, unsigned n) { return uint8_t(x << n | x >> (8 - n)); }

uint8_t sbox(uint8_t x) {
    uint8_t b = gf_inverse(x);
    return uint8_t(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

uint32_t pack(uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0) {
    return uint32_t(b3) << 24 | uint32_t(b2) << 16 | uint32_t(b1) << 8 | b0;
}

TEST(AesTables, EveryEntryMatchesGaloisFieldArithmetic) {
    uint8_t inverse_sbox[256] = {};
    for (unsigned x = 0; x < 256; ++x) inverse_sbox[sbox(uint8_t(x))] = uint8_t(x);

    for (unsigned i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const uint8_t x = uint8_t(i);
        const uint8_t s = sbox(x);
        const uint8_t is = inverse_sbox[x];
        EXPECT_EQ(aes_forward_table[x], pack(gf_mul(2, s), s, s, gf_mul(3, s)));
        EXPECT_EQ(aes_inverse_table[x], pack(gf_mul(14, is), gf_mul(9, is), gf_mul(13, is), gf_mul(11, is)));
        EXPECT_EQ(aes_inverse_sbox[x], is);
    }

    uint8_t power_of_x = 1;
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(aes_rcon[i], power_of_x) << "round " << i + 1;
        power_of_x = gf_mul(power_of_x, 2);
    }
}

}  // namespace
}  // namespace comflash
