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
// Writes go to the driver in calls of at most WRITE_CALL_BYTES that time out
// after WRITE_SLICE_MS; calls that take nothing are repeated until the stall
// time-out has passed since the last byte was taken. So a line that takes
// nothing (CTS low, an XOFF, a device that stopped reading) fails the write
// within a second instead of holding it for ever, and a cancel is seen
// between calls. 256 bytes need 22 ms of line time; a driver with room in
// its buffer takes them at once.
constexpr DWORD WRITE_CALL_BYTES = 256;
constexpr DWORD WRITE_SLICE_MS = 100;
constexpr DWORD WRITE_TOTAL_TIMEOUT_MULTIPLIER_MS = 0;
constexpr DWORD WRITE_TOTAL_TIMEOUT_CONSTANT_MS = WRITE_SLICE_MS;

// The tick count's steps are up to 16 ms apart: a read that returns sooner
// than its time-out by more than this has not timed out.
constexpr ULONGLONG EARLY_READ_MARGIN_MS = 40;

constexpr char XON_CHARACTER = 0x11;
constexpr char XOFF_CHARACTER = 0x13;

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

// The errors with which drivers say the device behind a handle is gone (a
// pulled USB adapter); Windows drivers use several of them, and
// Wine reports a hung-up line as ERROR_NOT_READY (its mapping of EIO).
// Nothing sent on the handle can reach a device again.
bool device_gone(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_REMOVED:
        case ERROR_GEN_FAILURE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_NOT_READY:
        case ERROR_DEVICE_NOT_CONNECTED: return true;
        default: return false;
    }
}

// Raw 8N1 at 115200: every field that can drop, change or hold back a byte
// is set. RTS and DTR stay as found (raising or dropping them can reset a
// board), except that a handshake mode, which would let the driver hold
// them, becomes a raised line.
void set_line_fields(DCB& dcb) {
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // SetCommState refuses equal characters, which another program may have left.
    dcb.XonChar = XON_CHARACTER;
    dcb.XoffChar = XOFF_CHARACTER;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
}

}  // namespace

SerialPort::SerialPort()
    : handle(INVALID_HANDLE_VALUE), opened(0), gone(false), line_stall(), stop_check(nullptr) {}

SerialPort::~SerialPort() { close_if_open(); }

int SerialPort::open(const wchar_t* name, StopCheck stop) {
    if (opened) return 0;

    wchar_t path[PATH_CAPACITY];
    if (!form_device_path(name, path)) return 0;

    handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        opened = 0;
        return 0;
    }

    // Windows keeps a port's settings between opens (`mode COMn`, a terminal
    // program's session): whatever is left is overwritten or kept on purpose.
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool configured = GetCommState(handle, &dcb) != FALSE;
    if (configured) {
        set_line_fields(dcb);
        configured = SetCommState(handle, &dcb) != FALSE;
    }

    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (configured) {
        timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
        timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_TIMEOUT_MULTIPLIER_MS;
        timeouts.ReadTotalTimeoutConstant = READ_TOTAL_TIMEOUT_CONSTANT_MS;
        timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_TIMEOUT_MULTIPLIER_MS;
        timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_TIMEOUT_CONSTANT_MS;
        configured = SetCommTimeouts(handle, &timeouts) != FALSE;
    }
    // A device still answering an earlier download may have left replies,
    // and an earlier line error must not hold this download's reads.
    if (configured) {
        PurgeComm(handle, PURGE_RXCLEAR);
        DWORD errors = 0;
        ClearCommError(handle, &errors, nullptr);
    }

    if (!configured) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        opened = 0;
        return 0;
    }
    opened = 1;
    gone = false;
    line_stall.clear();
    stop_check = stop;
    return 1;
}

void SerialPort::note_failure(DWORD error) {
    if (device_gone(error)) {
        gone = true;
        return;
    }
    check_line();
}

void SerialPort::check_line() {
    // A line error (a framing or parity error, an overrun) is cleared, so
    // that the next read or write is not refused for it; a driver whose
    // device is gone fails the call.
    DWORD errors = 0;
    COMSTAT status;
    if (!ClearCommError(handle, &errors, &status) && device_gone(GetLastError())) gone = true;
}

