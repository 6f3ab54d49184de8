// A Windows host program for the DLL, run under Wine. It loads comflash.dll
// the way a host application would and checks one behaviour per mode:
//
//   test_host exports                  names and ordinals, the busy event, get_fwinfo,
//                                      status and cancel while idle
//   test_host download PORT IMAGE      one download; prints "result 0x...", "estimate N"
//   test_host busy PORT IMAGE          a second call during a download is refused
//   test_host two-copies PORT IMAGE COPY.dll
//                                      a second copy of the DLL shares the busy event
//   test_host unload PORT IMAGE        FreeLibrary right after start_download; the
//                                      completion still arrives, nothing crashes
//   test_host refuse PORT IMAGE CODE   start_download returns CODE (hex), then a
//                                      call with port 0 is refused as an argument
//   test_host cancel PORT IMAGE        a cancel in the pause after the first segment
//                                      ends the download within a second, the port
//                                      closed; then a whole download, its status
//                                      polled; prints "cancel_to_completion_ms N"
//   test_host after-cancel PORT IMAGE  a cancel while a block is on the wire, then
//                                      the next download at once; prints its result
//   test_host left PORT IMAGE          another program's line settings (XON/XOFF, DSR
//                                      sensitivity, abort on error, RTS/CTS handshake)
//                                      set with SetCommState, then a download
//   test_host pulled PORT IMAGE NEXT   the device on PORT goes away mid-download: the
//                                      download ends at once with "port lost", the
//                                      worker did not spin; then a download on NEXT;
//                                      prints "pulled_to_completion_ms N", "worker_cpu_ms N"
//   test_host stalled PORT IMAGE       the device on PORT reads nothing: the download fails
//                                      within its bound; a second one is cancelled while a
//                                      write waits and ends at once; prints
//                                      "stalled_to_completion_ms N", "cancel_to_completion_ms N"
//   test_host cancel-at PORT IMAGE MS  a cancel MS ms after start_download ends the
//                                      download within a second, whatever the device
//                                      sends; prints "cancel_to_completion_ms N"
//
// Exit status 0 when every check of the mode held; each failed check prints a line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "comflash.h"

namespace {

using StartDownloadFn = uint32_t(__stdcall*)(uint8_t, const uint8_t*, uint32_t, CompletionCallback, uintptr_t,
                                             uint32_t*);
using GetFwinfoFn = uint32_t(__stdcall*)(const uint8_t*, uint32_t, uint8_t*);
using GetDownloadStatusFn = uint32_t(__stdcall*)(DownloadStatus*);
using CancelDownloadFn = uint32_t(__stdcall*)();

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::printf("FAIL: %s\n", what);
        ++failures;
    }
}

struct Library {
    HMODULE module = nullptr;
    StartDownloadFn start_download = nullptr;
    GetFwinfoFn get_fwinfo = nullptr;
    GetDownloadStatusFn get_download_status = nullptr;
    CancelDownloadFn cancel_download = nullptr;

    explicit Library(const wchar_t* name) {
        module = LoadLibraryW(name);
        if (module == nullptr) return;
        start_download =
            reinterpret_cast<StartDownloadFn>(reinterpret_cast<void*>(GetProcAddress(module, "start_download")));
        get_fwinfo = reinterpret_cast<GetFwinfoFn>(reinterpret_cast<void*>(GetProcAddress(module, "get_fwinfo")));
        get_download_status = reinterpret_cast<GetDownloadStatusFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "get_download_status")));
        cancel_download =
            reinterpret_cast<CancelDownloadFn>(reinterpret_cast<void*>(GetProcAddress(module, "cancel_download")));
    }
    bool loaded() const {
        return module != nullptr && start_download != nullptr && get_fwinfo != nullptr &&
               get_download_status != nullptr && cancel_download != nullptr;
    }
    DownloadStatus status() const {
        DownloadStatus record;
        std::memset(&record, 0xEE, sizeof record);
        record.size = sizeof record;
        check(get_download_status(&record) == RESULT_OK, "get_download_status takes a whole record");
        return record;
    }
};

std::vector<uint8_t> read_file(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return bytes;
}

std::vector<uint8_t> small_valid_image() {
    std::vector<uint8_t> image(64, 0);
    image[4] = 64;
    for (int i = 0; i < 8; ++i) image[20 + i] = uint8_t(i + 1);
    uint32_t sum = 0;
    for (size_t w = 0; w < 16; ++w) {
        if (w == 2) continue;
        uint32_t v;
        std::memcpy(&v, &image[4 * w], 4);
        sum += v;
    }
    std::memcpy(&image[8], &sum, 4);
    return image;
}

