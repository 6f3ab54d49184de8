"""The comflash library through ctypes: loading, the four exports, downloads."""
import atexit
import ctypes
import dataclasses
import os
import sys
import threading

RESULT_OK = 0
RESULT_INVALID_IMAGE = 0xBABF0001
RESULT_INVALID_ARGUMENT = 0xBABF0002
RESULT_PORT_OPEN_FAILED = 0xBABF0003
RESULT_DOWNLOAD_FAILED = 0xBABF0004
RESULT_BUSY = 0xBABF0005

RESULT_NAMES = {
    RESULT_OK: "RESULT_OK",
    RESULT_INVALID_IMAGE: "RESULT_INVALID_IMAGE",
    RESULT_INVALID_ARGUMENT: "RESULT_INVALID_ARGUMENT",
    RESULT_PORT_OPEN_FAILED: "RESULT_PORT_OPEN_FAILED",
    RESULT_DOWNLOAD_FAILED: "RESULT_DOWNLOAD_FAILED",
    RESULT_BUSY: "RESULT_BUSY",
}

DOWNLOAD_STATE_NONE = 0
DOWNLOAD_STATE_RUNNING = 2
DOWNLOAD_STATE_ENDED = 4
DOWNLOAD_SEGMENT_NONE = 0xFFFFFFFF

DOWNLOAD_FAILURE_NONE = 0
DOWNLOAD_FAILURE_NO_REPLY = 1
DOWNLOAD_FAILURE_MALFORMED_REPLY = 2
DOWNLOAD_FAILURE_REFUSED = 3
DOWNLOAD_FAILURE_WRITE_FAILED = 4
DOWNLOAD_FAILURE_CANCELLED = 5
DOWNLOAD_FAILURE_STALE_REPLY = 6
DOWNLOAD_FAILURE_PORT_LOST = 7
# The entries of the segment table, in the order the device receives them.
SEND_ORDER = (2, 1, 0)

LIBRARY_VARIABLE = "COMFLASH_LIBRARY"
_WINDOWS = sys.platform == "win32"
# The name the packages install (the SONAME), or the DLL found beside the program or on PATH.
DEFAULT_LIBRARY = "comflash.dll" if _WINDOWS else "libcomflash.so.1"


class ComflashError(Exception):
    """A call the library refused, or a download that ended in failure; `code` is the result code."""

    def __init__(self, function, code, detail=None):
        self.function = function
        self.code = code
        self.name = RESULT_NAMES.get(code, "unknown result")
        message = "%s: %s (0x%08X)" % (function, self.name, code)
        super().__init__(message + ": " + detail if detail else message)


class PortRefused(ComflashError, ValueError):
    """A port start_download() refuses before the library is called: a text that names no
    existing device. Its code is RESULT_PORT_OPEN_FAILED, as when the library cannot open it."""

    def __init__(self, port, detail):
        self.port = port
        super().__init__("start_download", RESULT_PORT_OPEN_FAILED, detail)


class _Status(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "size", "state", "result", "segment", "segments_programmed", "bytes_done", "bytes_total", "attempt",
        "failed_attempts", "last_failure")]


@dataclasses.dataclass(frozen=True)
class DownloadStatus:
    """How far the latest download in this process has come (get_download_status). `entry` is the
    segment table's entry being sent (DOWNLOAD_SEGMENT_NONE when none); `segment` its place in the
    send order, 1 to 3 (None when none)."""
    state: int
    result: int
    entry: int
    segments_programmed: int
    bytes_done: int
    bytes_total: int
    attempt: int
    failed_attempts: int
    last_failure: int

    @property
    def segment(self):
        return SEND_ORDER.index(self.entry) + 1 if self.entry in SEND_ORDER else None

    @property
    def running(self):
        return self.state == DOWNLOAD_STATE_RUNNING

    @property
    def ended(self):
        return self.state == DOWNLOAD_STATE_ENDED


# The completion is __stdcall on Windows (the same as the C convention on x64).
_FUNCTION_TYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE
_Completion = _FUNCTION_TYPE(None, ctypes.c_size_t, ctypes.c_uint32)

_lock = threading.Lock()
_library = None
# Every download handed to the library whose completion may still run, the
# latest last. Each is put here before the call, so that an exception raised
# at any point after it (Ctrl-C, a signal handler) cannot free its callback or
# its image under the library's worker. The earlier ones are let go once a
# later download is accepted: the library takes a new one only after the
# previous completion has returned.
_kept = []

# The largest image the library's 32-bit length can describe.
_MAX_IMAGE_LENGTH = 2 ** 32 - 1


def library_path():
    """What is loaded: $COMFLASH_LIBRARY when set, otherwise the installed name."""
    return os.environ.get(LIBRARY_VARIABLE) or DEFAULT_LIBRARY


def _load():
    global _library
    with _lock:
        if _library is not None:
            return _library
        path = library_path()
        try:
            library = (ctypes.WinDLL if _WINDOWS else ctypes.CDLL)(path)
        except OSError as error:
            raise OSError("cannot load the comflash library %r (set %s to its path): %s"
                          % (path, LIBRARY_VARIABLE, error)) from error
        u8p = ctypes.POINTER(ctypes.c_uint8)
        library.start_download.argtypes = [ctypes.c_uint8, u8p, ctypes.c_uint32, _Completion, ctypes.c_size_t,
                                           ctypes.POINTER(ctypes.c_uint32)]
        library.get_fwinfo.argtypes = [u8p, ctypes.c_uint32, u8p]
        library.get_download_status.argtypes = [ctypes.POINTER(_Status)]
        library.cancel_download.argtypes = []
        for function in (library.start_download, library.get_fwinfo, library.get_download_status,
                         library.cancel_download):
            function.restype = ctypes.c_uint32
        _library = library
        return library


