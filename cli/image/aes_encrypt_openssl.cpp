// AES-128 ECB through OpenSSL's EVP, without padding, fed in slices of
// 1 MiB since EVP counts in int.
#include "image/aes_encrypt.h"

#include <openssl/evp.h>

namespace comflash::tool {

bool aes128_ecb_encrypt(const AesKey& key, const uint8_t* input, uint8_t* output, size_t size) {
    if (size % 16 != 0) return false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return false;
    bool ok = EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1;
    // EVP takes an int count: feed it in slices.
    constexpr size_t SLICE = size_t(1) << 20;
    // A slice is a multiple of 16 bytes, so no block is split and each update must write exactly
    // what it read.
    for (size_t done = 0; ok && done < size;) {
        const size_t count = size - done < SLICE ? size - done : SLICE;
        int written = 0;
        ok = EVP_EncryptUpdate(context, output + done, &written, input + done, static_cast<int>(count)) == 1 &&
             size_t(written) == count;
        done += count;
    }
    // With padding off, finalising must produce no bytes.
    uint8_t tail[16];
    int tail_length = 0;
    ok = ok && EVP_EncryptFinal_ex(context, tail, &tail_length) == 1 && tail_length == 0;
    EVP_CIPHER_CTX_free(context);  // clears the expanded key
    return ok;
}

}  // namespace comflash::tool
