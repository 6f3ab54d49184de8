"""The device emulator (`comflash emulate`) as a context manager."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading

TOOL_VARIABLE = "COMFLASH_TOOL"


def find_tool():
    """The comflash tool: $COMFLASH_TOOL when set, otherwise `comflash` on PATH."""
    tool = os.environ.get(TOOL_VARIABLE) or shutil.which("comflash")
    if not tool:
        raise FileNotFoundError("the comflash tool is not on PATH; set %s to its path" % TOOL_VARIABLE)
    return tool


class Emulator:
    """A device emulator on a new pseudo-terminal, for as long as the `with` block runs.

        with Emulator(faults=["no-reply@request=5"]) as device:
            download = comflash.start_download(device.port, image)
            download.wait()
        device.memory   # {target address: bytes programmed there}

    `faults` are the tool's fault rules (see `comflash emulate --help`), `pace`
    paces bytes as a 115200 baud line does, and `dump_dir` keeps the memory
    files there (otherwise a temporary folder, removed once they are read).
    On entry the pseudo-terminal is mapped to COM`port` through the
    environment variable COMFLASH_COM<port> (the first free one unless `port`
    is given); the mapping is removed on exit.
    """

    def __init__(self, faults=(), pace=False, dump_dir=None, port=None, tool=None, timeout=10):
        self.faults = list(faults)
        self.pace = pace
        self.dump_dir = pathlib.Path(dump_dir) if dump_dir is not None else None
        self.port = port
        self.tool = tool
        self.timeout = timeout
        self.path = None
        self.memory = None
        self.output = ""
        self.downloads_completed = None
        self._process = None
        self._own_dump_dir = None
        self._saved_mapping = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if self.dump_dir is None:
            self._own_dump_dir = tempfile.mkdtemp(prefix="comflash-memory.")
            dump_dir = self._own_dump_dir
        else:
            dump_dir = str(self.dump_dir)
        command = [self.tool or find_tool(), "emulate", "--dump", dump_dir] + (["--pace"] if self.pace else [])
        for rule in self.faults:
            command += ["--fault", rule]
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
        # Its first line names the pseudo-terminal; a tool that never prints it is stopped.
        watchdog = threading.Timer(self.timeout, self._process.kill)
        watchdog.start()
        try:
            first = self._process.stdout.readline()
        finally:
            watchdog.cancel()
        match = re.match(r"PTY (\S+)$", first.strip())
        if match is None:
            rest = self._finish()
            raise RuntimeError("comflash emulate did not start: %s" % (first + rest).strip())
        self.path = match.group(1)
        if self.port is None:
            self.port = next(n for n in range(1, 256) if ("COMFLASH_COM%d" % n) not in os.environ)
        variable = "COMFLASH_COM%d" % self.port
        self._saved_mapping = (variable, os.environ.get(variable))
        os.environ[variable] = self.path
        return self

    def _finish(self):
        try:
            rest, _ = self._process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            rest, _ = self._process.communicate()
        return rest or ""

    def stop(self):
        """Stops the emulator (Ctrl-C, as on a terminal) and reads its memory. Safe to call again."""
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGINT)
        self.output = self._finish()
        self._process = None
        variable, saved = self._saved_mapping or (None, None)
        if variable is not None:
            if saved is None:
                os.environ.pop(variable, None)
            else:
                os.environ[variable] = saved
        found = re.search(r"Stopped: (\d+) download", self.output)
        self.downloads_completed = int(found.group(1)) if found else None
        dump_dir = self._own_dump_dir or str(self.dump_dir)
        self.memory = {}
        for name in sorted(os.listdir(dump_dir)) if os.path.isdir(dump_dir) else ():
            if re.fullmatch(r"[0-9A-Fa-f]{8}\.bin", name):
                with open(os.path.join(dump_dir, name), "rb") as f:
                    self.memory[int(name[:8], 16)] = f.read()
        if self._own_dump_dir is not None:
            shutil.rmtree(self._own_dump_dir, ignore_errors=True)
            self._own_dump_dir = None
