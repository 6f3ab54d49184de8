// POSIX services of the tool: terminals, files, environment, signals, child
// processes.
#include "os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/close_on_exec.h"
#include "os/posix_io.h"

extern char** environ;

namespace comflash::tool::os {

namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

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

class PosixChild final : public ChildProcess {
public:
    // `status`: the pipe its errno comes through when it could not run the
    // program, when that was not waited for at its start; -1 otherwise.
    PosixChild(pid_t pid, int output, int input, int status = -1)
        : pid_(pid), output_(output), input_(input), status_(status) {}
    ~PosixChild() override {
        for (int fd : {output_, input_, status_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    bool send_line(const std::string& line) override {
        const std::string text = line + "\n";
        return input_ >= 0 && write_all(input_, text.data(), text.size());
    }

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
        if (!reaped_) ::kill(pid_, SIGINT);
    }
    void kill() override {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    int wait(std::string& how) override {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                how = "cannot wait for process " + std::to_string(pid_) + ": " + errno_text();
                return -1;
            }
        }
        reaped_ = true;
        int failure = 0;
        if (status_ >= 0 && ::read(status_, &failure, sizeof failure) == ssize_t(sizeof failure)) {
            how = std::string("could not run the program: ") + std::strerror(failure);
            return -1;
        }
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
    int input_;
    int status_;
    bool reaped_ = false;
    std::string buffer_;
};

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void fail_writes_past_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::optional<unsigned> terminal_width(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return unsigned(size.ws_col);
}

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

void disable_core_dumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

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

std::string executable_path() {
    char path[4096];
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

std::string port_device(uint8_t number) {
    const std::optional<std::string> mapped = get_environment("COMFLASH_COM" + std::to_string(number));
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

void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes, std::function<void()> on_input_line) {
    // A closed output pipe must show up as a failed write, not end the
    // process in the middle of a download.
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (stdin_closes) {
        // The parent's lines, then the end of its pipe: the parent has gone or wants this to stop.
        std::thread([on_interrupt, on_input_line] {
            char chunk[64];
            ssize_t n;
            while ((n = ::read(STDIN_FILENO, chunk, sizeof chunk)) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (chunk[i] == '\n' && on_input_line) on_input_line();
                }
            }
            on_interrupt();
        }).detach();
    }
    std::thread([signals, callback = std::move(on_interrupt)] {
        for (;;) {
            int signal_number = 0;
            if (sigwait(&signals, &signal_number) == 0) callback();
        }
    }).detach();
}

void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

namespace {

// A child forked and on its way to exec: its output pipe, and the pipe it
// writes its errno to when it cannot run the program.
struct Launch {
    pid_t pid = -1;
    int output = -1;
    int input = -1;
    int status = -1;
    int fork_error = 0;
};

Launch launch_child(const std::string& executable, const std::vector<std::string>& arguments, std::string& error,
                    CommandLineRunner run_here) {
    Launch launch;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = "cannot create a pipe: " + errno_text();
        return launch;
    }
    // Its standard input: lines from this process, and the end of them.
    int input_ends[2];
    if (::pipe2(input_ends, O_CLOEXEC) != 0) {
        error = "cannot create a pipe: " + errno_text();
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return launch;
    }
    // A successful exec closes this pipe unwritten.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        error = "cannot create a pipe: " + errno_text();
        for (int fd : {pipe_ends[0], pipe_ends[1], input_ends[0], input_ends[1]}) ::close(fd);
        return launch;
    }

    // Built before the fork: other threads run here, so between fork and exec
    // the child may only make async-signal-safe calls (no allocation).
    std::vector<std::string> all;
    all.push_back(executable);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child gets SIGTERM when the thread that started it ends, also
        // when this process is killed outright and can pass nothing on.
        // SIGTERM rather than SIGKILL: the child stops as on any termination
        // request, and before it handles signals the default action ends it
        // just the same. The kernel closes its port either way.
        int failure = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
            failure = errno;
        } else if (::getppid() != parent) {
            ::_exit(130);  // the parent died before the line above
        } else if (::dup2(pipe_ends[1], STDOUT_FILENO) < 0 || ::dup2(input_ends[0], STDIN_FILENO) < 0) {
            failure = errno;
        } else {
            // dup2 onto itself keeps close-on-exec.
            if (pipe_ends[1] == STDOUT_FILENO) ::fcntl(STDOUT_FILENO, F_SETFD, 0);
            if (input_ends[0] == STDIN_FILENO) ::fcntl(STDIN_FILENO, F_SETFD, 0);
            for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(number, &default_action, nullptr);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // A copy with no other thread may run anything. Of this process's
            // files it keeps only its standard streams, as an exec would: the
            // status pipe's end closes here, which tells the parent it runs.
            if (run_here != nullptr && ::close_range(3, ~0U, 0) == 0) std::exit(run_here(arguments));
            // The program run gets the same: not the descriptors other
            // threads opened without close-on-exec (the dashboard's sockets)
            // nor the ones this process was given by its own parent.
            mark_close_on_exec(3);
            ::execve(executable.c_str(), argv.data(), environ);
            failure = errno;
        }
        (void)!::write(status_pipe[1], &failure, sizeof failure);
        ::_exit(127);
    }
    launch.fork_error = errno;
    ::close(pipe_ends[1]);
    ::close(input_ends[0]);
    ::close(status_pipe[1]);
    launch.pid = pid;
    launch.output = pipe_ends[0];
    launch.input = input_ends[1];
    launch.status = status_pipe[0];
    return launch;
}

