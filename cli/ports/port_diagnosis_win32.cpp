// The cause of a failed port open on Windows: the library's CreateFileW and
// its reading of the line settings, made again, and the error they give.
#include "ports/ports.h"

#include <windows.h>

#include <cstring>

namespace comflash::tool {

namespace {

std::string system_message(DWORD error) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return (message.empty() ? "error" : message) + " (error " + std::to_string(error) + ")";
}

bool device_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::string missing_cause() {
    return "no such port on this computer (Device Manager lists the ports under 'Ports (COM & LPT)')";
}

}  // namespace

// The port is opened shared with nobody: while another program has it open the download cannot start.
std::vector<std::vector<PortOpener>> other_port_openers(const std::vector<std::string>& devices) {
    return std::vector<std::vector<PortOpener>>(devices.size());
}

PortOpenFailure diagnose_port_open(const std::string& device) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, nullptr, 0);
    std::wstring path(size_t(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, path.data(), n);
    // As the library opens a port: read and write, shared with nobody.
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        // Then the library reads the line settings and time-outs; only a serial port has them.
        DCB settings;
        std::memset(&settings, 0, sizeof settings);
        settings.DCBlength = sizeof settings;
        COMMTIMEOUTS timeouts;
        std::memset(&timeouts, 0, sizeof timeouts);
        const bool serial = GetCommState(handle, &settings) != FALSE && GetCommTimeouts(handle, &timeouts) != FALSE;
        const DWORD error = serial ? ERROR_SUCCESS : GetLastError();
        CloseHandle(handle);
        if (serial) return {"port-open-failed", "it opens now: whatever kept it busy has let go; flash again"};
        if (device_missing(error)) return {"no-such-port", missing_cause()};
        return {"not-a-serial-port",
                "it opens, but has no serial line settings (" + system_message(error) + "): is it a serial port?"};
    }
    const DWORD error = GetLastError();
    if (device_missing(error)) return {"no-such-port", missing_cause()};
    switch (error) {
        // A serial port is opened by one program at a time; the next one is denied access.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return {"held-by-another-program", "another program holds it open; close that program, then flash again"};
        default: return {"port-open-failed", "the port could not be opened: " + system_message(error)};
    }
}

}  // namespace comflash::tool
