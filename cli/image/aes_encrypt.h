// AES-128 in ECB mode from the platform's crypto provider (OpenSSL's
// libcrypto on Linux, CNG on Windows); the tool has no cipher code of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/aes_key.h"

namespace comflash::tool {

// Encrypts `size` bytes (a multiple of 16) block by block, no padding.
// `input` and `output` may be the same buffer. False when the provider fails
// or `size` is not a whole number of blocks.
bool aes128_ecb_encrypt(const AesKey& key, const uint8_t* input, uint8_t* output, size_t size);

}  // namespace comflash::tool
