/*
 * A host of comflash.dll built the way MSVC builds one, with nothing from a
 * C runtime or the Windows SDK: clang in MSVC mode compiles it freestanding
 * (so the only headers are comflash.h and the compiler's <stddef.h> and
 * <stdint.h>), and lld-link links it against comflash.lib and an import
 * library of the few KERNEL32 functions declared below.
 *
 *     host_kernel32 PORT IMAGE
 *
 * It calls get_fwinfo, start_download, get_download_status while it waits on
 * an event that the completion sets, and prints "result 0x........" at the
 * end; exit status 0 for RESULT_OK. It checks that the header's record and
 * calling convention agree with the DLL under the MSVC ABI, and that the
 * import library made by llvm-dlltool links with an MSVC-style linker.
 */
#include "comflash.h"

#if !defined(_MSC_VER) || !defined(_WIN64)
#error "built in MSVC mode for 64-bit Windows only"
#endif

typedef void *HANDLE;
typedef int BOOL;
typedef uint32_t DWORD;

#define KERNEL32 __declspec(dllimport)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define GENERIC_READ 0x80000000u
#define FILE_SHARE_READ 1u
#define OPEN_EXISTING 3u
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define WAIT_OBJECT_0 0u

KERNEL32 HANDLE __stdcall GetStdHandle(DWORD which);
KERNEL32 BOOL __stdcall WriteFile(HANDLE file, const void *data, DWORD length, DWORD *written, void *overlapped);
KERNEL32 BOOL __stdcall ReadFile(HANDLE file, void *data, DWORD length, DWORD *read, void *overlapped);
KERNEL32 HANDLE __stdcall CreateFileW(const wchar_t *name, DWORD access, DWORD share, void *security, DWORD creation,
                                      DWORD flags, HANDLE template_file);
KERNEL32 BOOL __stdcall GetFileSizeEx(HANDLE file, int64_t *size);
KERNEL32 BOOL __stdcall CloseHandle(HANDLE handle);
KERNEL32 HANDLE __stdcall CreateEventW(void *security, BOOL manual_reset, BOOL initial_state, const wchar_t *name);
KERNEL32 BOOL __stdcall SetEvent(HANDLE event);
KERNEL32 DWORD __stdcall WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KERNEL32 HANDLE __stdcall GetProcessHeap(void);
KERNEL32 void __stdcall Sleep(DWORD milliseconds);
KERNEL32 void *__stdcall HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
KERNEL32 const wchar_t *__stdcall GetCommandLineW(void);
KERNEL32 __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

static HANDLE out;

static void put(const char *text) {
    DWORD length = 0, written;
    while (text[length] != '\0') ++length;
    WriteFile(out, text, length, &written, 0);
}

static void put_unsigned(uint32_t value) {
    char digits[11];
    int at = 10;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(digits + at);
}

static void put_hex(uint32_t value, int width) {
    char digits[9];
    digits[width] = '\0';
    for (int at = width - 1; at >= 0; --at, value >>= 4) digits[at] = "0123456789ABCDEF"[value & 15];
    put(digits);
}

/* The command line's arguments after the program's name: unquoted, no escapes
 * (enough for a port number and a path). Returns their count. */
static int split_arguments(wchar_t *line, wchar_t **arguments, int most) {
    int count = -1; /* the program's name is not counted */
    while (*line != 0) {
        while (*line == L' ' || *line == L'\t') ++line;
        if (*line == 0) break;
        wchar_t *start = line;
        wchar_t *to = line;
        int quoted = 0;
        while (*line != 0 && (quoted || (*line != L' ' && *line != L'\t'))) {
            if (*line == L'"') quoted = !quoted;
            else *to++ = *line;
            ++line;
        }
        if (*line != 0) ++line;
        *to = 0;
        if (count >= 0 && count < most) arguments[count] = start;
        ++count;
    }
    return count < 0 ? 0 : count;
}

