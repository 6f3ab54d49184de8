// Fitting a line to the terminal: the least important field dropped until
// the rest and the narrowest bar fit, then the bar given the room left.
#include "flash/line_fit.h"

#include <algorithm>

#include "flash/progress.h"

namespace comflash::tool {

namespace {

constexpr size_t GAP = 2;

// The width of the fields but the bar, with their gaps.
size_t fixed_width(const std::vector<LineField>& fields) {
    size_t width = fields.empty() ? 0 : (fields.size() - 1) * GAP;
    for (const LineField& f : fields) width += f.bar ? 2 : display_width(f.text);  // the bar's brackets
    return width;
}

bool has_bar(const std::vector<LineField>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const LineField& f) { return f.bar; });
}

}  // namespace

size_t display_width(const std::string& text) {
    // Every byte but a UTF-8 continuation byte starts a character.
    return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

std::string fit_line(std::vector<LineField> fields, unsigned percent, size_t width) {
    for (;;) {
        const size_t fixed = fixed_width(fields);
        const size_t needed = fixed + (has_bar(fields) ? BAR_MIN_CELLS : 0);
        if (needed <= width || fields.size() <= 1) break;
        const auto least = std::min_element(fields.begin(), fields.end(), [](const LineField& a, const LineField& b) {
            return a.importance < b.importance;
        });
        fields.erase(least);
    }
    const size_t fixed = fixed_width(fields);
    const size_t room = width > fixed ? width - fixed : 0;
    const unsigned cells = unsigned(std::min<size_t>(BAR_CELLS, room));
    std::string line;
    for (const LineField& f : fields) {
        if (!line.empty()) line += std::string(GAP, ' ');
        line += f.bar ? progress_bar(percent, cells) : f.text;
    }
    if (display_width(line) > width) {
        // One field left and still too wide: cut it at a character boundary.
        size_t columns = 0, end = 0;
        while (end < line.size() && columns < width) {
            ++end;
            while (end < line.size() && (uint8_t(line[end]) & 0xC0) == 0x80) ++end;
            ++columns;
        }
        line.resize(end);
    }
    return line;
}

}  // namespace comflash::tool
