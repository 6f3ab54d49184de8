// Zeroing that the compiler may not drop as a dead store: key schedules and
// decrypted blocks must not outlive their use in memory.
#pragma once

#include <cstddef>

namespace comflash {

inline void secure_wipe(void* data, size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace comflash
