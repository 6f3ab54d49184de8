// Why a port would not open. The library says only that it could not open
// the port; the tool then makes the same open itself and reads the cause
// from how that fails (port_diagnosis_posix.cpp, port_diagnosis_win32.cpp).
#pragma once

#include <string>

namespace comflash::tool::os {

// For `device` (what the library opens: a device path, or "\\.\COMn" on
// Windows), what keeps it from being opened, with what to do about it:
// no such port, another program holds it (naming the processes where /proc
// shows them), no permission (naming the device's group), ... Leaves the
// port as it found it.
std::string port_open_failure_cause(const std::string& device);

}  // namespace comflash::tool::os
