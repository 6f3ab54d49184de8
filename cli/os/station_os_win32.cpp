// Windows station services: a locked append-only record file, the computer
// name, and COM ports polled through the device namespace.
#include "os/station_os.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os/win32_text.h"

namespace comflash::tool::os {

namespace {

// WriteFile may take fewer bytes than asked, so the loop resumes at `done`. On false, part of the
// text may already be in the file; append() cuts it off.
bool write_all(HANDLE file, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(file, text.data() + done, DWORD(text.size() - done), &written, nullptr)) return false;
        done += written;
    }
    return true;
}

class LockedAppendFile final : public AppendFile {
public:
    LockedAppendFile(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
    ~LockedAppendFile() override { CloseHandle(file_); }

    bool append(const std::string& header, const std::string& text, std::string& error) override {
        // Every writer appends under a lock over the whole range, which
        // keeps other processes' records apart from ours; the handle can
        // also write in place, to cut a failed record off again.
        OVERLAPPED whole{};
        // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until other holders let go. The zeroed
        // OVERLAPPED makes the range start at offset 0.
        if (!LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            error = "cannot lock '" + path_ + "': " + error_text(GetLastError());
            return false;
        }
        // Read under the lock, so this is the true end even if another process has just appended.
        // It decides where to write, whether the header is due and where to cut back.
        LARGE_INTEGER size{};
        bool ok = GetFileSizeEx(file_, &size) != 0;
        std::string what = ok ? std::string() : "cannot look at '" + path_ + "': " + error_text(GetLastError());
        if (ok) {
            // Only an empty file gets the header, so of two processes starting on a new file just
            // the first to get the lock writes it. If the file had 120 bytes and the write stops
            // after 30 more, the cut below sets the length back to 120.
            if (!SetFilePointerEx(file_, size, nullptr, FILE_BEGIN) ||
                !write_all(file_, (size.QuadPart == 0 ? header : std::string()) + text)) {
                ok = false;
                what = "cannot write to '" + path_ + "': " + error_text(GetLastError());
            } else if (!FlushFileBuffers(file_)) {
                ok = false;
                what = "cannot write '" + path_ + "' to disk: " + error_text(GetLastError());
            }
            // Whole or not at all, under the same lock.
            if (!ok && !(SetFilePointerEx(file_, size, nullptr, FILE_BEGIN) && SetEndOfFile(file_))) {
                what += "; a part of the record may be left at its end, which cannot be cut off: " +
                        error_text(GetLastError());
            }
        }
        OVERLAPPED unlock{};
        UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &unlock);
        if (!ok) error = what;
        return ok;
    }

private:
    HANDLE file_;
    std::string path_;
};

// "\\.\COM7" -> "COM7"
std::wstring dos_device_name(const std::string& device) {
    // QueryDosDeviceW takes the bare name, while CreateFileW needs the prefix for ports such as
    // COM10. A name without the prefix passes unchanged.
    const std::string prefix = "\\\\.\\";
    return widen(device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device);
}

class PollingPortWatch final : public PortWatch {
public:
    // Nothing here detects a change: the call just sleeps, at most 250 ms, and the caller must
    // look at the ports again afterwards. A timeout of 1000 ms sleeps 250, one of 40 sleeps 40.
    void wait(std::chrono::milliseconds timeout) override {
        std::this_thread::sleep_for(timeout < std::chrono::milliseconds(250) ? timeout
                                                                             : std::chrono::milliseconds(250));
    }
};

}  // namespace

// OPEN_ALWAYS creates a missing file and keeps the contents of an existing one. Sharing is wide
// open because exclusion between writers comes from the lock in append(). On failure the result is
// null and `error` is set.
std::unique_ptr<AppendFile> open_append_file(const std::string& path, std::string& error) {
    const HANDLE file =
        CreateFileW(widen(path).c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open '" + path + "': " + error_text(GetLastError());
        return nullptr;
    }
    // Devices and pipes can be opened too, but they have no file size to append at or cut back to,
    // which append() relies on.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = "'" + path + "' is not a regular file: name a regular file or a new one";
        return nullptr;
    }
    return std::make_unique<LockedAppendFile>(file, path);
}

