// POSIX: a socket kept from child processes by FD_CLOEXEC.
#include "os/socket_inheritance.h"

#include <fcntl.h>

namespace comflash::tool::os {

bool keep_socket_from_children(uintptr_t socket) {
    const int descriptor = int(socket);
    const int flags = fcntl(descriptor, F_GETFD);
    return flags >= 0 && fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace comflash::tool::os
