// Windows services of the tool: console, files, environment, Ctrl-C, child
// processes.
#include "os/os.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <thread>

#include "os/win32_text.h"
#include "os/windows_command_line.h"

namespace comflash::tool::os {

namespace {

// Reads the calling thread's last error code, which the next Windows call may overwrite. Build the
// message first and only then close handles or delete files, as the callers here do.
std::string last_error_text() { return error_text(GetLastError()); }

// Every child goes into this job, and the only handle to it is this
// process's: when this process ends, however it ends, the handle closes and
// the job ends the children. Made by the first start_child, never closed.
HANDLE child_job = nullptr;

bool make_child_job(std::string& error) {
    if (child_job != nullptr) return true;
    // Null security attributes make this handle non-inheritable. A child holding a copy would keep
    // the job open after this process had ended, and the children would live on.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        error = "cannot create a job object to end the child processes with this one: " + last_error_text() +
                "; flash one port at a time";
        if (job != nullptr) CloseHandle(job);
        return false;
    }
    // Stored only once the limit is set. After a failure child_job stays null, so the next
    // start_child tries again.
    child_job = job;
    return true;
}

// Ctrl-C, Ctrl-Break, console close, or the end of stdin for a child.
std::function<void()>* interrupt_callback = nullptr;

// Runs on the system's console control thread or on the stdin reader thread, not on the main
// thread, so the callback must cope with both.
void report_interrupt() {
    if (interrupt_callback != nullptr) (*interrupt_callback)();
}

BOOL WINAPI console_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: report_interrupt(); return TRUE;
        case CTRL_CLOSE_EVENT:
            report_interrupt();
            // The process ends as soon as this returns: give the stop under
            // way its time (the system allows about 5 s); the main thread
            // ends the process first.
            Sleep(4000);
            return TRUE;
        // FALSE passes the event on to the next handler. TRUE above ends the search, which keeps
        // the default handler from ending the process on Ctrl-C.
        default: return FALSE;
    }
}

// Owns all three handles. The process handle stays open until destruction, which keeps the exit
// code readable after the child has ended; input_ turns null once interrupt() has closed it.
class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE output, HANDLE input) : process_(process), output_(output), input_(input) {}
    // Neither waits for the child nor terminates it. Closing input_ ends the child's standard
    // input, just as interrupt() does.
    ~WindowsChild() override {
        if (output_ != nullptr) CloseHandle(output_);
        if (input_ != nullptr) CloseHandle(input_);
        CloseHandle(process_);
    }

    // Blocks until a whole line or the end of the output arrives, keeping what follows the line
    // for the next call. With "ok\r\nne" in the buffer, end is 3, the line becomes "ok" and "ne"
    // stays. False means that the output has ended and nothing is left over.
    bool read_line(std::string& line) override {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            DWORD n = 0;
            // Once the last write end of the pipe is closed, ReadFile fails with a broken pipe
            // rather than returning zero bytes, so a failure counts as the end of the output.
            if (!ReadFile(output_, chunk, sizeof chunk, &n, nullptr) || n == 0) {
                if (buffer_.empty()) return false;
                line.swap(buffer_);
                buffer_.clear();
                return true;
            }
            buffer_.append(chunk, n);
        }
    }

    // Returns false after interrupt(), when there is no input pipe left to write to.
    bool send_line(const std::string& line) override {
        const std::string text = line + "\n";
        DWORD written = 0;
        return input_ != nullptr && WriteFile(input_, text.data(), DWORD(text.size()), &written, nullptr) &&
               written == text.size();
    }

    // The child stops when its standard input ends.
    void interrupt() override {
        // The null keeps a second interrupt(), a later send_line() and the destructor from using a
        // handle that is already closed.
        if (input_ != nullptr) {
            CloseHandle(input_);
            input_ = nullptr;
        }
    }
    // 130 becomes the exit code, and as it is not above 255, wait() returns it like a code the
    // child chose itself.
    void kill() override { TerminateProcess(process_, DWORD(130)); }

    // Returns the child's exit code from 0 to 255 and leaves `how` untouched, or returns -1 with
    // the reason in `how`. A child that keeps writing while nobody reads can fill its pipe and
    // block, so read the output to its end before waiting.
    int wait(std::string& how) override {
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) {
            how = "unknown exit: " + last_error_text();
            return -1;
        }
        // Exit codes are 32 bits wide here. A crash ends with a status such as 0xC0000005, far
        // above the range a normal exit code is taken from.
        if (code > 255) {
            how = "ended with status 0x" + std::to_string(code);
            return -1;
        }
        return int(code);
    }

