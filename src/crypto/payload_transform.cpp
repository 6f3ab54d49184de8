// The per-block payload transform: each data block goes from the caller's
// image into the engine's block buffer either copied or, for an encrypted
// image, decrypted with AES-128 in ECB mode, so that only the block about to
// be sent ever exists in decrypted form.
#include <cstring>

#include "comflash.h"
#include "crypto/aes128_decrypt.h"
#include "engine/download_engine.h"
#include "engine/image_format.h"

namespace comflash {

namespace {

// The destination is the engine's block buffer, MAX_BLOCK_LENGTH bytes: a
// length outside it would write past the buffer (or, negative, be read as a
// huge count), so it is refused before anything is written.
inline bool length_fits_block_buffer(int32_t length) {
    return length >= 0 && uint32_t(length) <= MAX_BLOCK_LENGTH;
}

}  // namespace

uint32_t DownloadEngine::transform_payload(const uint8_t* source, uint8_t* destination, int32_t offset,
                                           int32_t length) {
    if (cipher_mode == CIPHER_NONE) return copy_payload(source, destination, offset, length);
    if (cipher_mode == CIPHER_AES128) return decrypt_payload(source, destination, offset, length);
    return RESULT_INVALID_IMAGE;
}

uint32_t DownloadEngine::copy_payload(const uint8_t* source, uint8_t* destination, int32_t offset,
                                      int32_t length) {
    if (source == nullptr || destination == nullptr) return RESULT_INVALID_IMAGE;
    if (!length_fits_block_buffer(length)) return RESULT_INVALID_IMAGE;
    if (length > 0) std::memcpy(destination, source + offset, size_t(length));
    return RESULT_OK;
}

// ECB: every 16-byte block on its own, no chaining and no padding. A length
// that is not a multiple of 16 is rounded up to whole blocks, which the
// buffer's 93 blocks always hold.
uint32_t DownloadEngine::decrypt_payload(const uint8_t* source, uint8_t* destination, int32_t offset,
                                         int32_t length) {
    if (source == nullptr || destination == nullptr) return RESULT_INVALID_IMAGE;
    if (!length_fits_block_buffer(length)) return RESULT_INVALID_IMAGE;
    if (schedule == nullptr) return RESULT_INVALID_IMAGE;
    const uint8_t* from = source + offset;
    const uint32_t blocks = (uint32_t(length) + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE;
    for (uint32_t i = 0; i < blocks; ++i) {
        aes_decrypt_block(schedule, from + AES_BLOCK_SIZE * i, destination + AES_BLOCK_SIZE * i);
    }
    return RESULT_OK;
}

}  // namespace comflash
