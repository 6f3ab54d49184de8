// What the library must decide about an image, written down a second time
// from the format's rules (and not from src/engine), so that the fuzz targets
// can compare the library's verdicts with it:
//   valid:       at least 56 bytes, image_length equal to the length held,
//                image_checksum the sum of words 0, 1 and 3 to n-1 (n = length / 4);
//   accepted by a run: valid, cipher_mode 0 or 4, every segment inside the
//                image (an encrypted one in whole 16-byte blocks), and for
//                cipher_mode 4 at least 72 bytes and a key_length of 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace comflash::fuzz {

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline void put_le32_at(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

inline void put_le16_at(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

// A broken invariant is a finding: libFuzzer stores the input that led here.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

// The whole-image checksum over the first `size` bytes.
inline uint32_t image_sum(const uint8_t* image, size_t size) {
    uint32_t sum = 0;
    for (size_t word = 0; word < size / 4; ++word) {
        if (word != 2) sum += le32(image + 4 * word);
    }
    return sum;
}

// Makes an image of at least 56 bytes valid: image_length = size, checksum recomputed.
inline void seal_image(uint8_t* image, size_t size) {
    put_le32_at(image + 4, uint32_t(size));
    put_le32_at(image + 8, image_sum(image, size));
}

inline bool model_valid(const uint8_t* image, size_t size) {
    return size >= 56 && le32(image + 4) == size && image_sum(image, size) == le32(image + 8);
}

// The segments and the key lie inside the image. Only for a valid image.
inline bool model_bounds_ok(const uint8_t* image, size_t size) {
    const bool encrypted = le16(image + 52) == 4;
    if (encrypted && size < 72) return false;
    for (size_t entry = 0; entry < 3; ++entry) {
        const uint64_t offset = le32(image + 28 + 8 * entry);
        uint64_t stored = le32(image + 32 + 8 * entry);
        if (encrypted) stored = (stored + 15) / 16 * 16;
        if (offset + stored > size) return false;
    }
    return true;
}

inline bool model_run_accepts(const uint8_t* image, size_t size) {
    if (!model_valid(image, size)) return false;
    const uint16_t mode = le16(image + 52);
    if (mode != 0 && mode != 4) return false;
    if (mode == 4 && le16(image + 54) != 16) return false;
    return model_bounds_ok(image, size);
}

}  // namespace comflash::fuzz
