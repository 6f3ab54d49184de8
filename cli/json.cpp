/*
 * Writes JSON by appending text and reads flat objects back in a single forward pass. When an
 * object is built, key places the comma and the quoted name before each add appends its value, so
 * the body is a complete member list between calls. Parsing puts one Reader over the caller's
 * text, and its methods share a position that never moves back. A failed read is therefore not
 * undone, and parse_flat_json gives up at the first mismatch.
 */
#include "json.h"

#include <cstdio>

namespace comflash::tool {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8_sequence_length(std::string_view text, size_t i) {
    // Plain char may be signed, so bytes from 0x80 up must be compared as unsigned.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    // A second byte normally lies between 80 and BF. Some lead bytes narrow that range, which is
    // why it is checked apart from the later bytes.
    unsigned min_second = 0x80, max_second = 0xBF;
    if (lead < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. A
    // continuation byte in lead position falls through to the final else.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) min_second = 0xA0;  // overlong
        if (lead == 0xED) max_second = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) min_second = 0x90;
        // F4 followed by 90 or more would pass U+10FFFF, the last code point.
        if (lead == 0xF4) max_second = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and leaving here keeps the reads below
    // in bounds.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < min_second || byte(i + 1) > max_second) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// Picks the shortest encoding for the value. U+20AC is below 0x10000 and takes three bytes: 0xE0 |
// 2, 0x80 | 2 and 0x80 | 0x2C, giving E2 82 AC. Surrogates are not checked here; the string reader
// has already paired or refused them.
void append_utf8(std::string& out, unsigned code_point) {
    if (code_point < 0x80) {
        out += char(code_point);
    } else if (code_point < 0x800) {
        out += char(0xC0 | code_point >> 6);
        out += char(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += char(0xE0 | code_point >> 12);
        out += char(0x80 | (code_point >> 6 & 0x3F));
        out += char(0x80 | (code_point & 0x3F));
    } else {
        out += char(0xF0 | code_point >> 18);
        out += char(0x80 | (code_point >> 12 & 0x3F));
        out += char(0x80 | (code_point >> 6 & 0x3F));
        out += char(0x80 | (code_point & 0x3F));
    }
}

// Holds a view, not a copy, so the parsed text must outlive the reader. Methods returning false
// may already have moved the position or filled part of their output.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n'))
            ++pos_;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip_space();
        return pos_ < text_.size() && text_[pos_] == c;
    }

    // Succeeds only at the closing quote; text that ends earlier is refused. Leading white space
    // is skipped by take, but white space inside the quotes is kept.
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        unsigned low = 0;
                        if (!(pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u'))
                            return false;
                        pos_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Each half of a surrogate pair carries ten bits. D83D DE00 gives 0x10000
                        // + (0x3D << 10) + 0x200 = 0x1F600. A high half without a low one, or a
                        // low half on its own, makes the whole string fail.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        return false;
                    }
                    append_utf8(out, unit);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    bool scalar(JsonScalar& value) {
        skip_space();
        // peek leaves the quote in place because string() expects to consume it.
        if (peek('"')) {
            value.kind = JsonScalar::Kind::string;
            return string(value.text);
        }
        for (const char* word : {"true", "false", "null"}) {
            const std::string_view w(word);
            // substr shortens itself at the end of the text, so a cut-off word such as "tru"
            // compares unequal instead of reading past it.
            if (text_.substr(pos_, w.size()) == w) {
                pos_ += w.size();
                value.kind = w == "null" ? JsonScalar::Kind::null : JsonScalar::Kind::boolean;
                value.text = word;
                return true;
            }
        }
        // A number: optional minus, digits, optional fraction and exponent.
        const size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        const size_t digits = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        // No digit was found, so this is not a number. Nested objects and arrays also end here,
        // since '{' and '[' match none of the cases above.
        if (pos_ == digits) return false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            const size_t fraction = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            if (pos_ == fraction) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            const size_t exponent = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            if (pos_ == exponent) return false;
        }
        value.kind = JsonScalar::Kind::number;
        // The number stays as written, so large integers lose no precision and cannot overflow
        // here; converting it is left to the caller.
        value.text = std::string(text_.substr(start, pos_ - start));
        return true;
    }

private:
    // Reads exactly four hex digits, the first as the highest: "20AC" gives 0x20AC. The length
    // check up front lets the loop index without testing for the end.
    bool hex4(unsigned& unit) {
        if (pos_ + 4 > text_.size()) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[pos_++];
            int v = -1;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            if (v < 0) return false;
            unit = unit << 4 | unsigned(v);
        }
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            // Backslash, u, four digits and the terminator need seven bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
            ++i;
        } else {
            const size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD
                // Skips a single byte, so valid text right after a broken sequence survives: E2 41
                // becomes U+FFFD followed by A.
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
        }
    }
    return out + "\"";
}

void JsonObject::key(std::string_view name) {
    // An empty body means this is the first member, which takes no comma.
    if (!body_.empty()) body_ += ',';
    body_ += json_string(name);
    body_ += ':';
}

JsonObject& JsonObject::add(std::string_view name, std::string_view value) {
    key(name);
    body_ += json_string(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, uint64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, int value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
}

// The value is inserted unchecked and unescaped, so malformed text here would spoil the whole
// object.
JsonObject& JsonObject::add_raw(std::string_view name, std::string_view json) {
    key(name);
    body_.append(json);
    return *this;
}

// Clears earlier contents first. On false, fields may still hold the members read before the
// error, so callers must check the result before using them.
bool parse_flat_json(std::string_view text, std::map<std::string, JsonScalar>& fields) {
    fields.clear();
    Reader reader(text);
    if (!reader.take('{')) return false;
    if (!reader.take('}')) {
        do {
            std::string name;
            JsonScalar value;
            reader.skip_space();
            if (!reader.string(name)) return false;
            if (!reader.take(':')) return false;
            if (!reader.scalar(value)) return false;
            // A repeated name overwrites the earlier value, so the last one wins.
            fields[name] = value;
        } while (reader.take(','));
        // A trailing comma never gets this far: after ',' the loop demands another quoted name, so
        // {"a":1,} is refused.
        if (!reader.take('}')) return false;
    }
    reader.skip_space();
    // Anything but white space after the closing brace makes the parse fail, so two objects in one
    // text are refused.
    return reader.at_end();
}

}  // namespace comflash::tool
