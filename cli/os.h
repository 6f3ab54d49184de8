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

// Whether `stream` is an interactive terminal; prepares it for the cursor
// control sequences the progress display writes (Windows consoles).
bool is_terminal(std::FILE* stream);

std::FILE* open_file(const std::string& path, const char* mode);
// The size of an open regular file, or nullopt (pipes, devices).
std::optional<uint64_t> regular_file_size(std::FILE* file);

// Writes `size` bytes to `path` through a temporary file beside it that is
// renamed over `path` only when every byte is on disk: `path` holds either
// its old content or the whole new one. `error` says what failed.
bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, std::string& error);

// The running program's own executable, for starting copies of itself.
std::string executable_path();

std::optional<std::string> get_environment(const std::string& name);
bool set_environment(const std::string& name, const std::string& value);

// What the library opens for port `number` here: a device path (Linux: the
// path in COMFLASH_COM<n>, else /dev/ttyS<n-1>) or the Windows device name.
std::string port_device(uint8_t number);
// Whether --port may name a device path (Linux).
bool device_paths_supported();

// Calls `on_interrupt` once, from a thread of its own, on Ctrl-C or a
// termination request (POSIX: SIGINT, SIGTERM, SIGHUP). Call before any
// other thread starts: on POSIX the signals are then taken from every
// thread. With `stdin_closes` also when standard input reaches its end (a
// child process whose parent wants it to stop, on Windows).
void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes);

// Ends the process at once with `code`, unloading nothing: a download may
// still run on a library thread, and no destructor may pull anything from
// under it. Flushes stdout and stderr first.
[[noreturn]] void exit_now(int code);

// A copy of this program started with `arguments`, its standard output read
// through a pipe.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The next line of its output without the line end; false at its end.
    virtual bool read_line(std::string& line) = 0;
    // Asks it to stop as on Ctrl-C.
    virtual void interrupt() = 0;
    // Waits for it to end; its exit code, or -1 with `how` saying how it ended.
    virtual int wait(std::string& how) = 0;
};

std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error);

}  // namespace comflash::tool::os
