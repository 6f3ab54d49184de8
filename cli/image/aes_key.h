// An AES-128 key held by the tool: wiped when it goes, never copied, never
// printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/secure_wipe.h"

namespace comflash::tool {

class AesKey {
public:
    AesKey() = default;
    ~AesKey() { secure_wipe(bytes_.data(), bytes_.size()); }
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    static constexpr size_t size() { return 16; }

private:
    std::array<uint8_t, 16> bytes_{};
};

// Exactly 32 hex digits, surrounding ASCII whitespace ignored.
bool parse_key_hex(std::string_view text, AesKey& key);

// A key file holds either exactly 16 raw bytes or 32 hex digits (surrounding
// whitespace ignored, e.g. a trailing newline).
bool parse_key_file(const std::vector<uint8_t>& content, AesKey& key);

}  // namespace comflash::tool