// One completion at a time: the library runs one download per process.
struct Completion {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uintptr_t user_data = 0;
    uint32_t result = 0xFFFFFFFF;
    uint32_t calls = 0;
    uint32_t busy_from_inside = 0;
    StartDownloadFn start_download = nullptr;
    const std::vector<uint8_t>* image = nullptr;
    uint8_t port = 0;
    // Looked at from inside the completion when set.
    const struct Library* library = nullptr;
    ULONGLONG worker_cpu_100ns = 0;  // user and kernel time of the thread that ran the completion
    DownloadStatus status_inside{};
    uint32_t cancel_inside = 0;
    bool port_free_inside = false;
} completion;

// Whether COM`port` opens, exclusively as the library opens it; closed again at once.
bool port_opens(uint8_t port) {
    wchar_t path[16];
    std::swprintf(path, 16, L"\\\\.\\COM%u", unsigned(port));
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

void __stdcall on_complete(uintptr_t user_data, uint32_t result) {
    FILETIME created, exited, kernel, user;
    if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
        const auto ticks = [](const FILETIME& t) { return ULONGLONG(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
        completion.worker_cpu_100ns = ticks(kernel) + ticks(user);
    }
    completion.user_data = user_data;
    completion.result = result;
    ++completion.calls;
    if (completion.library != nullptr) {
        completion.status_inside = completion.library->status();
        completion.cancel_inside = completion.library->cancel_download();
        completion.port_free_inside = port_opens(completion.port);
    }
    if (completion.start_download != nullptr) {
        // Still inside the download: the busy event has not been released yet.
        completion.busy_from_inside =
            completion.start_download(completion.port, completion.image->data(), uint32_t(completion.image->size()),
                                      on_complete, 0, nullptr);
    }
    SetEvent(completion.done);
}

bool wait_for_completion(DWORD milliseconds) {
    return WaitForSingleObject(completion.done, milliseconds) == WAIT_OBJECT_0;
}

// Cancels the running download and waits for its completion; prints and
// returns the milliseconds from the cancel to the completion.
double cancel_and_wait(Library& library) {
    LARGE_INTEGER frequency, cancelled, ended;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&cancelled);
    check(library.cancel_download() == RESULT_OK, "cancel_download stops a running download");
    check(wait_for_completion(5000), "the cancelled download completes");
    QueryPerformanceCounter(&ended);
    const double elapsed_ms = double(ended.QuadPart - cancelled.QuadPart) * 1000.0 / double(frequency.QuadPart);
    std::printf("cancel_to_completion_ms %.0f\n", elapsed_ms);
    return elapsed_ms;
}

const uintptr_t USER_DATA = uintptr_t(0xA5A5F00D12345678ull);

int mode_exports() {
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads and exports both names");
    if (!library.loaded()) return 1;
    check(reinterpret_cast<void*>(GetProcAddress(library.module, MAKEINTRESOURCEA(1))) ==
              reinterpret_cast<void*>(library.start_download),
          "ordinal 1 is start_download");
    check(reinterpret_cast<void*>(GetProcAddress(library.module, MAKEINTRESOURCEA(2))) ==
              reinterpret_cast<void*>(library.get_fwinfo),
          "ordinal 2 is get_fwinfo");
    check(reinterpret_cast<void*>(GetProcAddress(library.module, MAKEINTRESOURCEA(3))) ==
              reinterpret_cast<void*>(library.get_download_status),
          "ordinal 3 is get_download_status");
    check(reinterpret_cast<void*>(GetProcAddress(library.module, MAKEINTRESOURCEA(4))) ==
              reinterpret_cast<void*>(library.cancel_download),
          "ordinal 4 is cancel_download");

    // Idle: no download to show or to cancel.
    check(library.get_download_status(nullptr) == RESULT_INVALID_ARGUMENT, "a null status record is refused");
    // The record only grows: from the first version's 40 bytes up, min(size,
    // the library's own) bytes are filled and `size` says how many; the bytes
    // past them, and a record below 40 bytes, are left alone.
    const struct {
        uint32_t size, result, filled;
    } sizes[] = {{0, RESULT_INVALID_ARGUMENT, 0},
                 {DOWNLOAD_STATUS_SIZE_V1 - 1, RESULT_INVALID_ARGUMENT, DOWNLOAD_STATUS_SIZE_V1 - 1},
                 {DOWNLOAD_STATUS_SIZE_V1, RESULT_OK, DOWNLOAD_STATUS_SIZE_V1},
                 {sizeof(DownloadStatus) + 4, RESULT_OK, sizeof(DownloadStatus)},
                 {sizeof(DownloadStatus) + 24, RESULT_OK, sizeof(DownloadStatus)}};
    for (const auto& c : sizes) {
        alignas(DownloadStatus) uint8_t bytes[128];
        std::memset(bytes, 0xEE, sizeof bytes);
        std::memcpy(bytes, &c.size, sizeof c.size);
        DownloadStatus* record = reinterpret_cast<DownloadStatus*>(bytes);
        const bool answered = library.get_download_status(record) == c.result && record->size == c.filled;
        const size_t written = c.result == RESULT_OK ? c.filled : sizeof c.size;
        bool rest_alone = true;
        for (size_t i = written; i < sizeof bytes; ++i) rest_alone = rest_alone && bytes[i] == 0xEE;
        check(answered && rest_alone && (c.result != RESULT_OK || record->state == DOWNLOAD_STATE_NONE),
              ("a status record of " + std::to_string(c.size) + " bytes gets " + std::to_string(c.filled) +
               (c.result == RESULT_OK ? " bytes filled" : " (refused)") + " and the rest left alone")
                  .c_str());
    }
    const DownloadStatus idle = library.status();
    check(idle.state == DOWNLOAD_STATE_NONE && idle.segment == DOWNLOAD_SEGMENT_NONE && idle.bytes_total == 0,
          "no download is shown before the first one");
    check(library.cancel_download() == RESULT_INVALID_ARGUMENT, "there is nothing to cancel");

    wchar_t name[20];
    std::swprintf(name, 20, L"ZEVA__%X", unsigned(GetCurrentProcessId()));
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    check(event != nullptr, "the busy event exists under its per-process name");
    if (event != nullptr) {
        // Signalled while idle: taking it succeeds, and we give it back at once.
        check(WaitForSingleObject(event, 0) == WAIT_OBJECT_0, "the busy event is signalled while idle");
        SetEvent(event);
        CloseHandle(event);
    }

    std::vector<uint8_t> image = small_valid_image();
    uint8_t info[9] = {};
    check(library.get_fwinfo(image.data(), 64, info + 1) == RESULT_OK, "get_fwinfo accepts a valid image");
    const uint8_t expected[8] = {5, 6, 7, 8, 1, 2, 3, 4};
    check(std::memcmp(info + 1, expected, 8) == 0, "get_fwinfo swaps the two info words");
    uint8_t untouched[8];
    std::memset(untouched, 0x77, 8);
    check(library.get_fwinfo(image.data(), 55, untouched) == RESULT_INVALID_IMAGE, "55 bytes are refused");
    image[40] ^= 1;
    check(library.get_fwinfo(image.data(), 64, untouched) == RESULT_INVALID_IMAGE, "a changed byte is refused");
    check(untouched[0] == 0x77 && untouched[7] == 0x77, "a refused image leaves the output alone");
    check(library.get_fwinfo(image.data(), 0, info) == RESULT_INVALID_ARGUMENT, "length 0 is an argument error");
    check(library.start_download(0, image.data(), 64, on_complete, 0, nullptr) == RESULT_INVALID_ARGUMENT,
          "port 0 is an argument error");
    return failures == 0 ? 0 : 1;
}

int mode_download(uint8_t port, const char* path) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads");
    if (!library.loaded() || image.empty()) return 1;
    uint32_t estimate = 0;
    completion.start_download = library.start_download;
    completion.image = &image;
    completion.port = port;
    const DWORD started = GetTickCount();
    const uint32_t accepted =
        library.start_download(port, image.data(), uint32_t(image.size()), on_complete, USER_DATA, &estimate);
    std::printf("accepted 0x%08X\n", unsigned(accepted));
    check(accepted == RESULT_OK, "start_download accepts the download");
    if (accepted != RESULT_OK) return 1;
    check(wait_for_completion(600000), "the completion arrives");
    std::printf("result 0x%08X\nestimate %u\nelapsed_ms %lu\n", unsigned(completion.result), unsigned(estimate),
                static_cast<unsigned long>(GetTickCount() - started));
    check(completion.calls == 1, "the completion is called once");
    check(completion.user_data == USER_DATA, "user data comes back with all its bits");
    check(completion.busy_from_inside == RESULT_BUSY, "a call from inside the completion is refused as busy");
    Sleep(50);
    check(completion.calls == 1, "no second completion");
    return failures == 0 && completion.result == RESULT_OK ? 0 : 1;
}

