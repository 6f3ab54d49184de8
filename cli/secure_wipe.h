// Zeroing that the compiler may not drop as a dead store, for buffers that
// held key material.
#pragma once

#include <cstddef>

namespace comflash::tool {

inline void secure_wipe(void* data, size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace comflash::tool
