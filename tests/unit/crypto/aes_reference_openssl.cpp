// The reference AES-128 ECB encryption natively, through OpenSSL's libcrypto.
#include "unit/crypto/aes_reference.h"

#include <openssl/evp.h>

#include <climits>

std::vector<uint8_t> encrypt_ecb_reference(const uint8_t key[16], const uint8_t* plain, size_t n) {
    // EVP_EncryptUpdate takes its length as an int, hence the INT_MAX limit; empty input also
    // gives an empty result.
    if (n % 16 != 0 || n == 0 || n > size_t(INT_MAX)) return {};
    std::vector<uint8_t> cipher(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return {};
    int written = 0;
    int tail = 0;
    // Padding goes off before any data: left on, 32 input bytes would give 48 of output, and the
    // final call would write past the end of cipher.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, cipher.data(), &written, plain, static_cast<int>(n)) == 1 &&
              EVP_EncryptFinal_ex(ctx, cipher.data() + written, &tail) == 1 && size_t(written) + size_t(tail) == n;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    return cipher;
}
