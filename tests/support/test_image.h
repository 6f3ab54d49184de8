// Builds valid firmware images for tests: header, segment table, cipher
// fields and whole-image checksum. Segment data follows the header (56 bytes,
// or 72 when the image carries a key) in table order, entry 0 first.
//
// Typical use:
//     TestImageContents contents;
//     contents.segments = {pattern_bytes(100, 1), pattern_bytes(3000, 2), {}};
//     std::vector<uint8_t> image = make_test_image(contents);
// and to break one field on purpose after the checksum was made:
//     set_le32(image, segment_length_field(1), 0xFFFFFFFF);   // checksum now stale
//     refresh_checksum(image);                                // or make it valid again
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace comflash::testing {

// An AES-128 ECB encryptor without padding (n a multiple of 16), such as
// encrypt_ecb_reference in tests/unit/crypto/aes_reference.h.
using EncryptFn = std::vector<uint8_t> (*)(const uint8_t key[16], const uint8_t* plain, size_t n);

struct TestImageContents {
    // The bytes of segment table entries 0, 1 and 2 as the device is to
    // receive them (plaintext). Each entry's segment_length is the size here.
    std::array<std::vector<uint8_t>, 3> segments;

    // Bytes to store for an entry instead of deriving them from `segments`,
    // e.g. ciphertext made by the caller. segment_length stays the size of
    // segments[i]; the stored size is whatever is given here.
    std::array<std::optional<std::vector<uint8_t>>, 3> stored;

    // Header words that the library does not interpret, and the information record.
    uint32_t word0 = 0x434D4631;
    uint32_t word3 = 0;
    uint32_t word4 = 0;
    uint32_t info_hi = 0;
    uint32_t info_lo = 0;

    uint16_t cipher_mode = 0;  // CIPHER_NONE; 4 is CIPHER_AES128
    uint16_t key_length = 16;  // written whenever the header has a key field
    std::array<uint8_t, 16> key{};
    // A 72-byte header with key_length and key also for a cipher_mode other
    // than CIPHER_AES128 (which always gets one). Without it, a plain image's
    // key_length field is written as 0 and the segments start at byte 56.
    bool with_key = false;

    // For CIPHER_AES128, how entries without `stored` bytes are encrypted:
    // the plaintext, zero-padded to whole 16-byte blocks, goes through this
    // function. When null, the padded plaintext is stored unencrypted (the
    // device then receives its decryption, which suits tests that look only
    // at the traffic).
    EncryptFn encrypt = nullptr;

    // Extra bytes appended after the last segment (counted in image_length).
    std::vector<uint8_t> trailer;
};

// Header field offsets for set_le32/set_le16.
constexpr size_t IMAGE_LENGTH_FIELD = 4;
constexpr size_t IMAGE_CHECKSUM_FIELD = 8;
constexpr size_t INFO_HI_FIELD = 20;
constexpr size_t INFO_LO_FIELD = 24;
constexpr size_t CIPHER_MODE_FIELD = 52;
constexpr size_t KEY_LENGTH_FIELD = 54;
constexpr size_t KEY_FIELD = 56;
constexpr size_t segment_offset_field(uint32_t entry) { return 28 + 8 * size_t(entry); }
constexpr size_t segment_length_field(uint32_t entry) { return 32 + 8 * size_t(entry); }

// A complete image with image_length and image_checksum filled in.
std::vector<uint8_t> make_test_image(const TestImageContents& contents);

// Overwrites a little-endian field in place; the checksum is left as it was.
void set_le32(std::vector<uint8_t>& image, size_t offset, uint32_t value);
void set_le16(std::vector<uint8_t>& image, size_t offset, uint16_t value);
uint32_t get_le32(const std::vector<uint8_t>& image, size_t offset);

// The checksum rule: words 0, 1 and 3 to n-1 with n = size / 4, modulo 2^32.
uint32_t compute_image_checksum(const std::vector<uint8_t>& image);
// Stores compute_image_checksum() into the checksum field (image_length is not touched).
void refresh_checksum(std::vector<uint8_t>& image);

// Where an entry's bytes lie, as the segment table says.
size_t segment_offset_of(const std::vector<uint8_t>& image, uint32_t entry);
uint32_t segment_length_of(const std::vector<uint8_t>& image, uint32_t entry);

// Deterministic, non-repeating-looking bytes: n bytes from a seed.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed);

}  // namespace comflash::testing
