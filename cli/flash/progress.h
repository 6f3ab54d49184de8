// Progress shown while a download runs. The library reports nothing until
// its completion, so progress is elapsed time against the expected duration,
// held below 100 % until the completion arrives.
#pragma once

#include <cstdint>
#include <string>

namespace comflash::tool {

constexpr unsigned PROGRESS_CAP = 99;

// 0 to 99; 0 while nothing is expected (expected_ms 0).
unsigned progress_percent(uint64_t elapsed_ms, uint64_t expected_ms);

// "[#########-----------]" with `width` cells between the brackets.
std::string progress_bar(unsigned percent, unsigned width);

// Milliseconds as seconds with one decimal, rounded down: "3.2 s".
std::string format_seconds(uint64_t ms);

}  // namespace comflash::tool
