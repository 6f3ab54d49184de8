"""The package's constants against the library's own header, include/comflash.h: a code added or
changed there and not here (or the other way) fails here, not in a user's download."""
import pathlib
import re

import comflash

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "comflash.h"
# The families the package mirrors; DOWNLOAD_FAILURE_COUNT and the status's size are the C API's own.
FAMILIES = ("RESULT_", "DOWNLOAD_STATE_", "DOWNLOAD_SEGMENT_", "DOWNLOAD_FAILURE_")
NOT_MIRRORED = {"DOWNLOAD_FAILURE_COUNT"}


def header_constants():
    text = HEADER.read_text(encoding="utf-8")
    found = {name: int(value, 0)
             for name, value in re.findall(r"^#define ([A-Z_0-9]+) \(\(uint32_t\)(0x[0-9A-Fa-f]+|\d+)u\)$", text,
                                           re.MULTILINE)}
    return {name: value for name, value in found.items() if name.startswith(FAMILIES) and name not in NOT_MIRRORED}


def package_constants():
    return {name: getattr(comflash, name) for name in dir(comflash)
            if name.startswith(FAMILIES) and isinstance(getattr(comflash, name), int)}


def test_every_code_of_the_header_is_the_packages():
    header = header_constants()
    assert len(header) >= 15, "the header's codes were not found in %s" % HEADER
    assert package_constants() == header


def test_every_result_has_its_name():
    results = {value: name for name, value in header_constants().items() if name.startswith("RESULT_")}
    assert comflash.RESULT_NAMES == results
