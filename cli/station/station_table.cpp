// The table fitted to the terminal: names shortened from their start with
// an ellipsis, then columns dropped, counting columns in UTF-8 characters.
#include "station/station_table.h"

#include <algorithm>

namespace comflash::tool {

namespace {

constexpr const char* ELLIPSIS = "\u2026";  // one column, three bytes
constexpr size_t GAP = 2;                   // between two columns
// The port's name is shortened down to this before the counts go: the end
// of a /dev/serial/by-id name ("A10K1234-if00-port0") tells the ports apart.
constexpr size_t PORT_KEPT = 20;

// Columns a UTF-8 text takes: one per character (the port names and
// states are plain text; "…" is the only wide byte sequence).
size_t columns_of(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(const std::string& text, size_t width) {
    const size_t used = columns_of(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

size_t widest(const std::vector<TableRow>& rows, std::string TableRow::*field) {
    size_t width = 0;
    for (const TableRow& row : rows) width = std::max(width, columns_of(row.*field));
    return width;
}

}  // namespace

std::string shorten_from_start(const std::string& text, size_t width) {
    if (columns_of(text) <= width) return text;
    if (width == 0) return std::string();
    // Keep the last width - 1 characters, whole UTF-8 sequences only.
    size_t keep = width - 1;
    size_t at = text.size();
    while (at > 0 && keep > 0) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --keep;
    }
    return ELLIPSIS + text.substr(at);
}

std::vector<std::string> fit_table(const std::vector<TableRow>& rows, size_t columns) {
    const size_t limit = columns > 1 ? columns - 1 : size_t(-1) / 2;
    const size_t number = widest(rows, &TableRow::number);
    const size_t port_full = widest(rows, &TableRow::port);
    const size_t counts = widest(rows, &TableRow::counts);
    const size_t state = widest(rows, &TableRow::state);
    size_t details = 0;
    for (const TableRow& row : rows) {
        size_t width = 0;
        for (const std::string& detail : row.details) width += columns_of(detail);
        details = std::max(details, width);
    }
    // Number and state first; then the port, shortened down to its end; then
    // the counts; the details take what is left, the port making room for
    // them down to PORT_KEPT.
    const size_t fixed = number + GAP + state;
    const size_t with_counts = fixed + GAP + counts + GAP;
    const size_t port_kept = std::min(port_full, PORT_KEPT);
    size_t port = 0;
    bool show_counts = true;
    if (limit >= with_counts + port_kept) {
        const size_t room = limit - with_counts;
        port = std::min(port_full, std::max(port_kept, room > details ? room - details : 0));
    } else {
        show_counts = false;
        port = limit >= fixed + GAP + 1 ? std::min(port_full, limit - fixed - GAP) : 0;
    }

    std::vector<std::string> lines;
    for (const TableRow& row : rows) {
        std::string line = std::string(number - columns_of(row.number), ' ') + row.number + std::string(GAP, ' ');
        if (port > 0) line += padded(shorten_from_start(row.port, port), port) + std::string(GAP, ' ');
        if (show_counts) line += padded(row.counts, counts) + std::string(GAP, ' ');
        line += row.state;
        for (const std::string& detail : row.details) {
            if (columns_of(line) + columns_of(detail) > limit) break;
            line += detail;
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace comflash::tool
