// SHA-256 of a byte string by the system's crypto provider (OpenSSL's
// libcrypto on Linux, CNG on Windows): 64 lower-case hex digits, or an empty
// string when the provider fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace comflash::tool {

std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace comflash::tool
