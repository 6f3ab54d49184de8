"""A station of two emulated ports for the dashboard's tests: the built
comflash flashes three devices on each (`emulate --plug --cycle 3 --pace`),
the second device on port a refusing every request, with --json,
--report and --dashboard 0. Used by dashboard_e2e.py and dashboard_browser.py.
"""
import json
import math
import os
import re
import signal
import subprocess
import tempfile
import time

COMFLASH = os.environ.get("COMFLASH", "")
DEVICES_PER_PORT = 3
DEADLINE_S = 120  # a bound on waits for the station, never a measured figure


def wait_for(what, check, deadline_s=DEADLINE_S):
    """Polls `check` until it returns something true; fails after the deadline."""
    end = time.monotonic() + deadline_s
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class Station:
    """`port_names`: the two ports' file names (links the emulators make);
    `image_name`: the image's file name."""

    def __init__(self, port_names=("port-a", "port-b"), image_name="fw.img"):
        self.work = tempfile.mkdtemp(prefix="comflash-dashboard-")
        self.ports = [os.path.join(self.work, name) for name in port_names]
        self.image = os.path.join(self.work, image_name)
        self.report = os.path.join(self.work, "station.jsonl")
        self.stdout_path = os.path.join(self.work, "station.out")
        self.stderr_path = os.path.join(self.work, "station.err")
        self.station = None
        self.emulators = []
        self.url = None

    def pack(self):
        segments = []
        for i, size in enumerate((3000, 2000, 4000)):
            path = os.path.join(self.work, "seg%d" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            segments += ["--seg%d" % i, path]
        subprocess.run([COMFLASH, "pack", "-o", self.image] + segments, check=True, stdout=subprocess.DEVNULL)

    def start(self, dashboard="0"):
        self.pack()
        command = [COMFLASH, "flash", "--watch"]
        for port in self.ports:
            command += ["--port", port]
        command += [self.image, "--report", self.report, "--json", "--dashboard", dashboard]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.station = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        found = wait_for("the dashboard's address on stderr", lambda: re.search(
            r"dashboard is at (http://[0-9.]+:([0-9]+)/)", self.read(self.stderr_path)))
        self.url, self.port = found.group(1), int(found.group(2))
        return self

    def plug(self):
        """The emulators: DEVICES_PER_PORT devices on each port, one after another."""
        for i, port in enumerate(self.ports):
            command = [COMFLASH, "emulate", "--plug", port, "--cycle", str(DEVICES_PER_PORT), "--pace"]
            if i == 0:
                command += ["--fault-on", "2:wrong-code@any,always"]
            with open(os.path.join(self.work, "emulator-%d.log" % i), "wb") as log:
                self.emulators.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                                       stderr=subprocess.STDOUT))

    def records(self):
        """The finished devices' records (a started record is not one)."""
        try:
            with open(self.report, encoding="utf-8") as f:
                records = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in records if r.get("result") != "started"]

    def wait_for_all_records(self):
        total = DEVICES_PER_PORT * len(self.ports)
        return wait_for("%d records in the report" % total, lambda: len(self.records()) >= total and self.records())

    def stop(self):
        """Ctrl-C: the station ends with its totals; its exit code."""
        for emulator in self.emulators:
            emulator.wait(timeout=DEADLINE_S)
        self.station.send_signal(signal.SIGINT)
        return self.station.wait(timeout=DEADLINE_S)

    def close(self):
        for process in [self.station] + self.emulators:
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()


def counts_by_port(records):
    """{port: (ok, failed)} from the report's records."""
    counts = {}
    for r in records:
        ok, failed = counts.get(r["port"], (0, 0))
        counts[r["port"]] = (ok + 1, failed) if r["exit_code"] == 0 else (ok, failed + 1)
    return counts


def yield_percent(ok, devices):
    """OK / devices in per cent, one decimal, halves up."""
    return None if devices == 0 else math.floor(ok * 1000 / devices + 0.5) / 10
