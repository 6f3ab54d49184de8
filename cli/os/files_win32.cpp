// Windows files: opening without inheritance, atomic replacement, record
// files appended to under a lock, private copies, file identity.
#include "os/files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include "os/win32_text.h"

namespace comflash::tool::os {

namespace {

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
        if (!LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            error = "cannot lock '" + path_ + "': " + error_text(GetLastError());
            return false;
        }
        LARGE_INTEGER size{};
        bool ok = GetFileSizeEx(file_, &size) != 0;
        std::string what = ok ? std::string() : "cannot look at '" + path_ + "': " + error_text(GetLastError());
        if (ok) {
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

std::FILE* open_file(const std::string& path, const char* mode) {
    // "N": not inherited by child processes.
    std::wstring wide_mode = widen(mode) + L"N";
    return _wfopen(widen(path).c_str(), wide_mode.c_str());
}

std::optional<uint64_t> regular_file_size(std::FILE* file) {
    struct _stat64 info {};
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
    return uint64_t(info.st_size);
}

std::string file_type_name(std::FILE* file) {
    struct _stat64 info {};
    if (_fstat64(_fileno(file), &info) != 0) return "file of an unknown kind";
    switch (info.st_mode & _S_IFMT) {
        case _S_IFREG: return "regular file";
        case _S_IFDIR: return "directory";
        case _S_IFCHR: return "character device";  // NUL, CON, a serial port
        case _S_IFIFO: return "pipe";
        default: return "file of an unknown kind";
    }
}

std::FILE* standard_input() {
    _setmode(_fileno(stdin), _O_BINARY);  // no CR LF translation, no end at Ctrl-Z
    return stdin;
}

bool write_file_atomically(const std::string& path, const uint8_t* data, size_t size, bool /*owner_only*/,
                           std::string& error) {
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
    const std::wstring wide_temporary = widen(temporary);
    const HANDLE file =
        CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot create '" + temporary + "': " + last_error_text();
        return false;
    }
    bool ok = true;
    while (ok && size > 0) {
        const DWORD chunk = size > 0x10000000u ? 0x10000000u : DWORD(size);
        DWORD written = 0;
        ok = WriteFile(file, data, chunk, &written, nullptr) && written == chunk;
        data += written;
        size -= written;
    }
    if (!ok) error = "cannot write '" + temporary + "': " + last_error_text();
    if (ok && !FlushFileBuffers(file)) {
        error = "cannot write '" + temporary + "' to disk: " + last_error_text();
        ok = false;
    }
    CloseHandle(file);
    if (ok &&
        !MoveFileExW(wide_temporary.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot replace '" + path + "': " + last_error_text();
        ok = false;
    }
    if (!ok) DeleteFileW(wide_temporary.c_str());
    return ok;
}

std::unique_ptr<AppendFile> open_append_file(const std::string& path, std::string& error) {
    const HANDLE file =
        CreateFileW(widen(path).c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open '" + path + "': " + error_text(GetLastError());
        return nullptr;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = "'" + path + "' is not a regular file: name a regular file or a new one";
        return nullptr;
    }
    return std::make_unique<LockedAppendFile>(file, path);
}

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

std::unique_ptr<PrivateCopy> make_private_copy(const std::vector<uint8_t>& bytes, std::string& error) {
    // The user's own temporary folder (under the profile), which other users cannot read.
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"cfi", 0, name) == 0) {
        error = "cannot make a file in the temporary folder: " + error_text(GetLastError());
        return nullptr;
    }
    auto copy = std::make_unique<Win32PrivateCopy>(name, narrow(name));
    const HANDLE file =
        CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open '" + copy->path() + "': " + error_text(GetLastError());
        return nullptr;
    }
    const bool written = write_all(file, std::string(bytes.begin(), bytes.end()));
    if (!written) error = "cannot write '" + copy->path() + "': " + error_text(GetLastError());
    CloseHandle(file);
    return written ? std::move(copy) : nullptr;
}

}  // namespace comflash::tool::os
