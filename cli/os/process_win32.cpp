// Windows services of this process and its host: arguments from the wide
// command line, environment, its own executable, its end; the computer's
// name and clock.
#include "os/process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "os/win32_text.h"

namespace comflash::tool::os {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(std::wstring(wide[i])));
    LocalFree(wide);
    return arguments;
}

void fail_writes_past_size_limit() {}  // Windows has no limit on file sizes per process

void disable_core_dumps() {}

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return {};
        if (n < path.size()) return narrow(path.data(), n);
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> get_environment(const std::string& name) {
    const std::wstring wide_name = widen(name);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    value.resize(got);
    return narrow(value);
}

bool set_environment(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()) != 0;
}

void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // No DLL detach, no static destructors: a download may still be running.
    TerminateProcess(GetCurrentProcess(), UINT(code));
    ExitProcess(UINT(code));
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size) || size == 0) return "unknown";
    return narrow(name);
}

std::string utc_time_now() {
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned(utc.wYear), unsigned(utc.wMonth),
                  unsigned(utc.wDay), unsigned(utc.wHour), unsigned(utc.wMinute), unsigned(utc.wSecond),
                  unsigned(utc.wMilliseconds));
    return text;
}

}  // namespace comflash::tool::os
