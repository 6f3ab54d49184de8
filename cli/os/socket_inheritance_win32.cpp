// Windows: a socket kept from child processes by clearing its handle's
// inherit flag.
#include "os/socket_inheritance.h"

#include <windows.h>

namespace comflash::tool::os {

bool keep_socket_from_children(uintptr_t socket) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace comflash::tool::os
