// Windows device instance IDs taken apart as plain strings.
#include "ports/windows_device_id.h"

#include <cctype>
#include <vector>

namespace comflash::tool {

namespace {

std::string lower(std::string text) {
    // The cast matters because tolower is undefined for a negative char, which a byte above 0x7F
    // can be.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty parts are kept, so the result has one part more than there are separators and is never
// empty: parts[0] exists even for an empty text.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The `digits` hex digits after `key` ("VID_") at the start of a field of
// `part`, whose fields are separated by '&' or '+'.
std::optional<std::string> field_value(const std::string& part, const std::string& key, size_t digits) {
    // Both sides are lowered, so the key matches in either case and the value comes back in lower
    // case.
    const std::string text = lower(part);
    const std::string wanted = lower(key);
    for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        // A key counts only at the start of a field. In "vid_0403+pid_6001+a10k1234a", "pid_" is
        // found at 9 after a '+', and the value runs from 13 up to the '+' at 17: "6001".
        if (at != 0 && text[at - 1] != '&' && text[at - 1] != '+') continue;
        const size_t start = at + wanted.size();
        const size_t end = text.find_first_of("&+", start);
        const std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A field of the wrong length doesn't end the search; a later one may still fit.
        if (value.size() != digits) continue;
        bool hex = true;
        for (char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (hex) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsbInstanceId> parse_usb_instance_id(const std::string& id) {
    const std::vector<std::string> parts = split(id, '\\');
    if (parts.size() < 2) return std::nullopt;
    const std::optional<std::string> vid = field_value(parts[1], "VID_", 4);
    const std::optional<std::string> pid = field_value(parts[1], "PID_", 4);
    if (!vid || !pid) return std::nullopt;
    UsbInstanceId usb;
    usb.vid = *vid;
    usb.pid = *pid;
    usb.interface_number = field_value(parts[1], "MI_", 2);
    usb.is_device = lower(parts[0]) == "usb" && !usb.interface_number;
    // Exactly three parts, so parts[2] exists. It is taken from the split text, not a lowered
    // copy, so the serial number keeps its case.
    if (usb.is_device && parts.size() == 3 && !parts[2].empty() && parts[2].find('&') == std::string::npos) {
        usb.serial = parts[2];
    }
    return usb;
}

}  // namespace comflash::tool
