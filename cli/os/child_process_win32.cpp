// Windows child processes: created suspended into a job that ends them
// with this process, their output and input through pipes, each inheriting
// exactly its own handles.
#include "os/child_process.h"

#include <windows.h>

#include "os/win32_text.h"
#include "os/windows_command_line.h"

namespace comflash::tool::os {

namespace {

// Every child goes into this job, and the only handle to it is this
// process's: when this process ends, however it ends, the handle closes and
// the job ends the children. Made by the first child started, never closed.
HANDLE child_job = nullptr;

bool make_child_job(std::string& error) {
    if (child_job != nullptr) return true;
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        error = "cannot create a job object to end the child processes with this one: " + last_error_text() +
                "; flash one port at a time";
        if (job != nullptr) CloseHandle(job);
        return false;
    }
    child_job = job;
    return true;
}

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE output, HANDLE input) : process_(process), output_(output), input_(input) {}
    ~WindowsChild() override {
        if (output_ != nullptr) CloseHandle(output_);
        if (input_ != nullptr) CloseHandle(input_);
        CloseHandle(process_);
    }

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
            if (!ReadFile(output_, chunk, sizeof chunk, &n, nullptr) || n == 0) {
                if (buffer_.empty()) return false;
                line.swap(buffer_);
                buffer_.clear();
                return true;
            }
            buffer_.append(chunk, n);
        }
    }

    bool send_line(const std::string& line) override {
        const std::string text = line + "\n";
        DWORD written = 0;
        return input_ != nullptr && WriteFile(input_, text.data(), DWORD(text.size()), &written, nullptr) &&
               written == text.size();
    }

    // The child stops when its standard input ends.
    void interrupt() override {
        if (input_ != nullptr) {
            CloseHandle(input_);
            input_ = nullptr;
        }
    }
    void kill() override { TerminateProcess(process_, DWORD(130)); }

    int wait(std::string& how) override {
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) {
            how = "unknown exit: " + last_error_text();
            return -1;
        }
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

std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error) {
    if (!make_child_job(error)) return nullptr;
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
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    HANDLE error_handle = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error_handle, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);

    // Exactly these handles are inherited, not the pipes of the other children.
    HANDLE inherited[3] = {output_write, input_read, error_handle};
    const DWORD inherited_count = error_handle != nullptr ? 3 : 2;
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    const bool list_ready = InitializeProcThreadAttributeList(list, 1, 0, &list_size) != 0;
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
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        ok = false;
    }
    if (list_ready) DeleteProcThreadAttributeList(list);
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

}  // namespace

// CreateProcessW returns without waiting for the child to load: one after
// another they already start side by side.
std::vector<std::unique_ptr<ChildProcess>> start_children(const std::string& executable,
                                                          const std::vector<std::vector<std::string>>& arguments,
                                                          std::vector<std::string>& errors, bool /*wait_for_exec*/,
                                                          CommandLineRunner /*run_here*/) {
    errors.assign(arguments.size(), std::string());
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (size_t i = 0; i < arguments.size(); ++i) children.push_back(start_child(executable, arguments[i], errors[i]));
    return children;
}

}  // namespace comflash::tool::os
