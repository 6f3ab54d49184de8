// This process and the machine it runs on, one implementation per OS
// (process_posix.cpp, process_win32.cpp): its arguments, environment and
// limits, its own executable, its end; the host's name and clock.
#pragma once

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

// For a process that holds a key: no core dump of it from now on, so that the
// key cannot end up in one (POSIX: not dumpable, which also keeps other users
// from tracing it). Nothing on Windows, where no core file is written by
// default.
void disable_core_dumps();

// The running program's own executable, for starting copies of itself.
std::string executable_path();

std::optional<std::string> get_environment(const std::string& name);
bool set_environment(const std::string& name, const std::string& value);

// Ends the process at once with `code`, unloading nothing: a download may
// still run on a library thread, and no destructor may pull anything from
// under it. Flushes stdout and stderr first.
[[noreturn]] void exit_now(int code);

// The machine's name; "unknown" when the OS does not say.
std::string host_name();

// The current time in UTC, ISO 8601 with milliseconds: 2026-12-24T06:07:36.123Z.
std::string utc_time_now();

}  // namespace comflash::tool::os
