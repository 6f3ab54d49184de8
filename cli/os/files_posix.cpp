// POSIX files: opening inputs without waiting, atomic replacement, record
// files appended to under a lock, private copies, file identity.
#include "os/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/posix_io.h"

namespace comflash::tool::os {

namespace {

std::string type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    return "file of an unknown kind";
}

// What an output path leads to: the path of the regular file to replace
// (symbolic links followed, so that a link stays a link) and that file's
// permissions, or `path` itself for a new file. False with `error` for a
// path that exists and is not a regular file: replacing a device, a FIFO or
// a link to one would put an image where something else belongs.
bool find_destination(const std::string& path, std::string& target, std::optional<mode_t>& mode, std::string& error) {
    struct stat link {};
    const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const std::string what = "'" + path + (is_link ? "' is a symbolic link to " : "' is ");
    const std::string remedy = ": name a regular file or a new one";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            error = "cannot write '" + path + "': " + errno_text();
            return false;
        }
        if (is_link) {
            error = what + "a file that does not exist" + remedy;
            return false;
        }
        target = path;
        return true;
    }
    if (!S_ISREG(info.st_mode)) {
        error = what + "a " + type_name(info.st_mode) + ", not a regular file" + remedy;
        return false;
    }
    mode = info.st_mode & 0777;
    target = path;
    if (is_link) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            error = "cannot follow the symbolic link '" + path + "': " + errno_text();
            return false;
        }
        target = resolved;
        std::free(resolved);
    }
    return true;
}

class LockedAppendFile final : public AppendFile {
public:
    LockedAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~LockedAppendFile() override { ::close(fd_); }

    bool append(const std::string& header, const std::string& text, std::string& error) override {
        // O_APPEND puts every write at the end; the lock keeps another
        // process's record from landing between our header and our record
        // (or inside a record that takes more than one write).
        if (!lock()) {
            error = "cannot lock '" + path_ + "': " + errno_text();
            return false;
        }
        struct stat before {};
        bool written = false;
        std::string all;
        if (::fstat(fd_, &before) != 0) {
            error = "cannot look at '" + path_ + "': " + errno_text();
        } else {
            all = (before.st_size == 0 ? header : std::string()) + text;
            written = write_all(fd_, all.data(), all.size());
            if (!written) {
                error = "cannot write to '" + path_ + "': " + errno_text();
                cut_back(before.st_size, error);
            }
        }
        ::flock(fd_, LOCK_UN);
        if (!written) return false;
        // To disk outside the lock: when the downloads of many ports write
        // their records at once, their syncs go to disk together rather than
        // one after another.
        if (::fsync(fd_) == 0) return true;
        error = "cannot write '" + path_ + "' to disk: " + errno_text();
        if (!lock()) {
            error += "; the record stays in the file, which cannot be locked again to take it out: " + errno_text();
            return false;
        }
        struct stat now {};
        if (::fstat(fd_, &now) != 0) {
            error += "; the record stays in the file, whose length cannot be read: " + errno_text();
        } else if (now.st_size == before.st_size + off_t(all.size())) {
            cut_back(before.st_size, error);
        } else {
            error += "; the record stays in the file, as another was written after it";
        }
        ::flock(fd_, LOCK_UN);
        return false;
    }

private:
    bool lock() {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    // Whole or not at all: what went in is taken out under the lock, before
    // another writer appends after it.
    void cut_back(off_t size, std::string& error) {
        if (::ftruncate(fd_, size) != 0) {
            error += "; a part of the record may be left at its end, which cannot be cut off: " + errno_text();
        }
    }

    int fd_;
    std::string path_;
};

// Refuses, as protected_symlinks does, to follow the link at `path` when it
// sits in a sticky world-writable folder and belongs neither to this user
// nor to the folder's owner.
bool link_may_be_followed(const std::string& path, std::string& error) {
    struct stat link {
    }, folder{};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
    if (::stat(parent_directory(path).c_str(), &folder) != 0) return true;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return true;
    error = "'" + path + "' is a symbolic link that another user (uid " + std::to_string(link.st_uid) +
            ") made in a folder anyone may write to: the report does not follow it; name a file of your own";
    return false;
}

class PosixPrivateCopy final : public PrivateCopy {
public:
    explicit PosixPrivateCopy(std::string path) : path_(std::move(path)) {}
    ~PosixPrivateCopy() override { ::unlink(path_.c_str()); }
    const std::string& path() const override { return path_; }

private:
    std::string path_;
};

}  // namespace

