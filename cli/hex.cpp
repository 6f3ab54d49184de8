// Hexadecimal digits, 0x-prefixed 32- and 64-bit values, bytes as hex
// text, and hex text read back into a 64-bit value.
#include "hex.h"

#include <cstdio>

namespace comflash::tool {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The low half drops its own "0x": "0x01020304" and "05060708" join into one number.
std::string hex64(uint64_t value) { return hex32(uint32_t(value >> 32)) + hex32(uint32_t(value)).substr(2); }

std::string hex_bytes(const uint8_t* bytes, size_t count, std::string_view separator) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

bool parse_hex_u64(std::string_view text, uint64_t& value) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Leading zeros count towards the 16 digits, and a bare "0x" is refused as empty.
    if (text.empty() || text.size() > 16) return false;
    uint64_t result = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0) return false;
        result = result << 4 | uint64_t(digit);
    }
    // Written only on success, so a failed parse leaves the caller's value alone.
    value = result;
    return true;
}

}  // namespace comflash::tool
