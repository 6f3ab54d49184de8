// POSIX child processes: forked side by side, their output and input through
// pipes, a failed exec reported through a pipe of its own, each ended when
// the thread that started it ends.
#include "os/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/close_on_exec.h"
#include "os/posix_io.h"

extern char** environ;

namespace comflash::tool::os {

namespace {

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

// A child forked and on its way to exec: its output pipe, and the pipe it
// writes its errno to when it cannot run the program.
struct Launch {
    pid_t pid = -1;
    int output = -1;
    int input = -1;
    int status = -1;
    int fork_error = 0;
};

// The pipes a child is given, [0] the reading end and [1] the writing one:
// its standard output; its standard input (lines from this process, and the
// end of them); and the pipe its errno comes through when it cannot run the
// program, which a successful exec closes unwritten.
struct ChildPipes {
    int output[2];
    int input[2];
    int status[2];
};

bool open_pipes(ChildPipes& pipes, std::string& error) {
    int* const ends[] = {pipes.output, pipes.input, pipes.status};
    for (size_t i = 0; i < 3; ++i) {
        if (::pipe2(ends[i], O_CLOEXEC) != 0) {
            error = "cannot create a pipe: " + errno_text();
            for (size_t made = 0; made < i; ++made) {
                ::close(ends[made][0]);
                ::close(ends[made][1]);
            }
            return false;
        }
    }
    return true;
}

// The child's side of the fork, up to the exec. Other threads ran in the
// parent, so until then it may only make async-signal-safe calls (no
// allocation: `argv` was built before the fork).
[[noreturn]] void become_child(const ChildPipes& pipes, pid_t parent, const std::string& executable, char** argv,
                               const std::vector<std::string>& arguments, CommandLineRunner run_here) {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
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
    } else if (::dup2(pipes.output[1], STDOUT_FILENO) < 0 || ::dup2(pipes.input[0], STDIN_FILENO) < 0) {
        failure = errno;
    } else {
        // dup2 onto itself keeps close-on-exec.
        if (pipes.output[1] == STDOUT_FILENO) ::fcntl(STDOUT_FILENO, F_SETFD, 0);
        if (pipes.input[0] == STDIN_FILENO) ::fcntl(STDIN_FILENO, F_SETFD, 0);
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
        ::execve(executable.c_str(), argv, environ);
        failure = errno;
    }
    (void)!::write(pipes.status[1], &failure, sizeof failure);
    ::_exit(127);
}

Launch launch_child(const std::string& executable, const std::vector<std::string>& arguments, std::string& error,
                    CommandLineRunner run_here) {
    Launch launch;
    ChildPipes pipes{};
    if (!open_pipes(pipes, error)) return launch;

    // Built before the fork, for the child's exec.
    std::vector<std::string> all;
    all.push_back(executable);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(pipes, parent, executable, argv.data(), arguments, run_here);
    launch.fork_error = errno;
    ::close(pipes.output[1]);
    ::close(pipes.input[0]);
    ::close(pipes.status[1]);
    launch.pid = pid;
    launch.output = pipes.output[0];
    launch.input = pipes.input[1];
    launch.status = pipes.status[0];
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
