// Why a port would not open. The library says only that it could not open
// the port; the tool then makes the same open itself and reads the cause
// from how that fails (port_diagnosis_posix.cpp, port_diagnosis_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace comflash::tool::os {

struct PortOpenFailure {
    // For records and JSON: no-such-port, held-by-another-program,
    // no-permission, not-a-serial-port, or port-open-failed for any other cause.
    std::string kind;
    // What keeps it from being opened, with what to do about it: no such port,
    // another program holds it (naming the processes where /proc shows them),
    // no permission (naming the device's group), ...
    std::string cause;
};

// A process that has a port open.
struct PortOpener {
    long pid = 0;
    std::string name;  // its command name, as the system has it: may hold any byte
};

// For each of `devices`, in their order, the processes other than this one
// that have it open on the host's side of the line: terminal programs,
// ModemManager probing a new port, ..., found in /proc as for a port that is
// held (only those this user may see); one look through /proc serves them
// all. A pseudo-terminal's other end, the device or its emulator, is not one
// of them. Windows: none, since the port's exclusive open keeps them out.
std::vector<std::vector<PortOpener>> other_port_openers(const std::vector<std::string>& devices);
// The same for one device.
inline std::vector<PortOpener> other_port_openers(const std::string& device) {
    return other_port_openers(std::vector<std::string>{device}).front();
}

// For `device` (what the library opens: a device path, or "\\.\COMn" on
// Windows). Leaves the port as it found it.
PortOpenFailure diagnose_port_open(const std::string& device);

inline std::string port_open_failure_cause(const std::string& device) { return diagnose_port_open(device).cause; }

}  // namespace comflash::tool::os
