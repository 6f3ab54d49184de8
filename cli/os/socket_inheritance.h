// Sockets a program started from this one must not get: the dashboard's
// listening socket and its pages' connections. A download process that held
// one would keep a connection the server dropped open, and the port listened
// on taken after the tool ended. Asio opens its sockets inheritable.
#pragma once

#include <cstdint>

namespace comflash::tool::os {

// Marks a socket (a POSIX descriptor, a Windows SOCKET) close-on-exec /
// not inherited; false when the OS refuses.
bool keep_socket_from_children(uintptr_t socket);

}  // namespace comflash::tool::os
