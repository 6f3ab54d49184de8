// AES-128 decryption with the equivalent inverse cipher of FIPS-197.
//
// The straight inverse cipher applies, per round, InvShiftRows, InvSubBytes,
// AddRoundKey and InvMixColumns. InvShiftRows and InvSubBytes commute, and
// InvMixColumns is linear, so AddRoundKey can move after it when the round
// key is passed through InvMixColumns first (done once, in the schedule).
// A round then reads, for output column j, row r of input column j - r
// (InvShiftRows), and looks each of those four bytes up in one table whose
// entry x is the InvMixColumns column of IS[x] placed in row 0; the rows
// 1 to 3 are that entry rotated right by 8, 16 and 24 bits.
#include "crypto/aes128_decrypt.h"

#include <new>

#include "platform/secure_wipe.h"

namespace comflash {

namespace {

constexpr uint32_t ROUNDS = 10;
constexpr uint32_t SCHEDULE_WORDS = 4 * (ROUNDS + 1);

inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// Right rotation by 8, 16 or 24 bits.
inline uint32_t ror(uint32_t x, unsigned bits) { return x >> bits | x << (32 - bits); }

// The forward S-box lives in bits 8 to 15 of the forward table.
inline uint32_t sbox(uint32_t x) { return aes_forward_table[x & 0xFF] >> 8 & 0xFF; }

inline uint32_t sub_word(uint32_t w) { return sbox(w >> 24) << 24 | sbox(w >> 16) << 16 | sbox(w >> 8) << 8 | sbox(w); }

inline uint32_t rot_word(uint32_t w) { return w << 8 | w >> 24; }

// InvMixColumns of one key column. The table holds InvMixColumns of IS[x],
// so indexing it with S[x] leaves the plain column transform.
inline uint32_t inv_mix_column(uint32_t w) {
    return aes_inverse_table[sbox(w >> 24)] ^ ror(aes_inverse_table[sbox(w >> 16)], 8) ^
           ror(aes_inverse_table[sbox(w >> 8)], 16) ^ ror(aes_inverse_table[sbox(w)], 24);
}

// One output column of an inner round: row 0 from column a, row 1 from b,
// row 2 from c, row 3 from d.
inline uint32_t inv_round_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t round_key) {
    return aes_inverse_table[a >> 24] ^ ror(aes_inverse_table[b >> 16 & 0xFF], 8) ^
           ror(aes_inverse_table[c >> 8 & 0xFF], 16) ^ ror(aes_inverse_table[d & 0xFF], 24) ^ round_key;
}

// The last round has no InvMixColumns: InvShiftRows and InvSubBytes alone.
inline uint32_t inv_final_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t round_key) {
    return (uint32_t(aes_inverse_sbox[a >> 24]) << 24 | uint32_t(aes_inverse_sbox[b >> 16 & 0xFF]) << 16 |
            uint32_t(aes_inverse_sbox[c >> 8 & 0xFF]) << 8 | uint32_t(aes_inverse_sbox[d & 0xFF])) ^
           round_key;
}

}  // namespace

void aes_expand_key(uint32_t words[44], const uint8_t key[16]) {
    for (uint32_t i = 0; i < 4; ++i) words[i] = load_be32(key + 4 * i);
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        uint32_t* w = words + 4 * i;
        w[4] = w[0] ^ sub_word(rot_word(w[3])) ^ uint32_t(aes_rcon[i]) << 24;
        w[5] = w[1] ^ w[4];
        w[6] = w[2] ^ w[5];
        w[7] = w[3] ^ w[6];
    }
}

void aes_make_decrypt_schedule(AesDecryptSchedule* schedule, const uint8_t* key) {
    uint32_t* k = schedule->words;
    aes_expand_key(k, key);
    // Decryption uses the round keys last to first.
    for (uint32_t low = 0, high = ROUNDS; low < high; ++low, --high) {
        for (uint32_t j = 0; j < 4; ++j) {
            uint32_t word = k[4 * low + j];
            k[4 * low + j] = k[4 * high + j];
            k[4 * high + j] = word;
        }
    }
    for (uint32_t i = 4; i < SCHEDULE_WORDS - 4; ++i) k[i] = inv_mix_column(k[i]);
}

AesDecryptSchedule* aes_new_decrypt_schedule(const uint8_t* key, uint32_t key_length) {
    if (key == nullptr || key_length != AES128_KEY_SIZE) return nullptr;
    AesDecryptSchedule* schedule = new (std::nothrow) AesDecryptSchedule;
    if (schedule == nullptr) return nullptr;
    aes_make_decrypt_schedule(schedule, key);
    return schedule;
}

void aes_free_schedule(AesDecryptSchedule* schedule) {
    if (schedule == nullptr) return;
    secure_wipe(schedule->words, sizeof schedule->words);
    delete schedule;
}

void aes_decrypt_block(const AesDecryptSchedule* schedule, const uint8_t input[16], uint8_t output[16]) {
    const uint32_t* k = schedule->words;
    uint32_t s0 = load_be32(input) ^ k[0];
    uint32_t s1 = load_be32(input + 4) ^ k[1];
    uint32_t s2 = load_be32(input + 8) ^ k[2];
    uint32_t s3 = load_be32(input + 12) ^ k[3];
    for (uint32_t r = 1; r < ROUNDS; ++r) {
        const uint32_t* rk = k + 4 * r;
        uint32_t t0 = inv_round_column(s0, s3, s2, s1, rk[0]);
        uint32_t t1 = inv_round_column(s1, s0, s3, s2, rk[1]);
        uint32_t t2 = inv_round_column(s2, s1, s0, s3, rk[2]);
        uint32_t t3 = inv_round_column(s3, s2, s1, s0, rk[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint32_t* rk = k + 4 * ROUNDS;
    store_be32(output, inv_final_column(s0, s3, s2, s1, rk[0]));
    store_be32(output + 4, inv_final_column(s1, s0, s3, s2, rk[1]));
    store_be32(output + 8, inv_final_column(s2, s1, s0, s3, rk[2]));
    store_be32(output + 12, inv_final_column(s3, s2, s1, s0, rk[3]));
}

}  // namespace comflash
