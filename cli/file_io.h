// Reading input files whole, with a size limit checked before reading when
// the size is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

enum class ReadStatus { ok, unreadable, too_large };

// Reads all of `path` into `content`. `error` names the file and the reason.
ReadStatus read_file(const std::string& path, uint64_t limit, std::vector<uint8_t>& content, std::string& error);

// The size of a regular file; nullopt for anything else or a file that
// cannot be opened (read_file then says why).
std::optional<uint64_t> regular_file_size(const std::string& path);

}  // namespace comflash::tool
