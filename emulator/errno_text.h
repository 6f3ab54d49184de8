// The reason a system call just failed, after what it was about.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace comflash::emulator {

inline std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace comflash::emulator
