// The operating-system services the tool needs, one implementation per OS
// (os_posix.cpp, os_win32.cpp). Paths and arguments are UTF-8 everywhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool::os {

// The program's arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// From now on a write past the limit on file sizes (ulimit -f) fails with an
// error that its caller handles (a record taken back out, a message, the exit
// code of a file that cannot be written) rather than ending the process in
// the middle of a record (POSIX: SIGXFSZ ignored, so the write fails with
// EFBIG; programs this process starts inherit that). Call first in main.
void fail_writes_past_size_limit();

// Whether `stream` is an interactive terminal; prepares it for the cursor
// control sequences the progress display writes (Windows consoles).
bool is_terminal(std::FILE* stream);

// The columns of the terminal `stream` writes to, read anew at every call
// so that a display follows a resize; nullopt when it is not a terminal.
std::optional<unsigned> terminal_width(std::FILE* stream);

// Opening for reading does not wait: a FIFO without a writer opens at once
// (POSIX), so that the caller can look at what it opened before reading.
std::FILE* open_file(const std::string& path, const char* mode);
// The size of an open regular file, or nullopt (pipes, devices).
std::optional<uint64_t> regular_file_size(std::FILE* file);
// What an open file is, for messages: "directory", "FIFO", ...
std::string file_type_name(std::FILE* file);
// Standard input in binary mode, for an input given as "-".
std::FILE* standard_input();

// Writes `size` bytes to the regular file `path` names (a symbolic link is
// followed and stays a link) through a temporary file beside that file,
// renamed over it only when every byte is on disk: it holds either its old
// content or the whole new one. A `path` that exists and is not a regular
// file is refused. The new file gets the umask's permissions, its owner's
// only with `owner_only`, and never one that the file it replaces lacked.
// `error` says what failed.
bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, bool owner_only,
                           std::string& error);

// For a process that holds a key: no core dump of it from now on, so that the
// key cannot end up in one (POSIX: not dumpable, which also keeps other users
// from tracing it). Nothing on Windows, where no core file is written by
// default.
void disable_core_dumps();

// The running program's own executable, for starting copies of itself.
std::string executable_path();

std::optional<std::string> get_environment(const std::string& name);
bool set_environment(const std::string& name, const std::string& value);

// What the library opens for port `number` here: a device path (Linux: the
// path in COMFLASH_COM<n>, else /dev/ttyS<n-1>) or the Windows device name.
std::string port_device(uint8_t number);
// Whether --port may name a device path (Linux).
bool device_paths_supported();
// What a name from port_device() or --port reaches, for telling whether two
// names reach the same device (POSIX, through any symbolic link: for a
// character device its device number, whichever node names it, for anything
// else its inode; otherwise, or when it cannot be looked up, the name).
std::string device_identity(const std::string& name);

// Calls `on_interrupt`, from a thread of its own, on every Ctrl-C or
// termination request (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C,
// Ctrl-Break, the console closing). Whoever waits for the first one stops in
// bounded time, and a download takes later ones as the same request (a
// Ctrl-C that reaches a child both from the terminal and from its parent is
// one request); a station ends at once on a second. Call
// before any other thread starts: on POSIX the signals are then taken from
// every thread. With `stdin_closes` (a child process, whose standard input is
// a pipe from its parent) also when standard input reaches its end, the
// parent's way to stop it on Windows; and then `on_input_line` is called, from
// that thread, for each line the parent sends.
void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes,
                      std::function<void()> on_input_line = nullptr);

// Ends the process at once with `code`, unloading nothing: a download may
// still run on a library thread, and no destructor may pull anything from
// under it. Flushes stdout and stderr first.
[[noreturn]] void exit_now(int code);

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

// Start children from the main thread: on Linux a child ends when the thread
// that started it ends.
std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error);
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
std::vector<std::unique_ptr<ChildProcess>> start_children(const std::string& executable,
                                                          const std::vector<std::vector<std::string>>& arguments,
                                                          std::vector<std::string>& errors, bool wait_for_exec = true,
                                                          CommandLineRunner run_here = nullptr);

}  // namespace comflash::tool::os
