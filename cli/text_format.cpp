// Segments named by their place in the send order, entry and target
// address; seconds to a tenth, and bytes in B, KiB or MiB.
#include "text_format.h"

#include <cstdio>

#include "engine/image_format.h"

namespace comflash::tool {

uint32_t send_position(uint32_t entry) {
    for (uint32_t position = 0; position < SEGMENT_COUNT; ++position) {
        if (SEND_ORDER[position] == entry) return position;
    }
    // SEGMENT_COUNT is one past the last position, so callers test for it with >=.
    return SEGMENT_COUNT;
}

std::string segment_position(uint32_t entry) {
    const uint32_t position = send_position(entry);
    if (position >= SEGMENT_COUNT) return {};
    return "segment " + std::to_string(position + 1) + "/" + std::to_string(SEGMENT_COUNT);
}

std::string target_address(uint32_t entry) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", entry < SEGMENT_COUNT ? unsigned(SEGMENT_TARGET[entry]) : 0u);
    return text;
}

std::string segment_description(uint32_t entry) {
    if (send_position(entry) >= SEGMENT_COUNT) return "no segment";
    return segment_position(entry) + " (entry " + std::to_string(entry) + ", to " + target_address(entry) + ")";
}

std::string format_seconds(uint64_t ms) {
    // Both divisions cut off: 3299 ms gives 3 and 32 % 10 = 2, shown as "3.2 s".
    return std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + " s";
}

std::string format_bytes(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    char text[32];
    // 1023 stays in bytes; 1024 becomes "1.0 KiB".
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024 * 1024));
    }
    return text;
}

}  // namespace comflash::tool
