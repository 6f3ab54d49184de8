// Reading inputs whole: regular files, or standard input for "-", with a
// size limit checked before reading when the size is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool {

enum class ReadStatus { ok, unreadable, too_large };

// Whether an input path names standard input ("-").
bool is_standard_input(const std::string& path);

// Reads all of `path` into `content`: a regular file, or standard input for
// "-"; anything else (a device, a FIFO, a directory) is refused before any
// byte is read. `error` names the input and the reason.
ReadStatus read_file(const std::string& path, uint64_t limit, std::vector<uint8_t>& content, std::string& error);

// The size of a regular file; nullopt for anything else, for standard input
// or a file that cannot be opened (read_file then says why).
std::optional<uint64_t> regular_file_size(const std::string& path);

}  // namespace comflash::tool
