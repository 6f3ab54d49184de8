// The payload transform: copy or decrypt one data block into a buffer of the caller's.
#include "crypto/payload_transform.h"

#include <cstring>

#include "comflash.h"
#include "crypto/cipher_mode.h"

namespace comflash::crypto {

uint32_t transform_payload(uint16_t cipher_mode, const AesDecryptSchedule* schedule, const uint8_t* source,
                           uint8_t* destination, uint32_t capacity, int32_t offset, int32_t length) {
    if (cipher_mode == CIPHER_NONE) return copy_payload(source, destination, capacity, offset, length);
    if (cipher_mode == CIPHER_AES128) return decrypt_payload(schedule, source, destination, capacity, offset, length);
    return RESULT_INVALID_IMAGE;
}

// A length outside the destination would write past it (or, negative, be
// read as a huge count), so it is refused before anything is written.
uint32_t copy_payload(const uint8_t* source, uint8_t* destination, uint32_t capacity, int32_t offset, int32_t length) {
    if (source == nullptr || destination == nullptr) return RESULT_INVALID_IMAGE;
    if (length < 0 || uint32_t(length) > capacity) return RESULT_INVALID_IMAGE;
    if (length > 0) std::memcpy(destination, source + offset, size_t(length));
    return RESULT_OK;
}

// ECB: every 16-byte block on its own, no chaining and no padding. A length
// that is not a multiple of 16 is rounded up to whole blocks, which must fit
// the destination too.
uint32_t decrypt_payload(const AesDecryptSchedule* schedule, const uint8_t* source, uint8_t* destination,
                         uint32_t capacity, int32_t offset, int32_t length) {
    if (source == nullptr || destination == nullptr) return RESULT_INVALID_IMAGE;
    if (length < 0) return RESULT_INVALID_IMAGE;
    const uint32_t blocks = (uint32_t(length) + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE;
    if (blocks > capacity / AES_BLOCK_SIZE) return RESULT_INVALID_IMAGE;
    if (schedule == nullptr) return RESULT_INVALID_IMAGE;
    const uint8_t* from = source + offset;
    for (uint32_t i = 0; i < blocks; ++i) {
        aes_decrypt_block(schedule, from + AES_BLOCK_SIZE * i, destination + AES_BLOCK_SIZE * i);
    }
    return RESULT_OK;
}

}  // namespace comflash::crypto
