// Where the segments of an image go: the device address of each segment
// table entry, the order the device receives them in, and the bytes each
// takes in the image.
#pragma once

#include <cstdint>

#include "crypto/aes128_decrypt.h"
#include "engine/image_format.h"

namespace comflash::tool {

// The library sends these from the segment loop (engine/download_engine.cpp)
// and exports no header with them.
constexpr uint32_t SEGMENT_TARGET[SEGMENT_COUNT] = {0x03000000u, 0x06000000u, 0x08000000u};
// The device receives the entries last to first.
constexpr uint32_t SEND_ORDER[SEGMENT_COUNT] = {2, 1, 0};

// Bytes a segment occupies in the image: an encrypted segment holds whole
// cipher blocks, its last one padded.
inline uint64_t stored_length(uint32_t segment_length, bool encrypted) {
    if (!encrypted) return segment_length;
    return (uint64_t(segment_length) + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
}

}  // namespace comflash::tool