int mode_busy(uint8_t port, const char* path) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    if (!library.loaded() || image.empty()) return 1;
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the first download is accepted");
    uint32_t estimate = 0xDEAD;
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 2, &estimate) == RESULT_BUSY,
          "a second download is refused as busy");
    check(estimate == 0xDEAD, "a refused call leaves the estimate alone");
    std::vector<uint8_t> bad = image;
    bad[bad.size() / 2] ^= 1;
    check(library.start_download(port, bad.data(), uint32_t(bad.size()), on_complete, 3, nullptr) == RESULT_BUSY,
          "busy is tested before the image");
    check(library.start_download(0, image.data(), uint32_t(image.size()), on_complete, 4, nullptr) ==
              RESULT_INVALID_ARGUMENT,
          "arguments are tested before busy");
    check(wait_for_completion(600000), "the first download completes");
    check(completion.result == RESULT_OK && completion.user_data == 1, "the first download is undisturbed");
    Sleep(100);  // the worker releases the busy event just after the completion returns
    check(completion.calls == 1, "refused calls get no completion");
    return failures == 0 ? 0 : 1;
}

int mode_two_copies(uint8_t port, const char* path, const char* copy) {
    std::vector<uint8_t> image = read_file(path);
    Library first(L"comflash.dll");
    wchar_t copy_name[MAX_PATH];
    std::swprintf(copy_name, MAX_PATH, L"%hs", copy);
    Library second(copy_name);
    check(first.loaded() && second.loaded(), "both copies load");
    if (!first.loaded() || !second.loaded() || image.empty()) return 1;
    check(first.module != second.module, "they are two modules");
    check(first.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the first copy starts a download");
    check(second.start_download(port, image.data(), uint32_t(image.size()), on_complete, 2, nullptr) == RESULT_BUSY,
          "the second copy sees the same busy event");
    check(wait_for_completion(600000) && completion.result == RESULT_OK, "the download completes");
    return failures == 0 ? 0 : 1;
}

int mode_unload(uint8_t port, const char* path) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    if (!library.loaded() || image.empty()) return 1;
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 9, nullptr) == RESULT_OK,
          "the download starts");
    // The host lets go at once; the worker holds its own reference.
    check(FreeLibrary(library.module) != 0, "FreeLibrary succeeds");
    check(wait_for_completion(600000), "the completion still arrives");
    check(completion.result == RESULT_OK, "the download still succeeds");
    Sleep(200);  // give the worker time to drop its reference and end
    check(GetModuleHandleW(L"comflash.dll") == nullptr, "the worker released the library at its end");
    return failures == 0 ? 0 : 1;
}

