// AES-128 ECB through Windows CNG (BCrypt), fed in slices of 1 MiB since
// BCryptEncrypt counts in ULONG.
#include "image/aes_encrypt.h"

#include <windows.h>
#include <bcrypt.h>

namespace comflash::tool {

namespace {

// An NTSTATUS is negative for warnings and errors.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool aes128_ecb_encrypt(const AesKey& key, const uint8_t* input, uint8_t* output, size_t size) {
    if (size % 16 != 0) return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_KEY_HANDLE key_handle = nullptr;
    // The chaining mode is set on the provider before the key is created, because the key takes
    // its mode from there.
    bool ok = succeeded(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0)) &&
              succeeded(BCryptGenerateSymmetricKey(algorithm, &key_handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                   ULONG(key.size()), 0));
    // BCryptEncrypt takes a ULONG count: feed it in slices.
    constexpr size_t SLICE = size_t(1) << 20;
    for (size_t done = 0; ok && done < size;) {
        const size_t count = size - done < SLICE ? size - done : SLICE;
        ULONG written = 0;
        // ECB needs no initialisation vector, and flags of 0 mean no padding, so the output is as
        // long as the input.
        ok = succeeded(BCryptEncrypt(key_handle, const_cast<PUCHAR>(input + done), ULONG(count), nullptr, nullptr, 0,
                                     output + done, ULONG(count), &written, 0)) &&
             written == count;
        done += count;
    }
    // The key goes before its provider, and is null if creation failed.
    if (key_handle != nullptr) BCryptDestroyKey(key_handle);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

}  // namespace comflash::tool
