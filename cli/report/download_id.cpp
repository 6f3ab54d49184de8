// Download ids: UUIDs (version 4) from the OS's random source, and the
// check of one handed down.
#include "report/download_id.h"

#include <random>

namespace comflash::tool {

namespace {

constexpr const char* hex_digits = "0123456789abcdef";

bool hyphen_at(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string new_download_id() {
    // std::random_device reads the OS's source (getrandom or /dev/urandom;
    // rand_s with mingw-w64), not a seeded sequence that a cloned disk would
    // repeat.
    std::random_device source;
    std::uniform_int_distribution<unsigned> nibble(0, 15);
    std::string id;
    for (size_t i = 0; i < 36; ++i) {
        if (hyphen_at(i)) {
            id += '-';
        } else if (i == 14) {
            id += '4';  // the version
        } else if (i == 19) {
            id += hex_digits[8 + nibble(source) % 4];  // the variant: 10xx
        } else {
            id += hex_digits[nibble(source)];
        }
    }
    return id;
}

bool is_download_id(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphen_at(i) ? c != '-' : (c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
    }
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

}  // namespace comflash::tool