int mode_refuse(uint8_t port, const char* path, uint32_t expected) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    if (!library.loaded() || image.empty()) return 1;
    uint32_t estimate = 0xDEAD;
    const uint32_t result =
        library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 0, &estimate);
    std::printf("result 0x%08X\n", unsigned(result));
    check(result == expected, "start_download returns the expected refusal");
    check(estimate == 0xDEAD, "a refusal leaves the estimate alone");
    // The refusal released the busy event: the next valid call is judged on its own.
    check(library.start_download(0, image.data(), uint32_t(image.size()), on_complete, 0, nullptr) ==
              RESULT_INVALID_ARGUMENT,
          "a later call is not refused as busy");
    Sleep(50);
    check(completion.calls == 0, "a refused download gets no completion");
    return failures == 0 ? 0 : 1;
}

uint32_t segment_lengths(const std::vector<uint8_t>& image) {
    uint32_t total = 0;
    for (size_t entry = 0; entry < 3; ++entry) {
        uint32_t length;
        std::memcpy(&length, &image[32 + 8 * entry], 4);
        total += length;
    }
    return total;
}

int mode_cancel(uint8_t port, const char* path) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads");
    if (!library.loaded() || image.size() < 56) return 1;
    const uint32_t total = segment_lengths(image);
    completion.library = &library;
    completion.port = port;

    // Cancelled in the pause after entry 2 is programmed: some 900 ms of it are left.
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the download to cancel is accepted");
    DownloadStatus status = library.status();
    check(status.state == DOWNLOAD_STATE_RUNNING && status.bytes_total == total,
          "a running download is shown from start_download's return on");
    const ULONGLONG give_up = GetTickCount64() + 60000;
    while (library.status().segments_programmed == 0 && GetTickCount64() < give_up) Sleep(2);
    Sleep(100);
    const double elapsed_ms = cancel_and_wait(library);
    // The pause had some 900 ms to go: a completion this soon shows it was cut short.
    check(elapsed_ms < 400.0, "the completion comes well within a second of the cancel");
    check(completion.result == RESULT_DOWNLOAD_FAILED, "the cancelled download fails");
    const DownloadStatus& inside = completion.status_inside;
    check(inside.state == DOWNLOAD_STATE_ENDED && inside.result == RESULT_DOWNLOAD_FAILED &&
              inside.last_failure == DOWNLOAD_FAILURE_CANCELLED && inside.segments_programmed == 1 &&
              inside.segment == 2 && inside.failed_attempts == 0,
          "inside the completion the status shows the cancelled end after entry 2");
    check(completion.cancel_inside == RESULT_INVALID_ARGUMENT, "inside the completion nothing runs to cancel");
    check(completion.port_free_inside, "the port is closed before the completion");

    // A whole download on the same port, its status polled until it ends.
    Sleep(100);  // the busy event is released just after the completion returns
    ResetEvent(completion.done);
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 2, nullptr) == RESULT_OK,
          "the port takes the next download");
    std::vector<uint32_t> segments;
    bool within_total = true;
    do {
        status = library.status();
        within_total &= status.bytes_done <= status.bytes_total;
        if (status.segment != DOWNLOAD_SEGMENT_NONE && (segments.empty() || segments.back() != status.segment)) {
            segments.push_back(status.segment);
        }
        Sleep(2);
    } while (status.state == DOWNLOAD_STATE_RUNNING && GetTickCount64() < give_up + 60000);
    check(wait_for_completion(5000) && completion.result == RESULT_OK, "the next download succeeds");
    check(segments == std::vector<uint32_t>({2, 1, 0}), "its segments are shown in the order 2, 1, 0");
    check(within_total, "bytes_done never passes bytes_total");
    status = library.status();
    check(status.state == DOWNLOAD_STATE_ENDED && status.result == RESULT_OK &&
              status.segment == DOWNLOAD_SEGMENT_NONE && status.segments_programmed == 3 &&
              status.bytes_done == total && status.bytes_total == total && status.failed_attempts == 0 &&
              status.last_failure == DOWNLOAD_FAILURE_NONE,
          "the final figures of a whole download");
    check(completion.status_inside.state == DOWNLOAD_STATE_ENDED && completion.status_inside.result == RESULT_OK,
          "inside its completion the status shows its end");
    return failures == 0 ? 0 : 1;
}