private:
    HANDLE process_;
    HANDLE output_;
    HANDLE input_;
    std::string buffer_;
};

}  // namespace

// argv holds the arguments in the process's narrow code page, where some characters may already be
// lost. The wide command line is split again instead, and argv serves only when that fails.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(std::wstring(wide[i])));
    // The pointers and the strings share one block, so a single LocalFree releases everything.
    LocalFree(wide);
    return arguments;
}

void fail_writes_past_size_limit() {}  // Windows has no limit on file sizes per process

std::optional<unsigned> terminal_width(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return std::nullopt;
    // The visible window counts, not the screen buffer, which may be wider. Right is inclusive:
    // Left 0 and Right 119 make 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<unsigned>(unsigned(columns)) : std::nullopt;
}

bool is_terminal(std::FILE* stream) {
    // _isatty() is also true for NUL: ask the console itself.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    const DWORD virtual_terminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    // True only for a console that accepts escape sequences. If they are off, this call switches
    // them on, and the console stays that way for the output that follows.
    return (mode & virtual_terminal) != 0 || SetConsoleMode(handle, mode | virtual_terminal) != 0;
}

std::FILE* open_file(const std::string& path, const char* mode) {
    // "N": not inherited by child processes.
    std::wstring wide_mode = widen(mode) + L"N";
    // A mode of "rb" arrives here as "rbN".
    return _wfopen(widen(path).c_str(), wide_mode.c_str());
}

