// Another process holding a port the way another copy of the library would:
// a child opens the path, takes flock and TIOCEXCL, and keeps them until
// release() or the end of the holder.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace comflash::testing {

class PortHolder {
public:
    explicit PortHolder(const std::string& path) {
        if (pipe(ready_) != 0 || pipe(release_) != 0) return;
        child_ = fork();
        if (child_ != 0) return;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        const char status = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
        (void)!::write(ready_[1], &status, 1);
        char go;
        (void)!::read(release_[0], &go, 1);
        if (fd >= 0) ioctl(fd, TIOCNXCL);
        _exit(0);
    }
    ~PortHolder() {
        release();
        for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // Waits until the child reports; true when it holds the port.
    bool holding() const {
        char status = 0;
        return child_ > 0 && ::read(ready_[0], &status, 1) == 1 && status == 'y';
    }

    // Lets the port go and waits for the child; true when it ended.
    bool release() {
        if (child_ <= 0) return false;
        const bool told = ::write(release_[1], "x", 1) == 1;
        int status = 0;
        const bool ended = waitpid(child_, &status, 0) == child_;
        child_ = -1;
        return told && ended;
    }

private:
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t child_ = -1;
};

}  // namespace comflash::testing
