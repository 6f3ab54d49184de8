// The values of an image's cipher mode: how its segments are stored.
#pragma once

#include <cstdint>

namespace comflash {

constexpr uint16_t CIPHER_NONE = 0;
constexpr uint16_t CIPHER_AES128 = 4;  // AES-128 in ECB mode, whole 16-byte blocks

}  // namespace comflash
