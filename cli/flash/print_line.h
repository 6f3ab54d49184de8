// One whole line of output, flushed at once: progress and results must show
// while a download runs, also through a pipe.
#pragma once

#include <cstdio>
#include <string>

namespace comflash::tool {

inline void print_line(std::FILE* stream, const std::string& line) {
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace comflash::tool
