// One whole line of output, flushed at once: progress and results must show
// while a download runs, also through a pipe. The line goes through
// printable(): the names and messages in it may come from a device, a file
// name or /proc. (JSON lines are ASCII, which it keeps as they are.)
#pragma once

#include <cstdio>
#include <string>

#include "printable_text.h"

namespace comflash::tool {

inline void print_line(std::FILE* stream, const std::string& line) {
    std::fputs(printable(line).c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace comflash::tool