static uint8_t *read_image(const wchar_t *path, uint32_t *length) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int64_t size = 0;
    uint8_t *image = 0;
    if (GetFileSizeEx(file, &size) && size > 0 && size <= 0xFFFFFFFF) {
        image = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, (size_t)size);
        DWORD done = 0, got = 0;
        while (image != 0 && done < (DWORD)size && ReadFile(file, image + done, (DWORD)size - done, &got, 0) &&
               got != 0) {
            done += got;
        }
        if (done != (DWORD)size) image = 0; /* the process ends soon: no need to free it */
    }
    CloseHandle(file);
    *length = (uint32_t)size;
    return image;
}

static HANDLE ended;
static volatile uint32_t completion_result;

static void COMFLASH_CALL on_completion(uintptr_t user_data, uint32_t result) {
    (void)user_data;
    completion_result = result;
    SetEvent(ended);
}

static unsigned run(void) {
    wchar_t *arguments[2];
    if (split_arguments((wchar_t *)GetCommandLineW(), arguments, 2) != 2) {
        put("usage: host_kernel32 PORT IMAGE\n");
        return 2;
    }
    uint32_t port = 0;
    for (const wchar_t *digit = arguments[0]; *digit >= L'0' && *digit <= L'9'; ++digit) {
        port = port * 10 + (uint32_t)(*digit - L'0');
    }
    uint32_t length = 0;
    uint8_t *image = read_image(arguments[1], &length);
    if (port < 1 || port > 255 || image == 0) {
        put("bad port or unreadable image\n");
        return 2;
    }

    put("comflash ");
    put_unsigned(COMFLASH_VERSION_MAJOR);
    put(".");
    put_unsigned(COMFLASH_VERSION_MINOR);
    put(".");
    put_unsigned(COMFLASH_VERSION_PATCH);
    put(" header, DownloadStatus of ");
    put_unsigned((uint32_t)sizeof(DownloadStatus));
    put(" bytes\n");

    uint8_t info[8];
    uint32_t rc = get_fwinfo(image, length, info);
    put("get_fwinfo 0x");
    put_hex(rc, 8);
    put(", information record");
    for (int i = 0; i < 8 && rc == RESULT_OK; ++i) {
        put(" ");
        put_hex(info[i], 2);
    }
    put("\n");
    if (rc != RESULT_OK) return 1;

    ended = CreateEventW(0, 1, 0, 0);
    uint32_t estimate = 0;
    rc = start_download((uint8_t)port, image, length, on_completion, 0, &estimate);
    put("start_download 0x");
    put_hex(rc, 8);
    put(", estimate ");
    put_unsigned(estimate);
    put(" s\n");
    if (rc != RESULT_OK) return 1;

    DownloadStatus status;
    uint32_t shown = 0xFFFFFFFFu;
    while (WaitForSingleObject(ended, 200) != WAIT_OBJECT_0) {
        status.size = sizeof status;
        if (get_download_status(&status) == RESULT_OK && status.bytes_done != shown) {
            shown = status.bytes_done;
            put("  segment ");
            put_unsigned(status.segment);
            put(": ");
            put_unsigned(status.bytes_done);
            put(" of ");
            put_unsigned(status.bytes_total);
            put(" bytes\n");
        }
    }
    status.size = sizeof status;
    rc = get_download_status(&status);
    put("status: state ");
    put_unsigned(status.state);
    put(", ");
    put_unsigned(status.segments_programmed);
    put(" segments programmed, ");
    put_unsigned(status.bytes_done);
    put(" of ");
    put_unsigned(status.bytes_total);
    put(" bytes\n");
    put("result 0x");
    put_hex(completion_result, 8);
    put("\n");
    return rc == RESULT_OK && status.state == DOWNLOAD_STATE_ENDED && status.result == completion_result &&
                   completion_result == RESULT_OK
               ? 0
               : 1;
}

/* The entry point in place of a C runtime's mainCRTStartup. */
void __stdcall host_entry(void) {
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    unsigned code = run();
    /* The library's worker leaves the DLL just after the completion has run.
     * Under Wine a process that ends in that moment may die by SIGKILL
     * instead of with its exit code (1 run in 5 here): give it time to leave. */
    Sleep(200);
    ExitProcess(code);
}
