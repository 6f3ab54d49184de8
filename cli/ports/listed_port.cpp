// The port list's pieces that are the same on every OS: natural name order
// and the latency timer's text.
#include "ports/ports.h"

namespace comflash::tool {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 as the digit runs [a, a_end) and [b, b_end) compare as numbers.
int compare_numbers(const std::string& a, size_t i, size_t i_end, const std::string& b, size_t j, size_t j_end) {
    while (i < i_end && a[i] == '0') ++i;
    while (j < j_end && b[j] == '0') ++j;
    // With leading zeros gone, the longer run is the larger number: "10" beats "9" by length
    // alone. Nothing is converted to an integer, so a run of any length cannot overflow.
    if (i_end - i != j_end - j) return i_end - i < j_end - j ? -1 : 1;
    const int order = a.compare(i, i_end - i, b, j, j_end - j);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

std::optional<uint32_t> parse_latency_timer(const std::string& text) {
    // The attribute is "16"; a driver's timer is one byte.
    if (text.empty() || text.size() > 3) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t i_end = i;
            size_t j_end = j;
            while (i_end < a.size() && is_digit(a[i_end])) ++i_end;
            while (j_end < b.size() && is_digit(b[j_end])) ++j_end;
            const int order = compare_numbers(a, i, i_end, b, j, j_end);
            if (order != 0) return order < 0;
            i = i_end;
            j = j_end;
        } else {
            // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is
            // signed.
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // A name that is the start of the other comes first.
    if ((i == a.size()) != (j == b.size())) return i == a.size();
    return a < b;  // equal as numbers ("ttyS01", "ttyS1"): still one order
}

}  // namespace comflash::tool