// A download cancelled just after its first block is acknowledged, while the
// second is still on the wire, then the next download at once: the reply to
// the cancelled request arrives inside it, and it must still succeed.
int mode_after_cancel(uint8_t port, const char* path) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads");
    if (!library.loaded() || image.size() < 56) return 1;
    completion.library = &library;
    completion.port = port;
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the download to cancel is accepted");
    const ULONGLONG give_up = GetTickCount64() + 10000;
    while (library.status().bytes_done == 0 && GetTickCount64() < give_up) Sleep(0);
    Sleep(20);  // the second block goes out right after the first one's acknowledgement
    check(library.cancel_download() == RESULT_OK, "cancel_download stops a running download");
    check(wait_for_completion(5000) && completion.result == RESULT_DOWNLOAD_FAILED, "the cancelled download fails");
    ResetEvent(completion.done);
    // The busy event is released just after the completion returns.
    uint32_t accepted = RESULT_BUSY;
    const ULONGLONG start = GetTickCount64();
    while (accepted == RESULT_BUSY && GetTickCount64() < give_up) {
        accepted = library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 2, nullptr);
        if (accepted == RESULT_BUSY) Sleep(0);
    }
    check(accepted == RESULT_OK, "the next download is accepted");
    check(wait_for_completion(60000), "the next download completes");
    std::printf("result 0x%08X\nelapsed_ms %lu\n", unsigned(completion.result),
                static_cast<unsigned long>(GetTickCount64() - start));
    Sleep(50);  // as in the download mode: the worker leaves the library just after the completion
    return failures == 0 ? 0 : 1;
}

