// One line of a terminal display that never wraps: fields are dropped, the
// least important first, and the bar narrowed, until the line fits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace comflash::tool {

constexpr unsigned BAR_CELLS = 30;      // between the brackets, when there is room
constexpr unsigned BAR_MIN_CELLS = 10;  // narrower than this, the bar goes

struct LineField {
    std::string text;         // ignored for the bar
    unsigned importance = 0;  // dropped in order of rising importance
    bool bar = false;         // the progress bar, drawn at `percent`
};

// Columns `text` takes on a terminal: its UTF-8 characters.
size_t display_width(const std::string& text);

// The fields in their order, two spaces apart, in at most `width` columns;
// a single field that is still too wide is cut.
std::string fit_line(std::vector<LineField> fields, unsigned percent, size_t width);

}  // namespace comflash::tool