// Compares volume serial and file index rather than spelling, so a relative path or a hard link
// matches too. False also comes back when either path cannot be opened, for instance because it
// does not exist.
bool same_file(const std::string& a, const std::string& b) {
    const auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE file = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return identity(a, first) && identity(b, second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

namespace {

class Win32PrivateCopy final : public PrivateCopy {
public:
    Win32PrivateCopy(std::wstring wide, std::string path) : wide_(std::move(wide)), path_(std::move(path)) {}
    ~Win32PrivateCopy() override { DeleteFileW(wide_.c_str()); }
    const std::string& path() const override { return path_; }

private:
    std::wstring wide_;
    std::string path_;
};

}  // namespace

std::unique_ptr<PrivateCopy> make_private_copy(const std::vector<uint8_t>& bytes, std::string& error) {
    // The user's own temporary folder (under the profile), which other users cannot read.
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"cfi", 0, name) == 0) {
        error = "cannot make a file in the temporary folder: " + error_text(GetLastError());
        return nullptr;
    }
    auto copy = std::make_unique<Win32PrivateCopy>(name, narrow(name));
    const HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open '" + copy->path() + "': " + error_text(GetLastError());
        return nullptr;
    }
    const bool written = write_all(file, std::string(bytes.begin(), bytes.end()));
    if (!written) error = "cannot write '" + copy->path() + "': " + error_text(GetLastError());
    CloseHandle(file);
    return written ? std::move(copy) : nullptr;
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

std::string resolved_device(const std::string& device) { return device; }

// Looks the name up without opening the port, so it works while another program holds it. Any
// failure reads as absent.
bool port_present(const std::string& device) {
    wchar_t target[1024];
    return QueryDosDeviceW(dos_device_name(device).c_str(), target, 1024) != 0;
}

std::string port_identity(const std::string& device) {
    wchar_t target[1024];
    if (QueryDosDeviceW(dos_device_name(device).c_str(), target, 1024) == 0) return std::string();
    // The buffer can hold several null-terminated mappings; narrow() stops at the first null,
    // which leaves the current one.
    return narrow(target);
}

bool port_can_open(const std::string& device, std::string& why) {
    // Serial ports must be opened with share mode 0. The port really is opened for a moment, and
    // `why` is set only on failure.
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

size_t terminal_columns(std::FILE* stream) {
    const HANDLE console = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return 0;
    // Both edges are inclusive: 0 and 119 make 120 columns.
    return size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

std::unique_ptr<PortWatch> watch_ports(const std::vector<std::string>&) { return std::make_unique<PollingPortWatch>(); }

namespace {

// One saved mode serves the whole process, so this works for one live quiet keyboard at a time.
// INVALID_HANDLE_VALUE means there is nothing to restore, and original_mode counts only while
// quiet_input holds a handle.
HANDLE quiet_input = INVALID_HANDLE_VALUE;
DWORD original_mode = 0;

void restore_console_input() {
    if (quiet_input != INVALID_HANDLE_VALUE) SetConsoleMode(quiet_input, original_mode);
}

class ConsoleQuietKeyboard final : public QuietKeyboard {
public:
    ~ConsoleQuietKeyboard() override {
        // Restoring comes first because it needs the handle; clearing the handle then makes the
        // exit hook do nothing.
        restore_console_input();
        quiet_input = INVALID_HANDLE_VALUE;
    }
};

}  // namespace

std::unique_ptr<QuietKeyboard> quiet_keyboard() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &mode) == FALSE) return nullptr;
    // Keys one by one, without echo; Ctrl-C stays a stop request.
    if (SetConsoleMode(input, mode & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) == FALSE) return nullptr;
    original_mode = mode;
    quiet_input = input;
    // The static registers the hook once, however often this function runs. The hook restores the
    // console when exit() ends the process with the object still alive.
    static const bool hooked = [] { return std::atexit(restore_console_input) == 0; }();
    (void)hooked;
    return std::make_unique<ConsoleQuietKeyboard>();
}

}  // namespace comflash::tool::os