std::optional<uint64_t> regular_file_size(std::FILE* file) {
    struct _stat64 info {};
    // For a pipe or a device st_size is no length of the contents, so only a regular file gives a
    // size.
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

void disable_core_dumps() {}

std::FILE* standard_input() {
    _setmode(_fileno(stdin), _O_BINARY);  // no CR LF translation, no end at Ctrl-Z
    return stdin;
}

// Writes a new file beside the target and renames it over the target, so that a failure before the
// rename leaves the old contents alone. For "a.bin" in process 1234 the first temporary is
// "a.bin.tmp-1234-0"; the atomic counter gives threads different names, and CREATE_NEW refuses a
// name that exists.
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
        // WriteFile takes a 32-bit length, so larger data goes out in pieces: 0x18000000 bytes
        // become one write of 0x10000000 and one of 0x08000000. Size 0 skips the loop and gives an
        // empty file.
        const DWORD chunk = size > 0x10000000u ? 0x10000000u : DWORD(size);
        DWORD written = 0;
        ok = WriteFile(file, data, chunk, &written, nullptr) && written == chunk;
        data += written;
        size -= written;
    }
    if (!ok) error = "cannot write '" + temporary + "': " + last_error_text();
    // Flushed before the rename, so that the final name does not come to stand for data that has
    // not reached the disk.
    if (ok && !FlushFileBuffers(file)) {
        error = "cannot write '" + temporary + "' to disk: " + last_error_text();
        ok = false;
    }
    // The file was opened without sharing, so the rename would fail while this handle is open.
    CloseHandle(file);
    if (ok &&
        !MoveFileExW(wide_temporary.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot replace '" + path + "': " + last_error_text();
        ok = false;
    }
    if (!ok) DeleteFileW(wide_temporary.c_str());
    return ok;
}

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return {};
        // On success n leaves out the terminating null and is less than the size. A cut-off path
        // gives n equal to the size, and the buffer doubles: 260, 520, 1040.
        if (n < path.size()) return narrow(path.data(), n);
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> get_environment(const std::string& name) {
    const std::wstring wide_name = widen(name);
    // This call counts the terminating null, the second one does not: for "COM3" n is 5 and got is
    // 4. A variable set to nothing gives n 1 and so an empty string, while 0 means there is none.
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

// The device prefix is needed from COM10 on, where the bare name is not reserved; it works for the
// lower numbers too.
std::string port_device(uint8_t number) { return "\\\\.\\COM" + std::to_string(number); }

bool device_paths_supported() { return false; }

std::string device_identity(const std::string& name) { return name; }

void watch_interrupts(std::function<void()> on_interrupt, bool stdin_closes, std::function<void()> on_input_line) {
    // Set before the handler is installed and the reader thread starts, since both reach the
    // callback through this pointer.
    interrupt_callback = new std::function<void()>(std::move(on_interrupt));  // lives as long as the process
    SetConsoleCtrlHandler(console_handler, TRUE);
    if (stdin_closes) {
        std::thread([on_input_line] {
            const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
            char chunk[64];
            DWORD n = 0;
            // Ends when the parent closes its end of the pipe, which is how
            // WindowsChild::interrupt() stops a child. Only line ends matter, not the text: a
            // chunk of "\n\n" calls on_input_line twice.
            while (ReadFile(input, chunk, sizeof chunk, &n, nullptr) && n > 0) {
                for (DWORD i = 0; i < n; ++i) {
                    if (chunk[i] == '\n' && on_input_line) on_input_line();
                }
            }
            report_interrupt();
        }).detach();
    }
}

void exit_now(int code) {
    // Terminating the process skips the runtime's own flush, so buffered output would be lost
    // without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // No DLL detach, no static destructors: a download may still be running.
    TerminateProcess(GetCurrentProcess(), UINT(code));
    ExitProcess(UINT(code));
}

std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error) {
    if (!make_child_job(error)) return nullptr;
    // Both ends of both pipes start out inheritable; the two that belong to this process lose that
    // below.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output_read = nullptr, output_write = nullptr, input_read = nullptr, input_write = nullptr;
    if (!CreatePipe(&output_read, &output_write, &inheritable, 0) ||
        !CreatePipe(&input_read, &input_write, &inheritable, 0)) {
        error = "cannot create a pipe: " + last_error_text();
        for (HANDLE h : {output_read, output_write, input_read, input_write})
            if (h != nullptr) CloseHandle(h);
        return nullptr;
    }
    // Our ends stay here.
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    // A child holding a copy of this end would keep the pipe open after interrupt() closed ours,
    // and the reader would never see its input end.
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    HANDLE error_handle = nullptr;
    // Handles in the inheritance list must be inheritable, which the process's own stderr need not
    // be, hence a duplicate. If there is none, the list holds only the first two handles.
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error_handle, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);

    // Exactly these handles are inherited, not the pipes of the other children.
    HANDLE inherited[3] = {output_write, input_read, error_handle};
    const DWORD inherited_count = error_handle != nullptr ? 3 : 2;
    SIZE_T list_size = 0;
    // This call is expected to fail; it only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    const bool list_ready = InitializeProcThreadAttributeList(list, 1, 0, &list_size) != 0;
    // The list keeps a pointer to `inherited` rather than a copy, so the array must outlive the
    // CreateProcessW call.
    bool ok = list_ready && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                      inherited_count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output_write;
    startup.StartupInfo.hStdInput = input_read;
    startup.StartupInfo.hStdError = error_handle;
    startup.lpAttributeList = list;

    std::vector<std::string> all{executable};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // CreateProcessW may write into the command line, so it gets a modifiable string of its own.
    std::wstring command_line = widen(windows_command_line(all));
    const std::wstring application = widen(executable);
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that it cannot run a moment outside it.
    ok = ok && CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr, &startup.StartupInfo,
                              &process);
    if (!ok) {
        error = "cannot start '" + executable + "': " + last_error_text();
    } else if (!AssignProcessToJobObject(child_job, process.hProcess) || ResumeThread(process.hThread) == DWORD(-1)) {
        error = "cannot start '" + executable + "' as a process that ends with this one: " + last_error_text() +
                "; flash one port at a time";
        // The process may still be suspended and outside the job, where nothing else would end it.
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        ok = false;
    }
    if (list_ready) DeleteProcThreadAttributeList(list);
    // The child has its own copies by now. While ours of output_write stayed open, read_line()
    // would never reach the end of the output.
    CloseHandle(output_write);
    CloseHandle(input_read);
    if (error_handle != nullptr) CloseHandle(error_handle);
    if (!ok) {
        CloseHandle(output_read);
        CloseHandle(input_write);
        return nullptr;
    }
    CloseHandle(process.hThread);
    return std::make_unique<WindowsChild>(process.hProcess, output_read, input_write);
}

// CreateProcessW returns without waiting for the child to load: one after
// another they already start side by side.
std::vector<std::unique_ptr<ChildProcess>> start_children(const std::string& executable,
                                                          const std::vector<std::vector<std::string>>& arguments,
                                                          std::vector<std::string>& errors, bool /*wait_for_exec*/,
                                                          CommandLineRunner /*run_here*/) {
    // Errors and children share the indexes of `arguments`. A child that could not start leaves a
    // null entry and its error text, and the others are still started.
    errors.assign(arguments.size(), std::string());
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (size_t i = 0; i < arguments.size(); ++i) children.push_back(start_child(executable, arguments[i], errors[i]));
    return children;
}

}  // namespace comflash::tool::os
