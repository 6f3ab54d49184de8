// A --port argument read: 1 to 255 with or without COM, else a device path
// where paths are allowed; the COMFLASH_COM<n> name and a free number for it.
#include "port_argument.h"

namespace comflash::tool {

namespace {

// 1 to 255 as plain decimal digits, no sign, no leading zero.
bool parse_port_number(const std::string& digits, uint8_t& number) {
    // At most three digits keeps the value to 999, so the sum below cannot overflow; 256 to 999
    // then fail the range check.
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value < 1 || value > 255) return false;
    number = uint8_t(value);
    return true;
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool parse_port(const std::string& text, bool paths_allowed, PortArgument& port, std::string& error) {
    port = PortArgument{};
    port.text = text;
    if (text.empty()) {
        error = "the port is empty";
        return false;
    }
    std::string digits = text;
    // "COM" alone has no digits to parse and counts as a path; "COM07" has the prefix, and its
    // leading zero makes it an error.
    const bool com_prefix = text.size() > 3 && (text[0] == 'C' || text[0] == 'c') &&
                            (text[1] == 'O' || text[1] == 'o') && (text[2] == 'M' || text[2] == 'm');
    if (com_prefix) digits = text.substr(3);
    if (com_prefix || all_digits(text)) {
        if (parse_port_number(digits, port.number)) return true;
        error = "port '" + text + "' is not a port number from 1 to 255 (7 or COM7)";
        return false;
    }
    if (!paths_allowed) {
        error = "port '" + text + "' is not a port number from 1 to 255 (7 or COM7)";
        return false;
    }
    port.path = text;
    return true;
}

std::string port_environment_name(uint8_t number) { return "COMFLASH_COM" + std::to_string(number); }

uint8_t choose_port_number(const std::function<bool(uint8_t)>& in_use) {
    // The counter is wider than uint8_t and the loop ends when it reaches 0, which is never
    // offered as a port.
    for (unsigned n = 255; n >= 1; --n) {
        if (!in_use(uint8_t(n))) return uint8_t(n);
    }
    return 255;
}

}  // namespace comflash::tool
