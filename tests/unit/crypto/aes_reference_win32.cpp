// The reference AES-128 ECB encryption on Windows, through CNG (bcrypt).
#include "unit/crypto/aes_reference.h"

#include <windows.h>
#include <bcrypt.h>

namespace {

// Zero and informational codes count as success; warnings and errors are negative.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

std::vector<uint8_t> encrypt_ecb_reference(const uint8_t key[16], const uint8_t* plain, size_t n) {
    // 0xFFFFFFF0 is the largest multiple of 16 that fits a 32-bit ULONG, so the casts of n below
    // lose nothing.
    if (n % 16 != 0 || n == 0 || n > 0xFFFFFFF0u) return {};
    std::vector<uint8_t> cipher(n);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0))) return {};
    BCRYPT_KEY_HANDLE key_handle = nullptr;
    ULONG written = 0;
    // ECB is set before the key is made, because a key takes its chaining mode from the algorithm
    // handle at creation and the default is CBC. The final 0 passed to BCryptEncrypt means no
    // padding.
    bool ok =
        succeeded(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                                    reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                    sizeof(BCRYPT_CHAIN_MODE_ECB), 0)) &&
        succeeded(BCryptGenerateSymmetricKey(algorithm, &key_handle, nullptr, 0, const_cast<PUCHAR>(key), 16, 0)) &&
        succeeded(BCryptEncrypt(key_handle, const_cast<PUCHAR>(plain), static_cast<ULONG>(n), nullptr, nullptr, 0,
                                cipher.data(), static_cast<ULONG>(n), &written, 0)) &&
        written == n;
    // Still null when a step before key creation failed.
    if (key_handle != nullptr) BCryptDestroyKey(key_handle);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return {};
    return cipher;
}