// What a terminal program or `mode COMn` leaves on a port: Windows keeps it
// for the next program that opens the port.
bool leave_settings(uint8_t port, bool on) {
    wchar_t path[16];
    std::swprintf(path, 16, L"\\\\.\\COM%u", unsigned(port));
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(handle, &dcb) != FALSE;
    if (ok && on) {
        dcb.fOutX = TRUE;
        dcb.fInX = TRUE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.fDsrSensitivity = TRUE;
        dcb.fAbortOnError = TRUE;
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        ok = SetCommState(handle, &dcb) != FALSE;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        ok = ok && GetCommState(handle, &dcb) != FALSE && dcb.fOutX && dcb.fInX;
    } else if (ok) {
        // What the library left: no flow control, no handshake.
        ok = !dcb.fOutX && !dcb.fInX && !dcb.fOutxCtsFlow && !dcb.fOutxDsrFlow && !dcb.fDsrSensitivity &&
             !dcb.fAbortOnError && dcb.fRtsControl != RTS_CONTROL_HANDSHAKE && dcb.fBinary && dcb.ByteSize == 8 &&
             dcb.BaudRate == CBR_115200;
    }
    CloseHandle(handle);
    return ok;
}

int mode_left(uint8_t port, const char* path) {
    check(leave_settings(port, true), "SetCommState takes XON/XOFF, DSR sensitivity and RTS/CTS handshake");
    const int downloaded = mode_download(port, path);
    check(leave_settings(port, false), "the library's download left none of them on");
    return downloaded == 0 && failures == 0 ? 0 : 1;
}

int mode_pulled(uint8_t port, const char* path, uint8_t next_port) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads");
    if (!library.loaded() || image.empty()) return 1;
    const ULONGLONG started = GetTickCount64();
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the download is accepted");
    check(wait_for_completion(60000), "the completion arrives");
    const ULONGLONG elapsed = GetTickCount64() - started;
    const double cpu_ms = double(completion.worker_cpu_100ns) / 1e4;
    std::printf("pulled_to_completion_ms %llu\nworker_cpu_ms %.1f\n", static_cast<unsigned long long>(elapsed), cpu_ms);
    check(completion.result == RESULT_DOWNLOAD_FAILED, "the download fails");
    check(elapsed < 2000, "it ends within 2 s");
    check(cpu_ms < 200.0, "the worker did not spin on the lost port");
    const DownloadStatus status = library.status();
    std::printf("last_failure %u\nfailed_attempts %u\n", unsigned(status.last_failure),
                unsigned(status.failed_attempts));
    check(status.state == DOWNLOAD_STATE_ENDED && status.last_failure == DOWNLOAD_FAILURE_PORT_LOST &&
              status.failed_attempts == 1,
          "the status says the port was lost, after one attempt");

    Sleep(100);  // the busy event is released just after the completion returns
    ResetEvent(completion.done);
    check(library.start_download(next_port, image.data(), uint32_t(image.size()), on_complete, 2, nullptr) == RESULT_OK,
          "the next download on another port is accepted");
    check(wait_for_completion(60000) && completion.result == RESULT_OK, "the next download succeeds");
    Sleep(50);
    return failures == 0 ? 0 : 1;
}

