// An AES-128 ECB encryption from outside comflash (OpenSSL's libcrypto
// natively, Windows CNG under mingw), the independent oracle for our own
// decryption: the library itself has no encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Encrypts `n` bytes at `plain` (n a multiple of 16) block by block under
// `key`, without padding. Returns the n ciphertext bytes, or an empty vector
// when n is not a multiple of 16 or the provider fails.
std::vector<uint8_t> encrypt_ecb_reference(const uint8_t key[16], const uint8_t* plain, size_t n);
