// Windows port devices: the device name a COM number leads to, what it is
// mapped to now, and whether it opens.
#include "ports/ports.h"

#include <windows.h>

#include "os/win32_text.h"

namespace comflash::tool {

using os::error_text;
using os::narrow;
using os::widen;

namespace {

// "\\.\COM7" -> "COM7"
std::wstring dos_device_name(const std::string& device) {
    const std::string prefix = "\\\\.\\";
    return widen(device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device);
}

}  // namespace

std::string port_device(uint8_t number) { return "\\\\.\\COM" + std::to_string(number); }

bool device_paths_supported() { return false; }

std::string device_identity(const std::string& name) { return name; }

std::string resolved_device(const std::string& device) { return device; }

std::string port_identity(const std::string& device) {
    wchar_t target[1024];
    if (QueryDosDeviceW(dos_device_name(device).c_str(), target, 1024) == 0) return std::string();
    return narrow(target);
}

bool port_can_open(const std::string& device, std::string& why) {
    const HANDLE port = CreateFileW(widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        why = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? "another program holds it"
                                                                             : error_text(code);
        return false;
    }
    CloseHandle(port);
    return true;
}

}  // namespace comflash::tool
