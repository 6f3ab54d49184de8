// Copies of this program run as child processes, their lines read and
// written through pipes, one implementation per OS (child_process_posix.cpp,
// child_process_win32.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace comflash::tool::os {

// A copy of this program started with `arguments`, its standard output read
// and its standard input written through pipes. It ends when this process
// ends, however that happens.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The next line of its output without the line end; false at its end.
    virtual bool read_line(std::string& line) = 0;
    // Asks it to stop as on Ctrl-C.
    virtual void interrupt() = 0;
    // Ends it at once, for one that did not stop when asked (POSIX: SIGKILL,
    // which also ends a stopped process; Windows: TerminateProcess).
    virtual void kill() = 0;
    // Writes `line` and a line end to its standard input (a pipe from this
    // process); false when it has gone.
    virtual bool send_line(const std::string& line) = 0;
    // Waits for it to end; its exit code, or -1 with `how` saying how it ended.
    virtual int wait(std::string& how) = 0;
};

// This program's command line run in this process: main's work, the exit
// code its result.
using CommandLineRunner = int (*)(const std::vector<std::string>& arguments);

// Several at once, each with its own arguments, started side by side: the
// next does not wait for the one before to load. A child that could not be
// started is null, with its error in `errors` at the same place. Without
// `wait_for_exec` this returns before they run the program (POSIX; Windows
// never waits): one that cannot run it ends at once, and its wait() says why.
// With `run_here`, while this process has no thread but the calling one
// (POSIX), each child is a copy of this process that calls it with its
// arguments: the program is not loaded again, which at dozens of ports at once
// is most of what their start costs. Otherwise each runs `executable`.
// Start them from the main thread: on Linux a child ends when the thread
// that started it ends.
std::vector<std::unique_ptr<ChildProcess>> start_children(const std::string& executable,
                                                          const std::vector<std::vector<std::string>>& arguments,
                                                          std::vector<std::string>& errors, bool wait_for_exec = true,
                                                          CommandLineRunner run_here = nullptr);

}  // namespace comflash::tool::os
