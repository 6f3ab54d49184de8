// The line being typed for --watch=enter, key by key.
#include "station/typed_lines.h"

namespace comflash::tool {

std::vector<std::string> TypedLines::add(const std::string& keys) {
    std::vector<std::string> lines;
    for (char c : keys) {
        const bool was_cr = after_cr_;
        after_cr_ = c == '\r';
        if (c == '\n' && was_cr) continue;
        if (c == '\r' || c == '\n') {
            lines.push_back(line_);
            line_.clear();
        } else if (c == '\x7f' || c == '\b') {
            if (!line_.empty()) line_.pop_back();
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            line_ += c;
        }
    }
    return lines;
}

}  // namespace comflash::tool
