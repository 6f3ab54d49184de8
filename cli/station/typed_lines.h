// Line editing for a station's --watch=enter: keys as they are typed (the
// terminal echoes none) applied to the line being typed, and the lines that
// Enter ends. Pure logic, apart from the terminal and its reader thread.
#pragma once

#include <string>
#include <vector>

namespace comflash::tool {

class TypedLines {
public:
    // The keys typed since the last look, applied to the line being typed;
    // returns the lines Enter ended. CR, LF and CR LF each end a line;
    // Backspace and Delete take back the last character; other control
    // characters are dropped.
    std::vector<std::string> add(const std::string& keys);
    // The line being typed, not yet ended.
    const std::string& typing() const { return line_; }

private:
    std::string line_;
    bool after_cr_ = false;  // the last key was CR: an LF right after it ends no second line
};

}  // namespace comflash::tool
