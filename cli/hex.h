// Hexadecimal text in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace comflash::tool {

// The value of one hex digit, or -1.
int hex_digit_value(char c);

// "0x0000ABCD" and "0x0102030405060708": fixed width, upper case.
std::string hex32(uint32_t value);
std::string hex64(uint64_t value);

// Bytes as two-digit lower-case pairs joined by `separator`.
std::string hex_bytes(const uint8_t* bytes, size_t count, std::string_view separator = " ");

// 1 to 16 hex digits, optionally after "0x"; nothing else, no sign, no spaces.
bool parse_hex_u64(std::string_view text, uint64_t& value);

}  // namespace comflash::tool
