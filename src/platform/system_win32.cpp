// The platform services on Windows: the busy lock (a named event per
// process), the detached worker thread that pins the module, and the cancel
// signal on a manual-reset event.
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

// The cancel signal: a manual-reset event, signalled while raised, and a
// lock that needs no making.
HANDLE cancel_event = nullptr;
SRWLOCK cancel_lock = SRWLOCK_INIT;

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
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&thread_entry),
                            &module)) {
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

bool cancel_signal_create() {
    cancel_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return cancel_event != nullptr;
}

void cancel_signal_destroy() {
    if (cancel_event != nullptr) CloseHandle(cancel_event);
    cancel_event = nullptr;
}

void cancel_signal_lock() { AcquireSRWLockExclusive(&cancel_lock); }

void cancel_signal_unlock() { ReleaseSRWLockExclusive(&cancel_lock); }

void cancel_signal_raise() {
    if (cancel_event != nullptr) SetEvent(cancel_event);
}

void cancel_signal_lower() {
    if (cancel_event != nullptr) ResetEvent(cancel_event);
}

void cancel_signal_wait_ms(uint32_t milliseconds) {
    if (cancel_event == nullptr) {
        Sleep(milliseconds);
        return;
    }
    WaitForSingleObject(cancel_event, milliseconds);
}

}  // namespace comflash
