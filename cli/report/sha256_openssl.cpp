// SHA-256 of an image with OpenSSL's digest (POSIX builds).
#include <openssl/evp.h>

#include "hex.h"
#include "report/sha256.h"

namespace comflash::tool {

std::string sha256_hex(const uint8_t* data, size_t size) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) return {};
    return hex_bytes(digest, length, "");
}

}  // namespace comflash::tool
