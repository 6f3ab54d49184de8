// Building an image from three segment files: header, segment table,
// optional AES-128 encryption of the segments, whole-image checksum.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/aes_key.h"

namespace comflash::tool {

struct SegmentPlacement {
    uint32_t offset = 0;  // segment_offset
    uint32_t length = 0;  // segment_length: the real length
    uint32_t stored = 0;  // bytes it takes in the image (whole cipher blocks when encrypted)
};

struct ImageLayout {
    uint32_t header_size = 0;
    std::array<SegmentPlacement, 3> segments{};
    uint32_t image_length = 0;
};

// Where everything goes: the header, then entries 0, 1 and 2 one after the
// other, then zero bytes up to a multiple of 4 so that the checksum covers
// every byte of the image. nullopt when a length or an offset would not fit
// in 32 bits.
std::optional<ImageLayout> plan_image(const std::array<uint64_t, 3>& segment_sizes, bool encrypted);

enum class PackStatus { ok, too_large, encryption_failed };

// Builds the image into `image`. `info` is the 64-bit information value: the
// record get_fwinfo returns is this value least significant byte first.
// With a key, each segment is encrypted with AES-128-ECB, its last block
// padded with zero bytes.
PackStatus pack_image(const std::array<std::vector<uint8_t>, 3>& segments, uint64_t info, const AesKey* key,
                      std::vector<uint8_t>& image);

}  // namespace comflash::tool
