// POSIX port devices: the path a port number or name leads to, what it is
// now, and whether it opens.
#include "ports/ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "os/posix_io.h"
#include "os/process.h"

namespace comflash::tool {

using os::errno_text;

std::string port_device(uint8_t number) {
    const std::optional<std::string> mapped = os::get_environment("COMFLASH_COM" + std::to_string(number));
    if (mapped && !mapped->empty()) return *mapped;
    return "/dev/ttyS" + std::to_string(unsigned(number) - 1);
}

bool device_paths_supported() { return true; }

std::string device_identity(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return "name " + name;
    // A device node is one name of its device: a second node of the same
    // device (mknod, a container's /dev) has another inode and reaches the
    // same port.
    if (S_ISCHR(info.st_mode)) return "character device " + std::to_string(info.st_rdev);
    return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string resolved_device(const std::string& device) {
    char* resolved = ::realpath(device.c_str(), nullptr);
    if (resolved == nullptr) return device;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

std::string port_identity(const std::string& device) {
    // The link first: one removed between the two looks then reads as gone,
    // not as a node without its link (another device, for a moment).
    struct stat link {};
    if (::lstat(device.c_str(), &link) != 0) return std::string();
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0) return std::string();
    std::string identity =
        "node " + std::to_string(node.st_dev) + ":" + std::to_string(node.st_ino) + ":" + std::to_string(node.st_rdev);
    // A link re-made at once has another inode, and a new change time.
    if (S_ISLNK(link.st_mode)) {
        identity += " link " + std::to_string(link.st_dev) + ":" + std::to_string(link.st_ino) + ":" +
                    std::to_string(link.st_ctim.tv_sec) + "." + std::to_string(link.st_ctim.tv_nsec);
    }
    return identity;
}

bool port_can_open(const std::string& device, std::string& why) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == EBUSY ? "another program holds it" : errno_text();
        return false;
    }
    // The library takes the port with an exclusive lock; someone else's lock
    // would make the download fail at once.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free) why = "another program holds it";
    ::close(fd);
    return free;
}

}  // namespace comflash::tool
