#include <windows.h>

#include <cwchar>
#include <new>

#include "platform/platform.h"

namespace comflash {
namespace {

// The busy event: signalled while no download runs. Its name carries the
// process identifier, so the lock is per process and shared by every copy of
// the library loaded into it.
HANDLE busy_event = nullptr;

struct ThreadStart {
    ThreadProc proc;
    void* argument;
    HMODULE pinned_module;
};

DWORD WINAPI thread_entry(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.proc(start.argument);
    // Drops the reference taken in thread_start_detached without returning
    // into code that the release may just have unmapped.
    FreeLibraryAndExitThread(start.pinned_module, 0);
}

}  // namespace

bool busy_lock_create() {
    wchar_t name[20];
    std::swprintf(name, sizeof name / sizeof name[0], L"ZEVA__%X", unsigned(GetCurrentProcessId()));
    busy_event = CreateEventW(nullptr, FALSE, TRUE, name);
    return busy_event != nullptr;
}

void busy_lock_destroy() { CloseHandle(busy_event); }

bool busy_lock_try_take() { return WaitForSingleObject(busy_event, 0) == WAIT_OBJECT_0; }

void busy_lock_release() { SetEvent(busy_event); }

bool thread_start_detached(ThreadProc proc, void* argument) {
    // Pin before the thread exists: a host may unload the library the moment
    // start_download has returned.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&thread_entry), &module)) {
        return false;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{proc, argument, module};
    HANDLE thread = start ? CreateThread(nullptr, 0, thread_entry, start, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        delete start;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

}  // namespace comflash
