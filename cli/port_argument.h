// What a --port argument names: a port number (7, COM7) or, where the
// library opens ports through COMFLASH_COM<n>, a device path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace comflash::tool {

struct PortArgument {
    std::string text;    // as the user wrote it
    uint8_t number = 0;  // 1 to 255; 0 for a path until a number is chosen for it
    std::string path;    // empty for a port number

    bool is_path() const { return !path.empty(); }
};

// Parses "7", "COM7" or "com7" (1 to 255); anything else is a device path
// when `paths_allowed`, otherwise an error. `error` says what is wrong.
bool parse_port(const std::string& text, bool paths_allowed, PortArgument& port, std::string& error);

// "COMFLASH_COM7".
std::string port_environment_name(uint8_t number);

// A port number for a device path: the highest n from 255 down whose
// COMFLASH_COM<n> is not in use (`in_use` says), else 255.
uint8_t choose_port_number(const std::function<bool(uint8_t)>& in_use);

}  // namespace comflash::tool