std::FILE* open_file(const std::string& path, const char* mode) {
    // Close-on-exec: child processes must not inherit image files.
    const bool writing = std::strchr(mode, 'w') != nullptr;
    // Reading: O_NONBLOCK so that a FIFO without a writer cannot hang the
    // open, O_NOCTTY so that a terminal never becomes ours.
    const int fd = writing ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                           : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

std::optional<uint64_t> regular_file_size(std::FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return uint64_t(info.st_size);
}

std::string file_type_name(std::FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) return "file of an unknown kind";
    return S_ISREG(info.st_mode) ? "regular file" : type_name(info.st_mode);
}

std::FILE* standard_input() { return stdin; }

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, bool owner_only,
                           std::string& error) {
    std::string target;
    std::optional<mode_t> old_mode;
    if (!find_destination(path, target, old_mode, error)) return false;
    // The umask applies on top; a replaced file gains no permission it lacked.
    const mode_t mode = (owner_only ? 0600 : 0666) & old_mode.value_or(0777);

    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));

    // An interrupt between creating the temporary file and renaming it would
    // leave the temporary behind: hold interrupts back until it is settled.
    const sigset_t held = interrupt_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);

    bool ok = false;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot create '" + temporary + "': " + errno_text();
    } else {
        if (!write_all(fd, data, size)) {
            error = "cannot write '" + temporary + "': " + errno_text();
        } else if (::fsync(fd) != 0) {
            error = "cannot write '" + temporary + "' to disk: " + errno_text();
        } else {
            ok = true;
        }
        if (::close(fd) != 0 && ok) {
            error = "cannot write '" + temporary + "': " + errno_text();
            ok = false;
        }
        if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
            error = "cannot replace '" + target + "': " + errno_text();
            ok = false;
        }
        if (!ok) {
            ::unlink(temporary.c_str());
        } else {
            // Make the rename itself durable; a failure here loses nothing written.
            const int dir = ::open(parent_directory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

std::unique_ptr<AppendFile> open_append_file(const std::string& path, std::string& error) {
    // O_NONBLOCK: a FIFO without a reader must not hang the open; it is refused below.
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // A link, dangling or not, is followed only once it passes the rule above
    // (nobody else can swap a link of ours in a sticky folder meanwhile). The
    // open that does not follow fails on one with ELOOP, or with EACCES when
    // O_CREAT meets another user's link in a sticky folder.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0666);
    struct stat entry {};
    if (fd < 0 && (errno == ELOOP || errno == EACCES) && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
        if (!link_may_be_followed(path, error)) return nullptr;
        fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
        error = "cannot open '" + path + "': " + errno_text();
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "'" + path + "' is not a regular file: name a regular file or a new one";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<LockedAppendFile>(fd, path);
}

std::unique_ptr<PrivateCopy> make_private_copy(const std::vector<uint8_t>& bytes, std::string& error) {
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/comflash-image-XXXXXX";
    // mkostemp makes a new file (never one planted there) readable by this user only.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot make a file in '" + parent_directory(name) + "': " + errno_text();
        return nullptr;
    }
    auto copy = std::make_unique<PosixPrivateCopy>(name);
    const bool written = write_all(fd, bytes.data(), bytes.size());
    if (!written) error = "cannot write '" + name + "': " + errno_text();
    if (::close(fd) != 0 && written) {
        error = "cannot write '" + name + "': " + errno_text();
        return nullptr;
    }
    return written ? std::move(copy) : nullptr;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace comflash::tool::os