int mode_stalled(uint8_t port, const char* path) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads");
    if (!library.loaded() || image.empty()) return 1;
    ULONGLONG started = GetTickCount64();
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the download is accepted");
    check(wait_for_completion(60000), "the completion arrives within a minute");
    const ULONGLONG elapsed = GetTickCount64() - started;
    const double cpu_ms = double(completion.worker_cpu_100ns) / 1e4;
    std::printf("stalled_to_completion_ms %llu\nworker_cpu_ms %.1f\n", static_cast<unsigned long long>(elapsed),
                cpu_ms);
    check(completion.result == RESULT_DOWNLOAD_FAILED, "the download fails");
    const DownloadStatus status = library.status();
    check(status.last_failure == DOWNLOAD_FAILURE_WRITE_FAILED && status.failed_attempts == 10,
          "ten attempts fail to write");
    // One stall (up to 2 s on a pseudo-terminal, whose buffers take more once
    // after the first second); each later attempt fails at once and waits
    // for stale input. One stall per attempt took 11 s and more.
    check(elapsed < 6000, "the download ends within one stall and ten short attempts");
    check(cpu_ms < 1000.0, "the worker did not spin on the stalled line");

    Sleep(100);  // the busy event is released just after the completion returns
    ResetEvent(completion.done);
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 2, nullptr) == RESULT_OK,
          "the download to cancel is accepted");
    const ULONGLONG give_up = GetTickCount64() + 10000;
    while (library.status().attempt < 1 && GetTickCount64() < give_up) Sleep(5);
    Sleep(300);  // well inside the first attempt's stall, the only one
    started = GetTickCount64();
    check(library.cancel_download() == RESULT_OK, "cancel_download stops a running download");
    check(wait_for_completion(5000), "the cancelled download completes");
    const ULONGLONG cancel_ms = GetTickCount64() - started;
    std::printf("cancel_to_completion_ms %llu\n", static_cast<unsigned long long>(cancel_ms));
    check(completion.result == RESULT_DOWNLOAD_FAILED && library.status().last_failure == DOWNLOAD_FAILURE_CANCELLED,
          "the cancelled download fails as cancelled");
    // A write looks for the cancel every 100 ms; before, it waited for the rest of its stall.
    check(cancel_ms < 500, "the cancel ends it at once");
    Sleep(50);
    return failures == 0 ? 0 : 1;
}

int mode_cancel_at(uint8_t port, const char* path, DWORD after_ms) {
    std::vector<uint8_t> image = read_file(path);
    Library library(L"comflash.dll");
    check(library.loaded(), "comflash.dll loads");
    if (!library.loaded() || image.size() < 56) return 1;
    completion.library = &library;
    completion.port = port;
    check(library.start_download(port, image.data(), uint32_t(image.size()), on_complete, 1, nullptr) == RESULT_OK,
          "the download to cancel is accepted");
    Sleep(after_ms);
    const double elapsed_ms = cancel_and_wait(library);
    check(elapsed_ms < 1000.0, "the completion comes within a second of the cancel");
    check(completion.result == RESULT_DOWNLOAD_FAILED, "the cancelled download fails");
    check(completion.status_inside.last_failure == DOWNLOAD_FAILURE_CANCELLED, "its last failure is the cancel");
    check(completion.port_free_inside, "the port is closed before the completion");
    Sleep(50);  // the worker leaves the library just after the completion
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "exports") == 0) return mode_exports();
    if (argc >= 4) {
        const uint8_t port = uint8_t(std::atoi(argv[2]));
        if (std::strcmp(argv[1], "download") == 0) return mode_download(port, argv[3]);
        if (std::strcmp(argv[1], "busy") == 0) return mode_busy(port, argv[3]);
        if (std::strcmp(argv[1], "unload") == 0) return mode_unload(port, argv[3]);
        if (std::strcmp(argv[1], "cancel") == 0) return mode_cancel(port, argv[3]);
        if (std::strcmp(argv[1], "after-cancel") == 0) return mode_after_cancel(port, argv[3]);
        if (std::strcmp(argv[1], "left") == 0) return mode_left(port, argv[3]);
        if (std::strcmp(argv[1], "stalled") == 0) return mode_stalled(port, argv[3]);
        if (argc >= 5 && std::strcmp(argv[1], "pulled") == 0)
            return mode_pulled(port, argv[3], uint8_t(std::atoi(argv[4])));
        if (argc >= 5 && std::strcmp(argv[1], "two-copies") == 0) return mode_two_copies(port, argv[3], argv[4]);
        if (argc >= 5 && std::strcmp(argv[1], "cancel-at") == 0)
            return mode_cancel_at(port, argv[3], DWORD(std::strtoul(argv[4], nullptr, 10)));
        if (argc >= 5 && std::strcmp(argv[1], "refuse") == 0)
            return mode_refuse(port, argv[3], uint32_t(std::strtoul(argv[4], nullptr, 16)));
    }
    std::fprintf(stderr, "usage: test_host exports | download|busy|unload|cancel|after-cancel PORT IMAGE | "
                         "two-copies PORT IMAGE DLL | refuse PORT IMAGE CODE | cancel-at PORT IMAGE MS | "
                         "left|stalled PORT IMAGE | pulled PORT IMAGE NEXT\n");
    return 2;
}
