// Linux: ports that come and go, waited for through inotify on their folders.
#include "ports/ports.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include "os/posix_io.h"

namespace comflash::tool {

namespace {

class InotifyPortWatch final : public PortWatch {
public:
    explicit InotifyPortWatch(const std::vector<std::string>& devices) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& device : devices) watches_[os::parent_directory(device)] = -1;
    }
    ~InotifyPortWatch() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void wait(std::chrono::milliseconds timeout) override {
        // A folder that is not there (/dev/serial/by-id goes with the last
        // adapter and comes back with the next) is watched once it is back;
        // until then a look every 250 ms.
        bool all_watched = fd_ >= 0;
        for (auto& [directory, wd] : watches_) {
            if (wd < 0 && fd_ >= 0) {
                wd = ::inotify_add_watch(fd_, directory.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB);
            }
            all_watched = all_watched && wd >= 0;
        }
        if (!all_watched && timeout > std::chrono::milliseconds(250)) timeout = std::chrono::milliseconds(250);
        if (fd_ < 0) {
            ::usleep(useconds_t(timeout.count()) * 1000);
            return;
        }
        struct pollfd entry {
            fd_, POLLIN, 0
        };
        if (::poll(&entry, 1, int(timeout.count())) <= 0) return;
        alignas(struct inotify_event) char events[4096];
        ssize_t n;
        while ((n = ::read(fd_, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                if (event->mask & IN_IGNORED) {  // the folder itself went
                    for (auto& [directory, wd] : watches_) {
                        if (wd == event->wd) wd = -1;
                    }
                }
                at += ssize_t(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
    std::map<std::string, int> watches_;  // folder -> its watch, -1 while it has none
};

}  // namespace

std::unique_ptr<PortWatch> watch_ports(const std::vector<std::string>& devices) {
    return std::make_unique<InotifyPortWatch>(devices);
}

}  // namespace comflash::tool
