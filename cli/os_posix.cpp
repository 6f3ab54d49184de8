// POSIX services of the tool: terminals, files, environment, signals, child
// processes.
#include "os.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace comflash::tool::os {

namespace {

std::string errno_text() { return std::strerror(errno); }

// The same set is blocked during an atomic write, awaited by the watcher thread and reset to
// default in children, so a signal added here takes part in all three.
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// A write may be short: if 4096 of 10000 bytes go out, the loop continues with the remaining 5904.
// EINTR means nothing was written, so the same range is tried again.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives the current directory.
std::string parent_directory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Owns the read end of the child's output pipe. The destructor closes only that; the process is
// neither stopped nor reaped there, so callers use wait() for its end.
class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, int output) : pid_(pid), output_(output) {}
    ~PosixChild() override {
        if (output_ >= 0) ::close(output_);
    }

    // Serves lines from buffer_ and reads more only when it holds no '\n'. If "ab\ncd" arrives and
    // the pipe then ends, the calls give "ab", then "cd", then false.
    bool read_line(std::string& line) override {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = output_ < 0 ? 0 : ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // A read error counts as the end of output, just like a real end.
            if (n <= 0) {
                if (buffer_.empty()) return false;
                line.swap(buffer_);  // a last line without its line end
                buffer_.clear();
                return true;
            }
            buffer_.append(chunk, size_t(n));
        }
    }

    void interrupt() override {
        // Once reaped, the process number may belong to another process, so no signal is sent.
        if (!reaped_) ::kill(pid_, SIGINT);
    }

    // Returns the exit status of a normal end and leaves `how` alone. Otherwise it returns -1 with
    // the reason in `how`. Read the output to its end first: a child blocked on a full pipe never
    // exits.
    int wait(std::string& how) override {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                how = "cannot wait for process " + std::to_string(pid_) + ": " + errno_text();
                return -1;
            }
        }
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            how = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        } else {
            how = "ended with status " + std::to_string(status);
        }
        return -1;
    }

private:
    pid_t pid_;
    int output_;
    bool reaped_ = false;
    std::string buffer_;
};

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::FILE* open_file(const std::string& path, const char* mode) {
    // Close-on-exec: child processes must not inherit image files.
    const bool writing = std::strchr(mode, 'w') != nullptr;
    const int fd = writing ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                           : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        // close() may change errno, and the caller needs the reason fdopen failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

// Pipes, terminals and devices have no meaningful size and give nullopt. Bytes still in the
// stream's own buffer are not counted.
std::optional<uint64_t> regular_file_size(std::FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return uint64_t(info.st_size);
}

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error) {
    static std::atomic<unsigned> counter{0};
    // The temporary sits beside the target because rename() cannot cross file systems. Process
    // number and counter keep names apart between processes and threads, and O_EXCL refuses a name
    // that exists.
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));

    // An interrupt between creating the temporary file and renaming it would
    // leave the temporary behind: hold interrupts back until it is settled.
    const sigset_t held = interrupt_signals();
    sigset_t previous;
    // The old mask is kept and put back at the end, not simply unblocked: after watch_interrupts()
    // these signals may have to stay blocked in this thread.
    pthread_sigmask(SIG_BLOCK, &held, &previous);

    bool ok = false;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot create '" + temporary + "': " + errno_text();
    } else {
        // The data must be on disk before the rename; otherwise a crash could leave the new name
        // on incomplete contents. Until the rename succeeds, the old file stays untouched.
        if (!write_all(fd, data, size)) {
            error = "cannot write '" + temporary + "': " + errno_text();
        } else if (::fsync(fd) != 0) {
            error = "cannot write '" + temporary + "' to disk: " + errno_text();
        } else {
            ok = true;
        }
        // The descriptor is closed even after a failure, but a close error is reported only if no
        // earlier error would be overwritten.
        if (::close(fd) != 0 && ok) {
            error = "cannot write '" + temporary + "': " + errno_text();
            ok = false;
        }
        if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
            error = "cannot replace '" + path + "': " + errno_text();
            ok = false;
        }
        if (!ok) {
            ::unlink(temporary.c_str());
        } else {
            // Make the rename itself durable; a failure here loses nothing written.
            const int dir = ::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

std::string executable_path() {
    char path[4096];
    // readlink() adds no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, size_t(n));
}

std::optional<std::string> get_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool set_environment(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

// Port numbers start at 1 and device names at 0, so port 1 is /dev/ttyS0. A non-empty
// COMFLASH_COM1 replaces that; an empty one is ignored.
std::string port_device(uint8_t number) {
    const std::optional<std::string> mapped = get_environment("COMFLASH_COM" + std::to_string(number));
    if (mapped && !mapped->empty()) return *mapped;
    return "/dev/ttyS" + std::to_string(unsigned(number) - 1);
}

bool device_paths_supported() { return true; }

void watch_interrupts(std::function<void()> on_interrupt, bool /*stdin_closes*/) {
    // A closed output pipe must show up as a failed write, not end the
    // process in the middle of a download.
    ::signal(SIGPIPE, SIG_IGN);
    // Threads inherit the mask of their creator, so this must run before other threads start; one
    // with the signals unblocked could take them and end the process. Blocked everywhere, they
    // wait for sigwait() below.
    const sigset_t signals = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The callback runs on an ordinary thread, not in a signal handler, so it is free to lock or
    // allocate. It is called once, for the first signal.
    std::thread([signals, callback = std::move(on_interrupt)] {
        bool first = true;
        for (;;) {
            int signal_number = 0;
            if (sigwait(&signals, &signal_number) != 0) continue;
            if (first) {
                first = false;
                callback();
            } else {
                // A second request while the first is handled: stop now.
                exit_now(130);
            }
        }
    }).detach();
}

// _exit() skips exit handlers and static destructors, which could clash with threads still
// running. It also skips stdio flushing, hence the explicit flushes.
void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error) {
    int pipe_ends[2];
    // Both ends close on exec, but the dup2 copy on the child's standard output stays open. The
    // parent must also close its write end after the spawn, or read_line() would never see the
    // end.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = "cannot create a pipe: " + errno_text();
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A child inherits blocked and ignored signals. Without the empty mask and the defaults, the
    // SIGINT from interrupt() would stay pending and SIGPIPE would stay ignored.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = interrupt_signals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> all;
    all.push_back(executable);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change until the spawn is done.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn() returns its error number instead of setting errno, and takes the path as
    // given, without a PATH search.
    const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_ends[1]);
    if (rc != 0) {
        ::close(pipe_ends[0]);
        error = "cannot start '" + executable + "': " + std::strerror(rc);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, pipe_ends[0]);
}

}  // namespace comflash::tool::os
