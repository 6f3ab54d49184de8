// Words and figures the tool prints in more than one place: durations, byte
// counts, and how a segment is named (its place in the send order, its table
// entry and its device address).
#pragma once

#include <cstdint>
#include <string>

namespace comflash::tool {

// Where table entry `entry` comes in the send order: 0 for the first sent,
// SEGMENT_COUNT for an entry that is not one.
uint32_t send_position(uint32_t entry);

// "segment 1/3" for table entry 2 (the first sent), ...; "" for none.
std::string segment_position(uint32_t entry);
// "0x08000000": where table entry 2 goes on the device.
std::string target_address(uint32_t entry);
// "segment 1/3 (entry 2, to 0x08000000)".
std::string segment_description(uint32_t entry);

// Milliseconds as seconds with one decimal, rounded down: "3.2 s".
std::string format_seconds(uint64_t ms);

// A byte count for a person: "512 B", "27.5 KiB", "3.1 MiB".
std::string format_bytes(uint64_t bytes);

}  // namespace comflash::tool
