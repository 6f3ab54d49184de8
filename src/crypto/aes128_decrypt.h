// AES-128 decryption (FIPS-197), table-driven, in the form of the equivalent
// inverse cipher. The library only ever decrypts: images are encrypted by the
// tool that packs them.
#pragma once

#include <cstdint>

namespace comflash {

// 11 round keys of 4 words in the order decryption uses them: round key 0 is
// the last of the key expansion, round key 10 the key itself, and round keys
// 1 to 9 have InvMixColumns applied. Each word is one column, row 0 in the
// most significant byte.
struct AesDecryptSchedule {
    uint32_t words[44];
};

constexpr uint32_t AES_BLOCK_SIZE = 16;
constexpr uint32_t AES128_KEY_SIZE = 16;

// Entry x holds 2•S[x], S[x], S[x], 3•S[x] from the most significant byte
// down; it is also the S-box, read from bits 8 to 15.
extern const uint32_t aes_forward_table[256];
// Entry x holds 14•IS[x], 9•IS[x], 13•IS[x], 11•IS[x] from the most
// significant byte down; the other three columns are its rotations.
extern const uint32_t aes_inverse_table[256];
extern const uint8_t aes_inverse_sbox[256];
// First bytes of Rcon[1] to Rcon[10].
extern const uint8_t aes_rcon[10];

// The 44 words of the FIPS-197 key expansion of a 16-byte key.
void aes_expand_key(uint32_t words[44], const uint8_t key[16]);

// Fills `schedule` from a 16-byte key.
void aes_make_decrypt_schedule(AesDecryptSchedule* schedule, const uint8_t* key);

// A schedule for `key`, or null when `key_length` is not 16 or memory is short.
// Release it with aes_free_schedule.
AesDecryptSchedule* aes_new_decrypt_schedule(const uint8_t* key, uint32_t key_length);

// Wipes the schedule, then frees it; null is ignored.
void aes_free_schedule(AesDecryptSchedule* schedule);

// Decrypts one 16-byte block. All of `input` is read before `output` is
// written, so the two may be the same buffer.
void aes_decrypt_block(const AesDecryptSchedule* schedule, const uint8_t input[16], uint8_t output[16]);

}  // namespace comflash
