"""What the package refuses before the call, and what it keeps alive while the
library's worker runs, whatever the host raises."""
import os
import subprocess
import sys
import textwrap

import pytest

import comflash
from images import make_image

# A host whose signal handler raises every 0.2 ms while downloads start: the
# exception lands anywhere, most often just after start_download's C call has
# returned (the signal arrives during the call). Each started download is then
# cancelled and its completion awaited, with every object the host lost
# collected first: a callback freed under the worker ends the process.
HOST = textwrap.dedent("""
    import gc, os, pty, signal, sys, threading, time
    import comflash
    sys.path.insert(0, sys.argv[1])
    from images import make_image

    master, slave = pty.openpty()   # a device that never answers
    port = os.ttyname(slave)
    image = make_image([b"a" * 100, b"b" * 1489, b"c" * 3000])

    class Raised(Exception):
        pass

    armed = [False]
    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raise Raised()
    signal.signal(signal.SIGUSR1, handler)

    done = [False]
    def pester():
        while not done[0]:
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.0002)
    threading.Thread(target=pester, daemon=True).start()

    lost = 0
    for attempt in range(int(sys.argv[2])):
        armed[0] = True
        try:
            comflash.start_download(port, image)
            armed[0] = False
        except Raised:
            lost += 1
        except comflash.ComflashError:
            armed[0] = False
        gc.collect()
        comflash.cancel()
        while comflash.download_status().running:
            time.sleep(0.01)
        time.sleep(0.05)   # the completion runs after the status has ended
        gc.collect()
    done[0] = True
    print("lost", lost)
""")


def test_a_host_raising_at_any_moment_never_frees_a_running_download(tmp_path):
    script = tmp_path / "host.py"
    script.write_text(HOST)
    here = os.path.dirname(os.path.abspath(__file__))
    for run in range(3):
        host = subprocess.run([sys.executable, str(script), here, "25"], capture_output=True, text=True,
                              timeout=240)
        assert host.returncode == 0, "run %d: exit %d\n%s%s" % (run, host.returncode, host.stdout, host.stderr)
        assert host.stdout.startswith("lost ")


@pytest.mark.parametrize("port", [True, False])
def test_a_bool_is_not_a_port(port, segments):
    with pytest.raises(TypeError):
        comflash.start_download(port, make_image(segments))


class Huge:
    """As long as an image the 32-bit length cannot describe; never copied."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __bytes__(self):
        raise AssertionError("the image was copied before its length was checked")


@pytest.mark.parametrize("length", [2 ** 32, 2 ** 32 + 100, 2 ** 40])
def test_an_image_of_4_gib_or_more_is_refused_before_the_call(length):
    for call in (lambda: comflash.get_fwinfo(Huge(length)), lambda: comflash.start_download(7, Huge(length))):
        with pytest.raises(ValueError):
            call()
