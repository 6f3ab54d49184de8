"""pytest plugin (registered on install): the fixture comflash_emulator.

    def test_flash(comflash_emulator):
        download = comflash.start_download(comflash_emulator.port, image)
        assert download.wait(30) and download.ok
        comflash_emulator.stop()
        assert comflash_emulator.memory[0x03000000] == segment0

    @pytest.mark.comflash_emulator(faults=["no-reply@request=1"], pace=True)
    def test_retry(comflash_emulator): ...

The marker's keywords go to comflash.Emulator; memory is dumped into the
test's tmp_path unless dump_dir is given.
"""
import pytest

from .emulator import Emulator


def pytest_configure(config):
    config.addinivalue_line("markers", "comflash_emulator(**options): options of the comflash_emulator fixture "
                                       "(faults, pace, dump_dir, port), as comflash.Emulator takes them")


@pytest.fixture
def comflash_emulator(request, tmp_path):
    """A started comflash.Emulator, stopped after the test."""
    marker = request.node.get_closest_marker("comflash_emulator")
    options = dict(marker.kwargs) if marker else {}
    options.setdefault("dump_dir", tmp_path / "comflash-memory")
    with Emulator(**options) as emulator:
        yield emulator
