// The per-block payload transform: each data block goes from the caller's
// image into a block buffer either copied or, for an encrypted image,
// decrypted with AES-128 in ECB mode, so that only the block about to be sent
// ever exists in decrypted form.
//
// Each returns RESULT_OK, or RESULT_INVALID_IMAGE without writing anything.
// `destination` holds `capacity` bytes; `offset` moves the source only.
#pragma once

#include <cstdint>

#include "crypto/aes128_decrypt.h"

namespace comflash::crypto {

// By `cipher_mode` (CIPHER_NONE or CIPHER_AES128): copy_payload or decrypt_payload.
uint32_t transform_payload(uint16_t cipher_mode, const AesDecryptSchedule* schedule, const uint8_t* source,
                           uint8_t* destination, uint32_t capacity, int32_t offset, int32_t length);
uint32_t copy_payload(const uint8_t* source, uint8_t* destination, uint32_t capacity, int32_t offset, int32_t length);
// Decrypts whole 16-byte blocks: a length that is not a multiple of 16 is rounded up.
uint32_t decrypt_payload(const AesDecryptSchedule* schedule, const uint8_t* source, uint8_t* destination,
                         uint32_t capacity, int32_t offset, int32_t length);

}  // namespace comflash::crypto
