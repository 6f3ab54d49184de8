// The operating-system services of a station: a record file shared by
// several processes, the host's name and clock, and ports that come and go.
// One implementation per OS (station_os_posix.cpp, station_os_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace comflash::tool::os {

// A file opened for appending records, which other processes may append to at
// the same time. Each append goes in whole, under an exclusive lock on the
// file, and is on disk when it returns.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // Under the lock: `header` first when the file is still empty, then
    // `text`, then both flushed to disk. False with `error` saying why; the
    // file is then cut back to its length before, so that no part of the
    // text stays (a full disk would leave half a record, and the next
    // record glued to it).
    virtual bool append(const std::string& header, const std::string& text, std::string& error) = 0;
};

// Opens (or creates) `path` for appending. Only a regular file is taken: a
// directory, a device or a FIFO is refused with `error`. So is a symbolic
// link in a sticky folder that anyone may write to (/tmp) when the link
// belongs neither to this user nor to the folder's owner: another user may
// have planted it to make this process write where it points (the rule the
// Linux kernel's protected_symlinks applies).
std::unique_ptr<AppendFile> open_append_file(const std::string& path, std::string& error);

// A file in the system's temporary folder that only this user can read,
// holding bytes the program has in memory; removed when the object goes. A
// station's download processes read the image from such a copy: the image
// it loaded, whatever becomes of its file meanwhile.
class PrivateCopy {
public:
    virtual ~PrivateCopy() = default;
    virtual const std::string& path() const = 0;
};
// Null with `error` saying why when it cannot be made.
std::unique_ptr<PrivateCopy> make_private_copy(const std::vector<uint8_t>& bytes, std::string& error);

// Whether both paths name one existing file (links followed); false when
// either cannot be looked at.
bool same_file(const std::string& a, const std::string& b);

// The machine's name; "unknown" when the OS does not say.
std::string host_name();

// The current time in UTC, ISO 8601 with milliseconds: 2026-12-24T06:07:36.123Z.
std::string utc_time_now();

// What a port name leads to once links are followed (POSIX); the name itself
// where it cannot be followed or there is nothing to follow (Windows).
std::string resolved_device(const std::string& device);

// Whether the port is there now (a device node or a link to one).
bool port_present(const std::string& device);
// What the port leads to now, as text to compare with a later look: another
// device (a link re-made or re-pointed, another node) gives other text;
// empty when the port is not there. POSIX: the link's and the node's
// identities (the node's st_rdev among them); Windows: the device the COM
// name is mapped to.
std::string port_identity(const std::string& device);
// Whether it can be opened now; `why` says what stops it when not. The port
// is closed again at once and its settings are not changed.
bool port_can_open(const std::string& device, std::string& why);

// The width of the terminal `stream` writes to; 0 when it is not one or the
// OS does not say.
size_t terminal_columns(std::FILE* stream);

// While it lives, keys typed on the terminal that standard input reads reach
// the program one by one and are not echoed (the station's table would be
// broken by an echo); the terminal's own settings come back when it goes,
// and also on exit(), on any signal whose default action ends the process
// (which then ends it so, with the signal's own status) and while the
// process is stopped (Ctrl-Z). Null when standard input is no terminal.
class QuietKeyboard {
public:
    virtual ~QuietKeyboard() = default;
};
std::unique_ptr<QuietKeyboard> quiet_keyboard();

// Waits for ports to appear or go away without spending CPU on it: on Linux
// inotify on their directories, elsewhere a poll every 250 ms.
class PortWatch {
public:
    virtual ~PortWatch() = default;
    // Returns when something may have changed for one of the ports, or after
    // `timeout`; the caller looks again either way.
    virtual void wait(std::chrono::milliseconds timeout) = 0;
};
std::unique_ptr<PortWatch> watch_ports(const std::vector<std::string>& devices);

}  // namespace comflash::tool::os