uint32_t SerialPort::read(uint8_t* buffer, uint32_t count, uint32_t* received) {
    DWORD got = 0;
    BOOL ok = FALSE;
    if (opened && !gone && buffer != nullptr) {
        const ULONGLONG start = GetTickCount64();
        ok = ReadFile(handle, buffer, count, &got, nullptr);
        const ULONGLONG total = ULONGLONG(READ_TOTAL_TIMEOUT_MULTIPLIER_MS) * count + READ_TOTAL_TIMEOUT_CONSTANT_MS;
        const ULONGLONG spent = GetTickCount64() - start;
        if (!ok) {
            note_failure(GetLastError());
        } else if (got < count) {
            // A time-out, or a line in trouble: Wine times out reads on a
            // hung-up line as usual, and only ClearCommError shows the loss.
            check_line();
        }
        if (gone) {
            ok = FALSE;  // at once: the download ends
        } else if ((!ok && spent < total) || (got == 0 && spent + EARLY_READ_MARGIN_MS < total)) {
            // A failed read, or one that returned nothing well before its
            // time-out, still lasts the time-out: a reply hunt does not spin.
            Sleep(DWORD(total - spent));
        }
    }
    if (received != nullptr) *received = uint32_t(got);
    return ok ? uint32_t(ok) : SERIAL_READ_FAILED;
}

bool SerialPort::write_piece(const uint8_t* bytes, uint32_t length) {
    ULONGLONG stall_deadline = GetTickCount64() + SERIAL_STALL_TIMEOUT_MS;
    for (uint32_t sent = 0; sent < length;) {
        if (stop_requested()) return false;
        const DWORD call = length - sent < WRITE_CALL_BYTES ? length - sent : WRITE_CALL_BYTES;
        DWORD written = 0;
        if (!WriteFile(handle, bytes + sent, call, &written, nullptr)) {
            note_failure(GetLastError());
            return false;
        }
        sent += written;
        const ULONGLONG now = GetTickCount64();
        if (written > 0) {
            line_stall.wrote(written);
            stall_deadline = now + SERIAL_STALL_TIMEOUT_MS;
        } else if (line_stall.stalled()) {
            // A line that stalled before and has not moved since gets no second wait.
            return false;
        } else if (now >= stall_deadline) {
            // A request the line took only part of is as good as none.
            note_stall();
            return false;
        }
    }
    return true;
}

uint32_t SerialPort::write(const uint8_t* data, uint32_t count) {
    if (!opened || gone || data == nullptr || count == 0) return 0;
    // Each piece goes through a copy buffer of its own size, never past it.
    // A block's decrypted bytes pass through it: it is wiped before the
    // write returns, as the engine wipes its block buffer.
    uint8_t copy[SERIAL_WRITE_PIECE];
    uint32_t done = 0;
    bool ok = true;
    while (ok && done < count) {
        const uint32_t piece = count - done < SERIAL_WRITE_PIECE ? count - done : SERIAL_WRITE_PIECE;
        std::memcpy(copy, data + done, piece);
        ok = write_piece(copy, piece);
        done += piece;
    }
    secure_wipe(copy, sizeof copy);
    return ok ? count : 0;
}

bool SerialPort::output_queued(unsigned long& queued) {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(handle, &errors, &status)) {
        if (device_gone(GetLastError())) gone = true;
        return false;
    }
    queued = status.cbOutQue;
    return true;
}

void SerialPort::note_stall() {
    unsigned long queued = 0;
    line_stall.note(output_queued(queued) ? queued : 0);
}

bool SerialPort::wait_until_sent() {
    if (!opened || gone) return false;
    // FlushFileBuffers has no bound and differs from driver to driver: the
    // driver's output queue is watched instead, under the write's stall rule.
    const bool sent = wait_for_empty_queue(
        line_stall, uint64_t(SERIAL_STALL_TIMEOUT_MS) * 1000,
        [this](unsigned long& queued) { return output_queued(queued); },
        [] { return uint64_t(GetTickCount64()) * 1000; },
        [](uint64_t until_us) {
            const uint64_t now_us = uint64_t(GetTickCount64()) * 1000;
            if (until_us > now_us) Sleep(DWORD((until_us - now_us + 999) / 1000));
        },
        [this] { return stop_requested(); });
    // A driver that cannot tell its queue counts as empty, unless its device is gone.
    return sent && !gone;
}

bool SerialPort::drain() {
    if (!wait_until_sent()) return false;
    Sleep(SERIAL_DRAIN_ALLOWANCE_MS);
    return true;
}

void SerialPort::close() {
    if (handle != INVALID_HANDLE_VALUE) {
        // A write the driver still holds for a line that takes nothing is
        // cancelled and its bytes dropped, rather than left for the close.
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        CloseHandle(handle);
    }
    handle = INVALID_HANDLE_VALUE;
    opened = 0;
}

void SerialPort::close_if_open() {
    if (opened) close();
}

}  // namespace comflash
