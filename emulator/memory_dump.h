// The programmed memory as files: DIR/<address as 8 hex digits>.bin.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace comflash::emulator {

// Writes each region of `memory` to `directory`/<address>.bin (upper-case
// hex), making the folder when it is missing. A link or a special file in a
// region's place is refused, not written through. False, with the reason
// in *error (when given), at the first file that cannot be written.
bool write_memory_dump(const std::string& directory, const std::map<uint32_t, std::vector<uint8_t>>& memory,
                       std::string* error = nullptr);

}  // namespace comflash::emulator
