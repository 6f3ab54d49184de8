// Packing: the layout planned within 4 GiB, the header and segment table
// written, each segment copied and encrypted in place, the checksum last.
#include "image/image_pack.h"

#include <cstring>

#include "engine/image_format.h"
#include "image/aes_encrypt.h"
#include "image/image_checksum.h"
#include "platform/secure_wipe.h"
#include "protocol/frame.h"

namespace comflash::tool {

std::optional<ImageLayout> plan_image(const std::array<uint64_t, 3>& segment_sizes, bool encrypted) {
    constexpr uint64_t LIMIT = 0xFFFFFFFFu;
    ImageLayout layout;
    layout.header_size = encrypted ? IMAGE_MIN_LENGTH_AES128 : IMAGE_MIN_LENGTH;
    uint64_t end = layout.header_size;
    for (size_t i = 0; i < segment_sizes.size(); ++i) {
        // Checked before the cast below, which would otherwise cut the size to 32 bits.
        if (segment_sizes[i] > LIMIT) return std::nullopt;
        const uint64_t stored = stored_length(uint32_t(segment_sizes[i]), encrypted);
        if (end + stored > LIMIT) return std::nullopt;
        layout.segments[i] = {uint32_t(end), uint32_t(segment_sizes[i]), uint32_t(stored)};
        end += stored;
    }
    // Plain segments of 5, 6 and 7 bytes after a 56-byte header start at 56, 61 and 67 and end at
    // 74, which becomes 76. Rounding can itself pass the limit, hence the test that follows.
    end = (end + 3) / 4 * 4;
    if (end > LIMIT) return std::nullopt;
    layout.image_length = uint32_t(end);
    return layout;
}

PackStatus pack_image(const std::array<std::vector<uint8_t>, 3>& segments, uint64_t info, const AesKey* key,
                      std::vector<uint8_t>& image) {
    const bool encrypted = key != nullptr;
    const std::optional<ImageLayout> layout =
        plan_image({segments[0].size(), segments[1].size(), segments[2].size()}, encrypted);
    if (!layout) return PackStatus::too_large;

    image.assign(layout->image_length, 0);
    // Words 0, 3 and 4 stay zero.
    uint8_t* header = image.data();
    put_le32(header + ImageHeader::IMAGE_LENGTH, layout->image_length);
    put_le32(header + ImageHeader::INFO_HI, uint32_t(info >> 32));
    put_le32(header + ImageHeader::INFO_LO, uint32_t(info));
    for (size_t i = 0; i < segments.size(); ++i) {
        put_le32(header + ImageHeader::SEGMENT_TABLE + 8 * i, layout->segments[i].offset);
        // The table holds the real length, not the padded one, so a reader can drop the padding.
        put_le32(header + ImageHeader::SEGMENT_TABLE + 8 * i + 4, layout->segments[i].length);
    }
    put_le16(header + ImageHeader::CIPHER_MODE, encrypted ? CIPHER_AES128 : CIPHER_NONE);
    put_le16(header + ImageHeader::KEY_LENGTH, encrypted ? uint16_t(ImageHeader::KEY_SIZE) : uint16_t(0));
    if (encrypted) std::memcpy(header + ImageHeader::KEY, key->data(), key->size());

    for (size_t i = 0; i < segments.size(); ++i) {
        const SegmentPlacement& place = layout->segments[i];
        uint8_t* destination = image.data() + place.offset;
        // An empty vector may return a null pointer, which memcpy must not be given.
        if (place.length != 0) std::memcpy(destination, segments[i].data(), place.length);
        // The zero padding of the last block is already there; encrypt in place.
        if (encrypted && !aes128_ecb_encrypt(*key, destination, destination, place.stored)) {
            // The buffer holds the key and unencrypted segments here. It is wiped before clear,
            // which would only set the size to zero.
            secure_wipe(image.data(), image.size());
            image.clear();
            return PackStatus::encryption_failed;
        }
    }
    // This comes last because the sum covers the header fields and the segments as stored, after
    // encryption.
    put_le32(header + ImageHeader::IMAGE_CHECKSUM, image_checksum(image.data(), image.size()));
    return PackStatus::ok;
}

}  // namespace comflash::tool
