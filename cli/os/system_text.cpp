// The lines of /sys and /proc text the tool looks for, found in plain strings.
#include "os/system_text.h"

#include <cstdlib>

namespace comflash::tool::os {

namespace {

// Calls `take` with each line of `text` (without its '\n'), the last one
// even when no '\n' ends it, until `take` returns true.
template <typename Take>
void each_line(std::string_view text, Take take) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (take(text.substr(start, end - start))) return;
        start = end + 1;
    }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> uevent_device_name(std::string_view uevent) {
    std::optional<std::string> name;
    each_line(uevent, [&](std::string_view line) {
        if (starts_with(line, "DEVNAME=") && line.size() > 8) name = std::string(line.substr(8));
        return name.has_value();
    });
    return name;
}

bool fdinfo_holds_flock(std::string_view fdinfo) {
    bool holds = false;
    each_line(fdinfo, [&](std::string_view line) {
        holds = starts_with(line, "lock:") && line.find("FLOCK") != std::string_view::npos;
        return holds;
    });
    return holds;
}

std::optional<long> fdinfo_tty_index(std::string_view fdinfo) {
    std::optional<long> index;
    each_line(fdinfo, [&](std::string_view line) {
        if (!starts_with(line, "tty-index:")) return false;
        const std::string number(line.substr(10));  // up to a NUL, as the kernel never writes one
        index = std::strtol(number.c_str(), nullptr, 10);
        return true;
    });
    return index;
}

}  // namespace comflash::tool::os
