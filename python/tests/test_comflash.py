"""The Python package against the installed library and the tool's emulator."""
import os
import subprocess
import sys
import time

import pytest

import comflash
from images import TARGETS, make_image


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_get_fwinfo_returns_the_record_and_refuses_bad_images(segments):
    image = make_image(segments, info=(0x11223344, 0x55667788))
    assert comflash.get_fwinfo(image) == bytes.fromhex("4433221188776655")
    broken = bytearray(image)
    broken[100] ^= 1
    with pytest.raises(comflash.ComflashError) as refused:
        comflash.get_fwinfo(bytes(broken))
    assert refused.value.code == comflash.RESULT_INVALID_IMAGE
    with pytest.raises(comflash.ComflashError) as refused:
        comflash.get_fwinfo(b"")
    assert refused.value.code == comflash.RESULT_INVALID_ARGUMENT


def test_download_programs_every_segment(comflash_emulator, segments):
    download = comflash.start_download(comflash_emulator.port, make_image(segments))
    assert download.estimate > 0
    assert download.wait(30)
    assert download.result == comflash.RESULT_OK and download.ok
    status = download.status()
    assert status.ended and status.result == comflash.RESULT_OK
    assert (status.segments_programmed, status.bytes_done, status.bytes_total) == (3, 4589, 4589)
    assert status.entry == comflash.DOWNLOAD_SEGMENT_NONE and status.segment is None and status.failed_attempts == 0
    comflash_emulator.stop()
    assert comflash_emulator.downloads_completed == 1
    assert comflash_emulator.memory == {TARGETS[entry]: data for entry, data in enumerate(segments)}
    assert sorted(os.listdir(comflash_emulator.dump_dir)) == ["03000000.bin", "06000000.bin", "08000000.bin"]


@pytest.mark.parametrize("entry, segment", [(2, 1), (1, 2), (0, 3), (comflash.DOWNLOAD_SEGMENT_NONE, None)])
def test_segment_counts_in_send_order_and_entry_is_the_table_index(entry, segment):
    status = comflash.DownloadStatus(state=comflash.DOWNLOAD_STATE_RUNNING, result=0, entry=entry,
                                     segments_programmed=0, bytes_done=0, bytes_total=0, attempt=1,
                                     failed_attempts=0, last_failure=0)
    assert status.segment == segment


@pytest.mark.comflash_emulator(faults=["no-reply@request=1"])
def test_a_fault_rule_shows_as_a_retried_attempt(comflash_emulator, segments):
    download = comflash.start_download(comflash_emulator.port, make_image(segments))
    assert download.wait(30) and download.ok
    status = download.status()
    assert (status.failed_attempts, status.last_failure) == (1, comflash.DOWNLOAD_FAILURE_NO_REPLY)
    comflash_emulator.stop()
    assert comflash_emulator.memory[TARGETS[2]] == segments[2]


@pytest.mark.comflash_emulator(pace=True)
def test_cancel_stops_a_running_download(comflash_emulator):
    # About 20 s at line speed: long enough to be caught running.
    image = make_image([b"", b"", bytes(range(256)) * 800])
    download = comflash.start_download(comflash_emulator.port, image)
    assert wait_for(lambda: download.status().bytes_done > 0, 10)
    assert not download.wait(0.05) and download.result is None and download.status().running
    assert comflash.cancel()
    assert download.wait(5)
    status = download.status()
    assert download.result == comflash.RESULT_DOWNLOAD_FAILED
    assert (status.state, status.last_failure) == (comflash.DOWNLOAD_STATE_ENDED, comflash.DOWNLOAD_FAILURE_CANCELLED)
    assert not comflash.cancel() and not download.cancel()


@pytest.mark.comflash_emulator(pace=True)
def test_a_second_download_while_one_runs_is_busy(comflash_emulator, segments):
    image = make_image(segments)
    first = comflash.start_download(comflash_emulator.port, image)
    try:
        with pytest.raises(comflash.ComflashError) as refused:
            comflash.start_download(comflash_emulator.port, image)
        assert refused.value.code == comflash.RESULT_BUSY
    finally:
        first.cancel()
        assert first.wait(5)


def test_a_device_path_that_does_not_exist_cannot_be_opened(tmp_path, segments):
    with pytest.raises(comflash.ComflashError) as refused:
        comflash.start_download(str(tmp_path / "no-such-port"), make_image(segments))
    assert refused.value.code == comflash.RESULT_PORT_OPEN_FAILED


@pytest.mark.parametrize("port", ["7", "255", "COM7", "no-such-port"])
def test_a_text_that_names_no_device_is_refused_and_the_environment_stays(tmp_path, monkeypatch, segments, port):
    monkeypatch.chdir(tmp_path)  # where no file of that name is
    before = dict(os.environ)
    with pytest.raises(comflash.ComflashError) as refused:
        comflash.start_download(port, make_image(segments))
    assert dict(os.environ) == before
    assert refused.value.code == comflash.RESULT_PORT_OPEN_FAILED
    assert isinstance(refused.value, comflash.PortRefused) and isinstance(refused.value, ValueError)
    assert "%r is neither a COM number from 1 to 255 nor an existing device path" % port in str(refused.value)
    assert ("pass the number %s" % port in str(refused.value)) == port.isdigit()


def test_a_device_path_is_mapped_for_the_call_only(comflash_emulator, monkeypatch, segments):
    # The fixture's own mapping is taken away: the path is then mapped by start_download itself.
    monkeypatch.delenv("COMFLASH_COM%d" % comflash_emulator.port)
    before = dict(os.environ)
    download = comflash.start_download(comflash_emulator.path, make_image(segments))
    assert dict(os.environ) == before
    assert download.wait(30) and download.ok
    comflash_emulator.stop()
    assert comflash_emulator.memory == {TARGETS[entry]: data for entry, data in enumerate(segments)}


def test_the_library_comes_from_the_environment(tmp_path):
    missing = str(tmp_path / "libcomflash-missing.so")
    run = subprocess.run([sys.executable, "-c", "import comflash; comflash.get_fwinfo(b'x')"],
                         env=dict(os.environ, COMFLASH_LIBRARY=missing), capture_output=True, text=True)
    assert run.returncode != 0 and missing in run.stderr and "COMFLASH_LIBRARY" in run.stderr
