// What the tool reads in the text files of /sys and /proc, as pure string
// work: the files are read elsewhere (sysfs_ports.cpp,
// port_diagnosis_posix.cpp), so that these are tested on any text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace comflash::tool::os {

// A device's uevent: the value of its first "DEVNAME=" line that has one
// ("ttyUSB0"); nullopt when no line does.
std::optional<std::string> uevent_device_name(std::string_view uevent);

// A descriptor's /proc/PID/fdinfo/FD: whether it holds a flock (a
// "lock:" line that names FLOCK).
bool fdinfo_holds_flock(std::string_view fdinfo);

// A /dev/ptmx descriptor's fdinfo: the number of its pseudo-terminal, from
// the first "tty-index:" line (a number that does not fit is the largest
// or smallest long); nullopt when there is no such line.
std::optional<long> fdinfo_tty_index(std::string_view fdinfo);

}  // namespace comflash::tool::os
