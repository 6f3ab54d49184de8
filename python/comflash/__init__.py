"""comflash from Python: the comflash library through ctypes, and its device emulator.

    import comflash
    info = comflash.get_fwinfo(image)                  # the 8-byte information record
    download = comflash.start_download(7, image)       # COM7; on Linux also a device path
    download.wait(60)
    download.result, download.status()

The library is $COMFLASH_LIBRARY when set, otherwise the installed
libcomflash.so.1 (comflash.dll on Windows). comflash.Emulator runs
`comflash emulate`, and the pytest fixture comflash_emulator gives one per test.
"""
from importlib import metadata as _metadata

from ._library import (DEFAULT_LIBRARY, DOWNLOAD_FAILURE_CANCELLED, DOWNLOAD_FAILURE_MALFORMED_REPLY,
                       DOWNLOAD_FAILURE_NO_REPLY, DOWNLOAD_FAILURE_NONE, DOWNLOAD_FAILURE_PORT_LOST,
                       DOWNLOAD_FAILURE_REFUSED, DOWNLOAD_FAILURE_STALE_REPLY, DOWNLOAD_FAILURE_WRITE_FAILED,
                       DOWNLOAD_SEGMENT_NONE, SEND_ORDER, DOWNLOAD_STATE_ENDED,
                       DOWNLOAD_STATE_NONE, DOWNLOAD_STATE_RUNNING, LIBRARY_VARIABLE, RESULT_BUSY,
                       RESULT_DOWNLOAD_FAILED, RESULT_INVALID_ARGUMENT, RESULT_INVALID_IMAGE, RESULT_NAMES, RESULT_OK,
                       RESULT_PORT_OPEN_FAILED, ComflashError, Download, DownloadStatus, PortRefused, cancel,
                       download_status, get_fwinfo, library_path, start_download)
from .emulator import Emulator, find_tool

try:
    __version__ = _metadata.version("comflash")
except _metadata.PackageNotFoundError:  # used from a source tree
    __version__ = "unknown"