// Waits until the launched child has run the program (or failed to).
std::unique_ptr<ChildProcess> finish_launch(const Launch& launch, const std::string& executable, std::string& error) {
    if (launch.output < 0) return nullptr;  // no pipe: `error` says why
    int failure = 0;
    ssize_t n = 0;
    if (launch.pid > 0) {
        while ((n = ::read(launch.status, &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
    }
    ::close(launch.status);
    if (launch.pid < 0 || n > 0) {
        if (launch.pid > 0) ::waitpid(launch.pid, nullptr, 0);
        ::close(launch.output);
        ::close(launch.input);
        error = "cannot start '" + executable + "': " + std::strerror(launch.pid < 0 ? launch.fork_error : failure);
        return nullptr;
    }
    return std::make_unique<PosixChild>(launch.pid, launch.output, launch.input);
}

// Whether the calling thread is this process's only one.
bool only_thread() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count == 1;
}

}  // namespace

std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error) {
    return finish_launch(launch_child(executable, arguments, error, nullptr), executable, error);
}

std::vector<std::unique_ptr<ChildProcess>> start_children(const std::string& executable,
                                                          const std::vector<std::vector<std::string>>& arguments,
                                                          std::vector<std::string>& errors, bool wait_for_exec,
                                                          CommandLineRunner run_here) {
    if (run_here != nullptr && !only_thread()) run_here = nullptr;
    // A copy would write out what this process has not written yet.
    if (run_here != nullptr) std::fflush(nullptr);
    // Every fork first, then the waits for their execs: the children load
    // and start side by side rather than one after another.
    errors.assign(arguments.size(), std::string());
    std::vector<Launch> launches;
    for (size_t i = 0; i < arguments.size(); ++i) {
        launches.push_back(launch_child(executable, arguments[i], errors[i], run_here));
    }
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (size_t i = 0; i < launches.size(); ++i) {
        const Launch& launch = launches[i];
        if (wait_for_exec || launch.pid <= 0) {
            children.push_back(finish_launch(launch, executable, errors[i]));
        } else {
            children.push_back(std::make_unique<PosixChild>(launch.pid, launch.output, launch.input, launch.status));
        }
    }
    return children;
}

}  // namespace comflash::tool::os
