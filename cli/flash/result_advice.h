// The advice printed with a download's result: what went wrong and what to
// do about it.
#pragma once

#include <cstdint>
#include <string>

namespace comflash::tool {

// For `result` on `port`; empty for RESULT_OK. `device` is what the port
// number maps to (may be empty).
std::string result_advice(uint32_t result, const std::string& port, const std::string& device);

// For a download stopped by Ctrl-C or a termination request.
std::string interrupted_advice(const std::string& port);

}  // namespace comflash::tool
