// SHA-256 of an image with Windows CNG (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include "hex.h"
#include "report/sha256.h"

namespace comflash::tool {

std::string sha256_hex(const uint8_t* data, size_t size) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    // BCryptHashData takes a ULONG count: feed it in slices.
    constexpr size_t SLICE = size_t(1) << 20;
    // Empty input skips the loop and is hashed as zero bytes.
    for (size_t done = 0; ok && done < size;) {
        const size_t count = size - done < SLICE ? size - done : SLICE;
        ok = BCryptHashData(hash, const_cast<PUCHAR>(data + done), ULONG(count), 0) >= 0;
        done += count;
    }
    uint8_t digest[32];
    ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    // Runs after failures too; the hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok ? hex_bytes(digest, sizeof digest, "") : std::string();
}

}  // namespace comflash::tool
