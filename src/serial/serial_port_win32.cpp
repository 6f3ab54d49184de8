// SerialPort over the Win32 communications API: an exclusive, synchronous
// handle whose read time-outs give the read rules of serial_port.h.
#include "serial/serial_port.h"

#include <windows.h>

#include <cstring>

#include "platform/secure_wipe.h"

namespace comflash {
namespace {

// "\\.\" and the longest name, "COM255", with the terminator.
constexpr size_t PATH_PREFIX_LENGTH = 4;
constexpr size_t NAME_MAX_LENGTH = 6;
constexpr size_t PATH_CAPACITY = PATH_PREFIX_LENGTH + NAME_MAX_LENGTH + 1;

constexpr DWORD READ_INTERVAL_TIMEOUT_MS = 100;
constexpr DWORD READ_TOTAL_TIMEOUT_MULTIPLIER_MS = 10;
constexpr DWORD READ_TOTAL_TIMEOUT_CONSTANT_MS = 100;

// Forms "\\.\<name>" into `path`; false when the name is missing, empty or too long.
bool form_device_path(const wchar_t* name, wchar_t (&path)[PATH_CAPACITY]) {
    if (name == nullptr || name[0] == L'\0') return false;
    const wchar_t prefix[] = L"\\\\.\\";
    size_t length = 0;
    for (; length < PATH_PREFIX_LENGTH; ++length) path[length] = prefix[length];
    for (size_t i = 0; name[i] != L'\0'; ++i) {
        if (i == NAME_MAX_LENGTH) return false;
        path[length++] = name[i];
    }
    path[length] = L'\0';
    return true;
}

}  // namespace

SerialPort::SerialPort() : handle(INVALID_HANDLE_VALUE), opened(0) {}

SerialPort::~SerialPort() { close_if_open(); }

int SerialPort::open(const wchar_t* name) {
    if (opened) return 0;

    wchar_t path[PATH_CAPACITY];
    if (!form_device_path(name, path)) return 0;

    handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        opened = 0;
        return 0;
    }

    // Only the four line fields change: flow control, handshake lines and the
    // rest stay as the port had them.
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool configured = GetCommState(handle, &dcb) != FALSE;
    if (configured) {
        dcb.BaudRate = CBR_115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        configured = SetCommState(handle, &dcb) != FALSE;
    }

    // Only the read time-outs change; the write time-outs stay as found.
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (configured) configured = GetCommTimeouts(handle, &timeouts) != FALSE;
    if (configured) {
        timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
        timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_TIMEOUT_MULTIPLIER_MS;
        timeouts.ReadTotalTimeoutConstant = READ_TOTAL_TIMEOUT_CONSTANT_MS;
        configured = SetCommTimeouts(handle, &timeouts) != FALSE;
    }
    // A device still answering an earlier download may have left replies.
    if (configured) PurgeComm(handle, PURGE_RXCLEAR);

    if (!configured) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        opened = 0;
        return 0;
    }
    opened = 1;
    return 1;
}

uint32_t SerialPort::read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    DWORD got = 0;
    BOOL ok = FALSE;
    if (opened && buffer != nullptr) ok = ReadFile(handle, buffer, count, &got, nullptr);
    if (received != nullptr) *received = uint32_t(got);
    return ok ? uint32_t(ok) : SERIAL_READ_FAILED;
}

uint32_t SerialPort::write(const uint8_t* data, uint32_t count) {
    if (!opened || data == nullptr || count == 0) return 0;
    // Each piece goes through a copy buffer of its own size, never past it.
    // A block's decrypted bytes pass through it: it is wiped before the
    // write returns, as the engine wipes its block buffer.
    uint8_t copy[SERIAL_WRITE_PIECE];
    uint32_t done = 0;
    bool ok = true;
    while (ok && done < count) {
        const uint32_t piece = count - done < SERIAL_WRITE_PIECE ? count - done : SERIAL_WRITE_PIECE;
        std::memcpy(copy, data + done, piece);
        DWORD written = 0;
        WriteFile(handle, copy, piece, &written, nullptr);
        ok = written == piece;
        done += piece;
    }
    secure_wipe(copy, sizeof copy);
    return ok ? count : 0;
}

bool SerialPort::drain() { return opened && FlushFileBuffers(handle) != FALSE; }

void SerialPort::close() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    opened = 0;
}

void SerialPort::close_if_open() {
    if (opened) close();
}

}  // namespace comflash
