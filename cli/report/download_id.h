// The key that pairs a download's "started" record with its end record: a
// random UUID (version 4), so that two stations with the same host name and
// port paths (cloned PCs) never share one.
#pragma once

#include <string>

namespace comflash::tool {

// 36 characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex
// (y one of 8, 9, a, b), from the OS's random source.
std::string new_download_id();

// Whether `text` has that form (a --download-id handed down by a station).
bool is_download_id(const std::string& text);

}  // namespace comflash::tool
