// Windows child processes: created suspended into a job that ends them
// with this process, their output and input through pipes, each inheriting
// exactly its own handles.
#include "os/child_process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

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

// A child's standard output and input: the ends it inherits, and ours,
// which it does not.
struct ChildPipes {
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
};

bool open_pipes(ChildPipes& pipes, std::string& error) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&pipes.output_read, &pipes.output_write, &inheritable, 0) ||
        !CreatePipe(&pipes.input_read, &pipes.input_write, &inheritable, 0)) {
        error = "cannot create a pipe: " + last_error_text();
        for (HANDLE h : {pipes.output_read, pipes.output_write, pipes.input_read, pipes.input_write})
            if (h != nullptr) CloseHandle(h);
        return false;
    }
    // Our ends stay here.
    SetHandleInformation(pipes.output_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(pipes.input_write, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// The attribute list a new process is created with so that it inherits
// exactly `handles` (null ones left out), not the pipes of the other
// children.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), nullptr), handles_.end());
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        ready_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) != 0;
        set_ = ready_ && UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritedHandles() {
        if (ready_) DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Null when it could not be made (GetLastError says why).
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return set_ ? list_ : nullptr; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ready_ = false;
    bool set_ = false;
};

std::unique_ptr<ChildProcess> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::string& error) {
    ChildPipes pipes;
    if (!make_child_job(error) || !open_pipes(pipes, error)) return nullptr;
    HANDLE error_handle = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error_handle, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    const InheritedHandles inherited({pipes.output_write, pipes.input_read, error_handle});

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = pipes.output_write;
    startup.StartupInfo.hStdInput = pipes.input_read;
    startup.StartupInfo.hStdError = error_handle;
    startup.lpAttributeList = inherited.list();

    std::vector<std::string> all{executable};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring command_line = widen(windows_command_line(all));
    const std::wstring application = widen(executable);
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that it cannot run a moment outside it.
    bool ok = inherited.list() != nullptr && CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                                            TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                                            nullptr, nullptr, &startup.StartupInfo, &process);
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
    CloseHandle(pipes.output_write);
    CloseHandle(pipes.input_read);
    if (error_handle != nullptr) CloseHandle(error_handle);
    if (!ok) {
        CloseHandle(pipes.output_read);
        CloseHandle(pipes.input_write);
        return nullptr;
    }
    CloseHandle(process.hThread);
    return std::make_unique<WindowsChild>(process.hProcess, pipes.output_read, pipes.input_write);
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
