// Firmware image format: the header, the whole-image checksum, the segment
// table, where each segment goes and the information record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes128_decrypt.h"
#include "crypto/cipher_mode.h"

namespace comflash {

constexpr uint32_t IMAGE_MIN_LENGTH = 56;         // words 0 to 12 and the two 16-bit fields
constexpr uint32_t IMAGE_MIN_LENGTH_AES128 = 72;  // the key follows at byte 56
constexpr uint32_t SEGMENT_COUNT = 3;

// The device address each segment table entry is programmed at.
constexpr uint32_t SEGMENT_TARGET[SEGMENT_COUNT] = {0x03000000u, 0x06000000u, 0x08000000u};
// The device receives the entries last to first.
constexpr uint32_t SEND_ORDER[SEGMENT_COUNT] = {2, 1, 0};

// Byte offsets of the header fields. The header is read from bytes wherever
// the image lies: it may start at any address.
struct ImageHeader {
    static constexpr size_t IMAGE_LENGTH = 4;
    static constexpr size_t IMAGE_CHECKSUM = 8;
    static constexpr size_t INFO_HI = 20;
    static constexpr size_t INFO_LO = 24;
    static constexpr size_t SEGMENT_TABLE = 28;  // three entries of offset and length
    static constexpr size_t CIPHER_MODE = 52;
    static constexpr size_t KEY_LENGTH = 54;
    static constexpr size_t KEY = 56;
    static constexpr size_t KEY_SIZE = 16;
};

// The 8-byte information record: info_lo then info_hi, each least
// significant byte first.
struct FirmwareInfo {
    uint8_t bytes[8];
};

struct SegmentEntry {
    uint32_t segment_offset;
    uint32_t segment_length;
};

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline SegmentEntry segment_entry(const uint8_t* image, uint32_t entry) {
    const uint8_t* field = image + ImageHeader::SEGMENT_TABLE + 8 * entry;
    return {load_le32(field), load_le32(field + 4)};
}

// Bytes a segment occupies in the image: an encrypted segment holds whole
// cipher blocks, its last one padded.
inline uint64_t stored_length(uint32_t segment_length, bool encrypted) {
    if (!encrypted) return segment_length;
    return (uint64_t(segment_length) + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
}

// Adds `count` little-endian words starting at `words` to `initial`, modulo 2^32.
uint32_t sum_words(uint32_t initial, const uint8_t* words, uint32_t count);

// RESULT_OK when the image's length and checksum hold; writes the information
// record to `info` (when not null) only then.
uint32_t validate_image(const uint8_t* image, uint32_t length, uint8_t* info);

// RESULT_OK when every segment, and for CIPHER_AES128 the key and each
// segment's last whole cipher block, lie inside the image. Call only on an
// image that passed validate_image.
uint32_t check_image_bounds(const uint8_t* image);

}  // namespace comflash
