// Text from outside the tool (a device's strings, a file name, a process
// name from /proc) made safe to print: nothing in it can drive the terminal
// or reorder what the reader sees.
#pragma once

#include <string>

namespace comflash::tool {

// `text` with every byte of these written as \xNN: ASCII and C1 control
// characters, bytes that are not UTF-8 (a lone 0x9B is CSI on an 8-bit
// terminal) and the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069). Everything else is kept.
std::string printable(const std::string& text);

}  // namespace comflash::tool
