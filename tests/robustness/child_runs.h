// Runs of a robustness test, each in a child process of its own: the library
// runs one download per process, and a run that crashes or hangs must not
// take the others with it. A child hands its parent a fixed-size report
// through a pipe, below PIPE_BUF, so one write delivers it whole.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace comflash::robustness {

// Adds a problem to a report with `problem_count` and a `problems` text.
template <typename Report>
void problem(Report& report, const char* format, ...) {
    ++report.problem_count;
    const size_t used = std::strlen(report.problems);
    if (used + 2 >= sizeof report.problems) return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(report.problems + used, sizeof report.problems - used, format, arguments);
    va_end(arguments);
    const size_t now = std::strlen(report.problems);
    if (now + 2 < sizeof report.problems) std::strcat(report.problems, "; ");
}

template <typename Report>
struct ChildOutcome {
    bool finished = false;
    Report report;
    std::string failure;  // for a child that reported nothing: how it ended
    bool passed() const { return finished && failure.empty() && report.problem_count == 0; }
};

// Calls run(i) for every i below `count`, each in a child process, up to
// `jobs` at once; a child still running after `kill_seconds` is killed and
// reported as hung. False when no child could be started.
template <typename Report, typename Run>
bool run_in_children(size_t count, long jobs, unsigned kill_seconds, Run run,
                     std::vector<ChildOutcome<Report>>& outcomes) {
    static_assert(sizeof(Report) <= PIPE_BUF, "a report must reach the parent in one write");
    outcomes.assign(count, ChildOutcome<Report>());
    std::map<pid_t, std::pair<size_t, int>> running;  // child -> index, read end of its pipe
    size_t next = 0;
    std::fflush(stdout);
    while (next < count || !running.empty()) {
        while (next < count && long(running.size()) < jobs) {
            int fds[2];
            if (pipe(fds) != 0) {
                std::perror("pipe");
                return false;
            }
            const pid_t child = fork();
            if (child < 0) {
                std::perror("fork");
                return false;
            }
            if (child == 0) {
                ::close(fds[0]);
                alarm(kill_seconds);
                const Report report = run(next);
                (void)!::write(fds[1], &report, sizeof report);
                // The library is idle and nothing else of the child is needed: leave at once.
                _exit(0);
            }
            ::close(fds[1]);
            running[child] = {next, fds[0]};
            ++next;
        }
        int status = 0;
        const pid_t done = waitpid(-1, &status, 0);
        if (done < 0) {
            std::perror("waitpid");
            return false;
        }
        const auto found = running.find(done);
        if (found == running.end()) continue;
        ChildOutcome<Report>& outcome = outcomes[found->second.first];
        outcome.finished = true;
        const ssize_t n = ::read(found->second.second, &outcome.report, sizeof outcome.report);
        ::close(found->second.second);
        if (n != ssize_t(sizeof outcome.report)) {
            char text[96];
            if (WIFSIGNALED(status)) {
                std::snprintf(text, sizeof text, "the child process died of signal %d (%s)", WTERMSIG(status),
                              WTERMSIG(status) == SIGALRM ? "killed as hung" : strsignal(WTERMSIG(status)));
            } else {
                std::snprintf(text, sizeof text, "the child process exited with %d and no report",
                              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
            outcome.failure = text;
        }
        running.erase(found);
    }
    return true;
}

}  // namespace comflash::robustness
