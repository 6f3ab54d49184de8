// The programmed memory written to a folder, one file per region, never
// through a link or into anything but a regular file.
#include "memory_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errno_text.h"

namespace comflash::emulator {

bool write_memory_dump(const std::string& directory, const std::map<uint32_t, std::vector<uint8_t>>& memory,
                       std::string* error) {
    auto failed = [&](const std::string& reason) {
        if (error != nullptr) *error = reason;
        return false;
    };
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno_text(directory));
    const bool has_slash = !directory.empty() && directory.back() == '/';
    for (const auto& region : memory) {
        char name[32];
        std::snprintf(name, sizeof name, "%08X.bin", region.first);
        const std::string path = directory + (has_slash ? "" : "/") + name;
        // A link or a special file planted under the dump's name must not
        // redirect the write: links are not followed, and only a regular
        // file is written (non-blocking, so a FIFO cannot hold the open).
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ELOOP) return failed(path + ": a symbolic link is in the way; remove it");
        if (fd < 0 && (errno == ENXIO || errno == EISDIR)) return failed(path + ": not a regular file; remove it");
        if (fd < 0) return failed(errno_text(path));
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return failed(path + ": not a regular file; remove it");
        }
        bool ok = ftruncate(fd, 0) == 0;
        size_t done = 0;
        while (ok && done < region.second.size()) {
            const ssize_t n = ::write(fd, region.second.data() + done, region.second.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        if (::close(fd) != 0) ok = false;
        if (!ok) return failed(errno_text(path));
    }
    return true;
}

}  // namespace comflash::emulator