def _buffer(data):
    # Before any copy: ctypes would pass the length modulo 2^32.
    if hasattr(data, "__len__") and len(data) > _MAX_IMAGE_LENGTH:
        raise ValueError("an image holds at most %d bytes, not %d" % (_MAX_IMAGE_LENGTH, len(data)))
    data = bytes(data)
    if len(data) > _MAX_IMAGE_LENGTH:
        raise ValueError("an image holds at most %d bytes, not %d" % (_MAX_IMAGE_LENGTH, len(data)))
    # A zero-length array has no address to pass; the length of 0 is what the library refuses.
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0"), len(data)


def get_fwinfo(image):
    """The image's 8-byte information record; ComflashError when the image is not valid."""
    buffer, length = _buffer(image)
    info = (ctypes.c_uint8 * 8)()
    code = _load().get_fwinfo(buffer, length, info)
    if code != RESULT_OK:
        raise ComflashError("get_fwinfo", code)
    return bytes(info)


def download_status():
    """The status of the latest download in this process."""
    record = _Status(size=ctypes.sizeof(_Status))
    code = _load().get_download_status(ctypes.byref(record))
    if code != RESULT_OK:
        raise ComflashError("get_download_status", code)
    return DownloadStatus(*(getattr(record, name) for name, _ in _Status._fields_[1:]))


def cancel():
    """Asks the running download to stop; True when one was running."""
    return _load().cancel_download() == RESULT_OK


def _port_number(port):
    """The COM number for `port` and the COMFLASH_COM<n> variable to set for the call (None: none):
    a COM number as it is, or an existing device path (Linux), through the variable that already
    names it or the first free one."""
    # True is an int to Python, and would open COM1.
    if isinstance(port, bool):
        raise TypeError("port must be a COM number or a device path, not %r" % port)
    if isinstance(port, int):
        if not 1 <= port <= 255:
            raise ValueError("port must be from 1 to 255, not %d" % port)
        return port, None
    path = os.fspath(port)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    # "7" is a file name to the system: say how to name COM7.
    number_hint = " (for COM%s pass the number %s, not a text)" % (path, path) if path.isdigit() else ""
    if _WINDOWS:
        raise PortRefused(port, "on Windows a port is a COM number from 1 to 255, not %r%s" % (path, number_hint))
    if not os.path.exists(path):
        raise PortRefused(port, "%r is neither a COM number from 1 to 255 nor an existing device path%s"
                          % (path, number_hint))
    free = None
    for number in range(1, 256):
        mapped = os.environ.get("COMFLASH_COM%d" % number)
        if mapped == path:
            return number, None
        if mapped is None and free is None:
            free = number
    if free is None:
        raise PortRefused(port, "every COMFLASH_COM<n> (1 to 255) is set, none to %s: unset one to use it" % path)
    return free, ("COMFLASH_COM%d" % free, path)


class Download:
    """A download that start_download() accepted."""

    def __init__(self, port, image, mapping=None):
        self.port = port
        self._image, length = _buffer(image)
        self._ended = threading.Event()
        self._result = None
        self._completion = _Completion(self._on_completion)
        estimate = ctypes.c_uint32(0)
        library = _load()
        with _lock:
            _kept.append(self)
            # The library opens the port within the call: a path's mapping is
            # needed only there, and the process's environment is left as found.
            if mapping is not None:
                os.environ[mapping[0]] = mapping[1]
            try:
                code = library.start_download(port, self._image, length, self._completion, 0,
                                              ctypes.byref(estimate))
            finally:
                if mapping is not None:
                    os.environ.pop(mapping[0], None)
            if code == RESULT_OK:
                del _kept[:-1]
            else:
                _kept.remove(self)  # refused: the completion will not run
        if code != RESULT_OK:
            raise ComflashError("start_download", code)
        self.estimate = estimate.value

    def _on_completion(self, user_data, result):
        # On the library's worker thread, once.
        self._result = result
        self._ended.set()

    def wait(self, timeout=None):
        """Waits up to `timeout` seconds (None: for ever); True once the download has ended."""
        return self._ended.wait(timeout)

    @property
    def result(self):
        """The result code the completion got; None while the download runs."""
        return self._result if self._ended.is_set() else None

    @property
    def ok(self):
        return self.result == RESULT_OK

    def status(self):
        """The library's status record; it is this download's until another one is started."""
        return download_status()

    def cancel(self):
        """Asks this download to stop; False when it has already ended."""
        return not self._ended.is_set() and cancel()


def start_download(port, image):
    """Starts a download of `image` (bytes) to `port`: a COM number, or on Linux a
    device path that exists (a text such as "7" is a path, and refused when there is none).
    Returns a Download at once; ComflashError when refused (PortRefused for a port that names
    no device). The environment is the same after the call as before it."""
    number, mapping = _port_number(port)
    return Download(number, image, mapping)


@atexit.register
def _end_running_download():
    # The completion must not run into a finalising interpreter: stop a
    # download still running at exit and wait for its end (within a second).
    for download in list(_kept):
        if not download.wait(0):
            # Nothing to cancel: it ended and its completion may still be on
            # its way, or it was never started (an exception before the call).
            download.wait(5 if cancel() else 1)
