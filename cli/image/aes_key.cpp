// Reading a key: 32 hex digits with spaces around them, or a key file of
// 16 raw bytes or of that text.
#include "image/aes_key.h"

#include "hex.h"

namespace comflash::tool {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool parse_key_hex(std::string_view text, AesKey& key) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.size() != 2 * AesKey::size()) return false;
    // All digits are checked before the first byte is written, so bad text leaves the key
    // unchanged.
    for (char c : text) {
        if (hex_digit_value(c) < 0) return false;
    }
    for (size_t i = 0; i < AesKey::size(); ++i) {
        key.data()[i] = uint8_t(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
    }
    return true;
}

bool parse_key_file(const std::vector<uint8_t>& content, AesKey& key) {
    // The length alone decides: 16 bytes are raw even if they look like text, since hex text needs
    // at least 32.
    if (content.size() == AesKey::size()) {
        for (size_t i = 0; i < AesKey::size(); ++i) key.data()[i] = content[i];
        return true;
    }
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    return parse_key_hex(text, key);
}

}  // namespace comflash::tool
