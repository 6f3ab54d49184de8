// printable(): control bytes, C1 controls, invalid UTF-8 and the
// bidirectional overrides shown as \x escapes; the rest of the text kept.
#include "printable_text.h"

#include <cstdio>

namespace comflash::tool {

namespace {

void append_escaped(std::string& out, const std::string& text, size_t at, size_t length) {
    for (size_t i = at; i < at + length; ++i) {
        char code[8];
        // Without the cast to unsigned char, a byte such as 0x9B could be sign-extended and print
        // as "\xffffff9b", which the buffer would cut short.
        std::snprintf(code, sizeof code, "\\x%02x", unsigned(static_cast<unsigned char>(text[i])));
        out += code;
    }
}

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 when the bytes there are not one.
size_t utf8_sequence(const std::string& text, size_t at, char32_t& code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    size_t length = 0;
    // C0 and C1 could begin only overlong forms, and F5 and above only code points past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop below reads the following bytes, so a sequence cut off by the end of
    // the text counts as malformed.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: E0 82 9B decodes to 0x9B, below the 0x800 that three bytes
    // need, so a control character cannot pass in a longer spelling.
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

bool reorders_text(char32_t code) { return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069); }

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                append_escaped(out, text, i, 1);
            } else {
                out += char(byte);
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const size_t length = utf8_sequence(text, i, code);
        if (length == 0) {
            // Just one byte is given up, so that decoding resumes at the next: E2 followed by 'A'
            // becomes "\xe2A" and the letter is kept.
            append_escaped(out, text, i, 1);
            ++i;
        } else if (code <= 0x9F) {  // C1: U+0080 to U+009F, shown by its code as ASCII controls are
            // The code point is written here, not its two bytes: C2 9B comes out as "\x9b".
            out += "\\x";
            const char digits[] = "0123456789abcdef";
            out += digits[code >> 4];
            out += digits[code & 0xF];
            i += length;
        } else if (reorders_text(code)) {
            append_escaped(out, text, i, length);
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace comflash::tool
