// A pseudo-terminal made by the test: the master end plays the device, the
// slave path is what the port under test opens. A second descriptor on the
// slave keeps the pair alive and lets the test look at its line settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace comflash::testing {

class PtyPair {
public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name == nullptr) return;
        path_ = name;
        holder_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPair() {
        close_master();
        if (holder_ >= 0) ::close(holder_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && holder_ >= 0; }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // A descriptor on the slave side, for tcgetattr and tcsetattr.
    int slave() const { return holder_; }

    // Leaves the slave to whoever opens it next.
    void close_holder() {
        if (holder_ >= 0) ::close(holder_);
        holder_ = -1;
    }

    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    bool send(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    // Reads from the master until `count` bytes came or `timeout_ms` passed
    // without one.
    std::vector<uint8_t> receive(size_t count, int timeout_ms = 5000) const {
        std::vector<uint8_t> bytes;
        uint8_t chunk[4096];
        while (bytes.size() < count) {
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, timeout_ms) <= 0) break;
            const ssize_t n =
                ::read(master_, chunk, sizeof chunk < count - bytes.size() ? sizeof chunk : count - bytes.size());
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    termios settings() const {
        termios now{};
        tcgetattr(holder_, &now);
        return now;
    }

private:
    int master_ = -1;
    int holder_ = -1;
    std::string path_;
};

}  // namespace comflash::testing
