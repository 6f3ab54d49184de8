// The firmware image as the tool sees it: header offsets, cipher modes, the
// segment table's device addresses and the whole-image checksum rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace comflash::tool {

constexpr uint32_t HEADER_SIZE = 56;        // words 0 to 12, cipher_mode, key_length
constexpr uint32_t HEADER_SIZE_KEYED = 72;  // the 16-byte key follows at byte 56

constexpr size_t OFFSET_WORD0 = 0;
constexpr size_t OFFSET_IMAGE_LENGTH = 4;
constexpr size_t OFFSET_IMAGE_CHECKSUM = 8;
constexpr size_t OFFSET_WORD3 = 12;
constexpr size_t OFFSET_WORD4 = 16;
constexpr size_t OFFSET_INFO_HI = 20;
constexpr size_t OFFSET_INFO_LO = 24;
constexpr size_t OFFSET_SEGMENT_TABLE = 28;  // entries of segment_offset, segment_length
constexpr size_t OFFSET_CIPHER_MODE = 52;
constexpr size_t OFFSET_KEY_LENGTH = 54;
constexpr size_t OFFSET_KEY = 56;

constexpr uint16_t CIPHER_NONE = 0;
constexpr uint16_t CIPHER_AES128 = 4;
constexpr uint16_t AES128_KEY_LENGTH = 16;
constexpr uint32_t AES_BLOCK_SIZE = 16;

constexpr uint32_t SEGMENT_COUNT = 3;
// Device address of each segment table entry.
constexpr uint32_t SEGMENT_TARGET[SEGMENT_COUNT] = {0x03000000u, 0x06000000u, 0x08000000u};
// The device receives the entries last to first.
constexpr uint32_t SEND_ORDER[SEGMENT_COUNT] = {2, 1, 0};

// Bytes a segment occupies in the image: an encrypted segment holds whole
// cipher blocks, its last one padded.
inline uint64_t stored_length(uint32_t segment_length, bool encrypted) {
    if (!encrypted) return segment_length;
    return (uint64_t(segment_length) + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
}

// Sum modulo 2^32 of the 32-bit words 0, 1 and 3 to n-1, n = size / 4: the
// value image_checksum must hold. The last 1 to 3 bytes of a size that is not
// a multiple of 4 are not covered.
uint32_t image_checksum(const uint8_t* image, size_t size);

}  // namespace comflash::tool
