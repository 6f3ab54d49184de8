#!/usr/bin/env python3
"""Downloads through comflash.dll under Wine into the native device emulator.

Each case starts the emulator on a pseudo-terminal of its own, points Wine's
COM7 (and COM8, for several ports at once) at it (through the registry, never
through Wine's default ports, which reach the machine's real serial devices),
runs the Windows host program in one of its modes and checks what the
emulator received and programmed.

The Wine prefix comes from the environment (scripts/wine-env.sh). The last
line reads "wine e2e: N passed, N failed".
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

PORT = 7             # mapped to the emulator's pty through a symlink we re-point per case
SECOND_PORT = 8      # a second line of the same kind, for several ports at once
MISSING_PORT = 9     # mapped to a path that does not exist
TARGETS = {0: 0x03000000, 1: 0x06000000, 2: 0x08000000}

RESULT_OK = 0
RESULT_INVALID_IMAGE = 0xBABF0001
RESULT_PORT_OPEN_FAILED = 0xBABF0003
RESULT_DOWNLOAD_FAILED = 0xBABF0004


def make_image(segments, key=None, info=(0x11223344, 0x55667788)):
    """A valid image: header (72 bytes with a key), then the segments.

    Encrypted segments are AES-128-ECB ciphertext from the openssl tool, the
    last block padded with zeros; the segment table keeps the real lengths."""
    header_length = 72 if key else 56
    stored = []
    for data in segments:
        if key:
            padded = data + bytes(-len(data) % 16)
            data = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()],
                                  input=padded, capture_output=True, check=True).stdout
        stored.append(data)
    table = []
    offset = header_length
    for plain, data in zip(segments, stored):
        table += [offset, len(plain)]
        offset += len(data)
    length = offset
    header = struct.pack("<7I6IHH", 0, length, 0, 0, 0, info[1], info[0], *table,
                         4 if key else 0, 16 if key else 0)
    if key:
        header += key
    image = bytearray(header + b"".join(stored))
    padded = image + bytes(-len(image) % 4)
    words = struct.unpack("<%dI" % (len(padded) // 4), padded)
    checksum = (sum(words[:len(image) // 4]) - words[2]) & 0xFFFFFFFF
    struct.pack_into("<I", image, 8, checksum)
    return bytes(image)


class Line:
    """One COM port of ours: Wine's COMn reaches a symlink in the work folder,
    which is re-pointed at each emulator's pty. Owned by one thread at a time."""

    def __init__(self, emulator_program, work, port):
        self.port = port
        self.emulator_program = emulator_program
        self.work = work
        self.link = os.path.join(work, "com%d" % port)
        self.emulator = None

    def start_emulator(self, faults=(), pace=False, waiting_input=b""):
        self.dump = tempfile.mkdtemp(dir=self.work)
        self.log_path = os.path.join(self.dump, "requests.jsonl")
        args = [self.emulator_program, "--dump", self.dump, "--log", self.log_path] + (["--pace"] if pace else [])
        if waiting_input:
            args += ["--waiting-input", waiting_input.hex().upper()]
        for rule in faults:
            args += ["--fault", rule]
        self.emulator = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.emulator.stdout.readline().split()
        if len(line) != 2 or line[0] != "PTY":
            raise RuntimeError("emulator did not report its pty: %r" % line)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(line[1], self.link)

    def stop_emulator(self):
        """Ends the emulator; returns (memory per target address, request log)."""
        self.emulator.stdin.close()
        self.emulator.wait(timeout=30)
        # The pty is gone and its number may go to another line's emulator:
        # leave no link that could reach it.
        if os.path.lexists(self.link):
            os.unlink(self.link)
        memory = {}
        for name in os.listdir(self.dump):
            if name.endswith(".bin"):
                with open(os.path.join(self.dump, name), "rb") as f:
                    memory[int(name[:-4], 16)] = f.read()
        log = []
        if os.path.exists(self.log_path):
            with open(self.log_path) as f:
                log = [json.loads(line) for line in f if line.strip()]
        shutil.rmtree(self.dump, ignore_errors=True)
        return memory, log

    def kill(self):
        if self.emulator and self.emulator.poll() is None:
            self.emulator.kill()
            self.emulator.wait()


class Checks:
    """Named checks, counted; each prints one line."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print("  ok    %s" % name)
        else:
            self.failed += 1
            print("  FAIL  %s %s" % (name, detail))
        return condition


class Harness(Checks):
    """The builds, a work folder and the lines: COM ports mapped to links of
    ours (the first one, PORT by default, is the one start_emulator uses)."""

    def __init__(self, windows_build, native_build, ports=(PORT,)):
        self.bin = os.path.join(windows_build, "bin")
        self.host = os.path.join(self.bin, "comflash_test_host.exe")
        self.tool = os.path.join(self.bin, "comflash.exe")
        self.emulator_program = os.path.join(native_build, "bin", "comflash-emulator")
        self.work = tempfile.mkdtemp(prefix="comflash-wine-e2e.")
        self.lines = [Line(self.emulator_program, self.work, port) for port in ports]
        self.line = self.lines[0]
        Checks.__init__(self)

    @property
    def emulator(self):
        return self.line.emulator

    def wine(self, *args, timeout=300):
        # Output goes to files, not pipes: the services a call starts along
        # with the server inherit them and live as long as the server, and a
        # pipe they hold would keep the call from returning.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            run = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(run.args, run.returncode, out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    def map_ports(self, missing=(MISSING_PORT,)):
        """Maps each line's port to its link and each port in `missing` to a
        path that does not exist, then checks every one of them in the
        restarted server: a port left to Wine's defaults may reach a real
        serial device."""
        mapping = {line.port: line.link for line in self.lines}
        for port in missing:
            mapping[port] = os.path.join(self.work, "no-such-port")
        for port, path in sorted(mapping.items()):
            self.wine("reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM%d" % port, "/t", "REG_SZ",
                      "/d", path, "/f")
        # The server reads the mapping when it starts. The new one stays up, as
        # wine_prefix_up's did, rather than start over (with its services)
        # whenever no program runs for a moment.
        with open(os.environ.get("WINE_SERVER_LOG", os.devnull), "a") as log:
            for option in ("-k", "-w", "-p"):
                subprocess.run(["wineserver", option], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.wine("cmd", "/c", "exit", "0")
        for port, path in sorted(mapping.items()):
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % port)
            target = os.readlink(link) if os.path.islink(link) else None
            if target != path:
                raise RuntimeError("COM%d is not mapped to %s: %s" % (port, path, target))

    def start_emulator(self, faults=()):
        self.line.start_emulator(faults)

    def stop_emulator(self):
        """Ends the emulator; returns (memory per target address, request log)."""
        return self.line.stop_emulator()

    def kill_emulators(self):
        for line in self.lines:
            line.kill()

    def run(self, summary, cases):
        """Runs cases(), then ends every emulator and removes the work folder,
        whatever happened; prints the closing "SUMMARY: N passed, N failed"
        line and returns the exit code."""
        try:
            cases()
        except Exception as error:  # a broken harness is a failure, not a pass
            self.failed += 1
            print("  FAIL  harness: %r" % error)
        finally:
            self.kill_emulators()
            shutil.rmtree(self.work, ignore_errors=True)
        print("%s: %d passed, %d failed" % (summary, self.passed, self.failed))
        return 0 if self.failed == 0 else 1

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def host_run(self, *args, timeout=600):
        # The host reads the image through Wine's Z: drive.
        return self.wine(self.host, *[str(a) for a in args], timeout=timeout)


def tool_cases(h, segments, key):
    """comflash.exe under Wine: pack, info and flash into the emulator."""
    print("the tool: pack, info and flash")
    paths = [h.write("seg%d.bin" % entry, data) for entry, data in enumerate(segments)]
    key_file = h.write("key.hex", (key.hex() + "\n").encode())
    packed = os.path.join(h.work, "packed.img")
    # make_image's info (0x11223344, 0x55667788) puts 0x55667788 at offset 20: the high word.
    run = h.wine(h.tool, "pack", "-o", packed, "--seg0", paths[0], "--seg1", paths[1], "--seg2", paths[2],
                 "--info", "5566778811223344", "--key-file", key_file)
    h.check("pack exits 0", run.returncode == 0, run.stdout + run.stderr)
    with open(packed, "rb") as f:
        h.check("the packed encrypted image equals the one built with OpenSSL",
                f.read() == make_image(segments, key=key))

    run = h.wine(h.tool, "info", "--json", packed)
    report = json.loads(run.stdout) if run.returncode == 0 else {}
    h.check("info reads back what pack wrote", report.get("downloadable") is True and
            report.get("info_record") == "4433221188776655" and
            [s["length"] for s in report.get("segments", [])] == [len(d) for d in segments] and
            key.hex() not in run.stdout.lower(), run.stdout + run.stderr)

    h.start_emulator()
    run = h.wine(h.tool, "flash", "--port", str(PORT), "--json", packed, timeout=120)
    memory, _ = h.stop_emulator()
    events = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    results = [e for e in events if e.get("event") == "result"]
    h.check("flash exits 0 with one RESULT_OK event", run.returncode == 0 and len(results) == 1 and
            results[0].get("code") == RESULT_OK, run.stdout + run.stderr)
    h.check("the emulator's memory equals the segments",
            all(memory.get(t) == segments[e] for e, t in TARGETS.items()))

    bad = bytearray(make_image(segments))
    bad[100] ^= 1
    bad = h.write("tool-bad.img", bytes(bad))
    for label, port, path, code in (("an invalid image exits 10", PORT, bad, 10),
                                     ("a port that does not exist exits 12", MISSING_PORT, packed, 12)):
        run = h.wine(h.tool, "flash", "--quiet", "--port", str(port), path, timeout=60)
        h.check(label, run.returncode == code, "exit %d: %s" % (run.returncode, run.stdout + run.stderr))
    # Wine opens a COM port whose device is missing; reading its line settings then fails.
    h.check("a port whose device is missing gets that cause",
            "cannot open COM%d (\\\\.\\COM%d): it opens, but has no serial line settings" % (MISSING_PORT, MISSING_PORT)
            in run.stderr, run.stderr)


def json_events(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def tool_progress_cases(h, segments):
    """comflash.exe under Wine: the library's status in its events, retries
    with their reason, a silent device, and a stop that gives the port back."""
    print("the tool: progress, retries, a silent device and a stop")
    image = h.write("progress.img", make_image(segments))

    h.line.start_emulator(["no-reply@request=1"], pace=True)
    run = h.wine(h.tool, "flash", "--port", str(PORT), "--json", "-v", image, timeout=120)
    memory, _ = h.stop_emulator()
    events = json_events(run.stdout)
    retries = [e for e in events if e["event"] == "retry"]
    progress = [e for e in events if e["event"] == "progress"]
    result = events[-1] if events else {}
    h.check("a lost reply: one retry event with its reason, then RESULT_OK",
            run.returncode == 0 and [(r["segment"], r["entry"], r["attempt"], r["reason"]) for r in retries] ==
            [(1, 2, 1, "no-reply")] and result.get("failed_attempts") == 1 and result.get("segments_programmed") == 3,
            run.stdout + run.stderr)
    h.check("progress carries the bytes acknowledged, below 100 %",
            progress and all(e["bytes_total"] == sum(map(len, segments)) and e["bytes_done"] <= e["bytes_total"]
                             and e["percent"] <= 99 for e in progress), str(progress[:2]))
    h.check("-v prints the retry and its reason on stderr",
            "segment 1/3 (entry 2, to 0x08000000): attempt 1 failed: no reply within 500 ms" in run.stderr,
            run.stderr)
    h.check("the memory equals the segments", all(memory.get(t) == segments[e] for e, t in TARGETS.items()))

    h.line.start_emulator(["no-reply@any,always"], pace=True)
    run = h.wine(h.tool, "flash", "--port", str(PORT), "--json", image, timeout=120)
    h.stop_emulator()
    events = json_events(run.stdout)
    result = events[-1] if events else {}
    h.check("a silent device: exit 13, nothing programmed, and a message that says it never answered",
            run.returncode == 13 and result.get("failure") == "no-reply" and result.get("segments_programmed") == 0
            and "never answered" in result.get("message", "") and "stay" not in result.get("message", ""),
            run.stdout + run.stderr)

    # A reply that carries the previous request's number came late: it fails
    # the attempt as a refusal does, under a reason of its own.
    h.line.start_emulator(["wrong-seq=255@request=1"], pace=True)
    run = h.wine(h.tool, "flash", "--port", str(PORT), "--json", "-v", image, timeout=120)
    h.stop_emulator()
    retries = [e for e in json_events(run.stdout) if e["event"] == "retry"]
    h.check("a late reply: one retry with the reason stale-reply, then RESULT_OK",
            run.returncode == 0 and [r["reason"] for r in retries] == ["stale-reply"] and
            "attempt 1 failed: a late reply (to an earlier request, after its 500 ms reply deadline)" in run.stderr,
            run.stdout + run.stderr)
    h.line.start_emulator(["wrong-seq=255@any,always"], pace=True)
    run = h.wine(h.tool, "flash", "--port", str(PORT), "--json", image, timeout=120)
    h.stop_emulator()
    events = json_events(run.stdout)
    result = events[-1] if events else {}
    h.check("late replies only: exit 13, failure stale-reply, and a message that says the device answered late",
            run.returncode == 13 and result.get("failure") == "stale-reply" and
            "answered late" in result.get("message", "") and "500 ms" in result.get("message", ""),
            run.stdout + run.stderr)

    # A child of a several-port run stops when its standard input closes: it
    # cancels the download, reports what was programmed, and gives the port back.
    long_image = h.write("stop.img", make_image([b"x" * 100, os.urandom(300000), segments[1]]))
    h.line.start_emulator(pace=True)
    out_path = os.path.join(h.work, "stop.out")
    with open(out_path, "w") as out:
        child = subprocess.Popen(["wine", h.tool, "flash", "--child", "--port", str(PORT), long_image],
                                 stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    stopped = False
    while not stopped and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
        with open(out_path) as f:
            stopped = any(e["event"] == "progress" and e["entry"] == 1 for e in json_events(f.read()))
    child.stdin.close()
    try:
        code = child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        code = None
    with open(out_path) as f:
        events = json_events(f.read())
    result = events[-1] if events else {}
    h.check("stopped: exit 130, entry 2 programmed and said so",
            stopped and code == 130 and result.get("result") == "interrupted" and result.get("segments_programmed") == 1
            and "1 of 3 segments was programmed (entry 2 to 0x08000000)" in result.get("message", ""),
            "exit %s: %s" % (code, events[-1:]))
    run = h.wine(h.tool, "flash", "--quiet", "--port", str(PORT), image, timeout=120)
    memory, _ = h.stop_emulator()
    h.check("right after the stop the next flash on the port works",
            run.returncode == 0 and all(memory.get(t) == segments[e] for e, t in TARGETS.items()),
            run.stdout + run.stderr)


def process_state(pid):
    """'R', 'S', ... for a process, 'Z' for a zombie, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def parent_killed_cases(h):
    """Several ports: killed outright, the tool takes its children with it."""
    print("the tool: several ports, the parent killed")
    image = h.write("long.img", make_image([b"", b"", os.urandom(600000)]))  # about a minute at line speed
    for line in h.lines:
        line.start_emulator(pace=True)
    out_path = os.path.join(h.work, "killed.out")
    with open(out_path, "w") as out:
        parent = subprocess.Popen(["wine", h.tool, "flash", "--json", "--port", str(PORT), "--port", str(SECOND_PORT),
                                   image], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
    started = 0
    deadline = time.monotonic() + 60
    while started < len(h.lines) and parent.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
        with open(out_path) as f:
            started = sum('"event":"start"' in line for line in f)
    # Wine runs each Windows process as a Unix one, named by its command line.
    marker = os.path.basename(h.work)
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().decode(errors="replace")
        except (OSError, ValueError):
            continue
        if entry.isdigit() and "--child" in command and marker in command and process_state(int(entry)) != "Z":
            children.append(int(entry))
    parent.kill()  # the Unix process that runs comflash.exe: nothing of it runs on
    parent.wait()
    deadline = time.monotonic() + 10
    while any(process_state(c) not in (None, "Z") for c in children) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [c for c in children if process_state(c) not in (None, "Z")]
    for c in left:
        try:
            os.kill(c, 9)
        except ProcessLookupError:
            pass
    for line in h.lines:
        line.stop_emulator()
    h.check("both ports started", started == len(h.lines) and len(children) == len(h.lines),
            "%d start events, child processes %s" % (started, children))
    h.check("the children end with their killed parent", not left, "still running 10 s later: %s" % left)


def report_records(path):
    """The records of ended downloads (each start has a record of its own, result "started")."""
    with open(path) as f:
        every = [json.loads(line) for line in f if line.strip()]
    return [r for r in every if r["result"] != "started"]


def sha256_of(path):
    """The image's digest by the openssl command, the oracle of the tool's CNG one."""
    return subprocess.run(["openssl", "dgst", "-sha256", "-r", path], capture_output=True, text=True,
                          check=True).stdout.split()[0]


def station_cases(h, segments):
    """flash --report and a station (--watch=enter) through comflash.exe. Wine
    keeps COMn in its device namespace while the mapped path is gone, so a
    device pulled out cannot be seen there: the station runs with Enter."""
    print("the tool: reports and a station")
    image = h.write("report.img", make_image(segments))
    jsonl, csv_path = os.path.join(h.work, "report.jsonl"), os.path.join(h.work, "report.csv")
    h.start_emulator()
    run = h.wine(h.tool, "flash", "--quiet", "--port", str(PORT), "--report", jsonl, image, timeout=120)
    h.stop_emulator()
    h.start_emulator(faults=("wrong-code@any,always",))
    failed = h.wine(h.tool, "flash", "--quiet", "--port", str(PORT), "--report", jsonl, image, timeout=120)
    again = h.wine(h.tool, "flash", "--quiet", "--port", str(PORT), "--report", csv_path, "--report-format", "csv",
                   image, timeout=120)
    h.stop_emulator()
    records = report_records(jsonl)
    h.check("flash --report exits 0, then 13 twice", (run.returncode, failed.returncode, again.returncode) == (0, 13, 13),
            run.stdout + run.stderr + failed.stdout + failed.stderr)
    facts = (os.path.getsize(image), sha256_of(image), "0x5566778811223344", "none", r"\\.\COM%d" % PORT, str(PORT))
    h.check("report: the image's size and SHA-256 (CNG against openssl), info, cipher, port and device",
            len(records) == 2 and all((r["image_bytes"], r["image_sha256"], r["info"], r["cipher"], r["device"],
                                       r["port"]) == facts for r in records), str(records))
    h.check("report: the results, their failure and figures",
            len(records) == 2 and
            [(r["result"], r["exit_code"], r["failure"], r["segments_programmed"], r["failed_attempts"])
             for r in records] == [("RESULT_OK", 0, None, 3, 0), ("RESULT_DOWNLOAD_FAILED", 13, "refused", 0, 10)] and
            all(r["station"] and r["usb_serial"] is None and r["device_number"] is None and r["time"].endswith("Z")
                for r in records), str(records))
    with open(jsonl) as f:
        every = [json.loads(line) for line in f if line.strip()]
    ids = [r["download_id"] for r in every]
    h.check("report: each download's start and end share a download_id (a UUID v4 from rand_s) that no other has",
            len(every) == 4 and ids[0] == ids[1] and ids[2] == ids[3] and ids[0] != ids[2] and
            all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i or "")
                for i in ids), str(ids))
    with open(csv_path) as f:
        rows = [row for row in f.read().splitlines() if ",started,," not in row]
    h.check("report: CSV with its header on the new file", len(rows) == 2 and rows[0].startswith("time,station,") and
            ",RESULT_DOWNLOAD_FAILED,13,refused,0,10," in rows[1], str(rows))
    bad = h.wine(h.tool, "flash", "--port", str(PORT), "--report", h.work, image, timeout=60)
    h.check("a report that cannot be opened: exit 3", bad.returncode == 3, bad.stdout + bad.stderr)

    def station(name, image, pace, extra=()):
        out_path = os.path.join(h.work, name + ".out")
        h.line.start_emulator(pace=pace)
        with open(out_path, "w") as out, open(os.path.join(h.work, name + ".err"), "w") as err:
            process = subprocess.Popen(["wine", h.tool, "flash", "--watch=enter", "--json", "--port", str(PORT),
                                        "--report", os.path.join(h.work, name + ".jsonl"), image] + list(extra),
                                       stdin=subprocess.PIPE, stdout=out, stderr=err)

        def wait_for(text, count=1):
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and process.poll() is None:
                with open(out_path) as f:
                    if f.read().count(text) >= count:
                        return True
                time.sleep(0.1)
            return False

        def interrupt():
            process.send_signal(signal.SIGINT)
            try:
                code = process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                code = None
            h.stop_emulator()
            with open(out_path) as f:
                events = [json.loads(line) for line in f if line.startswith("{")]
            return code, events, report_records(os.path.join(h.work, name + ".jsonl"))
        return process, wait_for, interrupt

    def enter():
        process.stdin.write(b"\n")
        process.stdin.flush()

    process, wait_for, interrupt = station("enter", image, False, ("--dashboard", "0"))
    waits = [wait_for('"state":"waiting-enter"')]  # the first device too waits for Enter
    enter()
    waits.append(wait_for('"state":"waiting-enter"', 2))
    # The dashboard of comflash.exe: its /status after the first device, and a foreign Host refused.
    with open(os.path.join(h.work, "enter.err")) as f:
        address = re.search(r"dashboard is at http://127\.0\.0\.1:([0-9]+)/", f.read())
    status, refused = None, None
    if address:
        connection = http.client.HTTPConnection("127.0.0.1", int(address.group(1)), timeout=30)
        connection.request("GET", "/status")
        status = json.loads(connection.getresponse().read())
        connection.close()
        connection = http.client.HTTPConnection("127.0.0.1", int(address.group(1)), timeout=30)
        connection.request("GET", "/status", headers={"Host": "elsewhere.example"})
        refused = connection.getresponse().status
        connection.close()
    h.check("station: comflash.exe's dashboard shows the first device OK and refuses another Host",
            status is not None and [(p["port"], p["state"], p["device"], p["ok"]) for p in status["ports"]] ==
            [("COM%d" % PORT, "ok", 1, 1)] and refused == 421, "%s %s" % (status, refused))
    enter()
    waits.append(wait_for('"state":"waiting-enter"', 3))
    code, events, records = interrupt()
    h.check("station: Enter, a device, Enter, the next; Ctrl-C exits 0 with the totals",
            all(waits) and code == 0 and events[-1].get("event") == "totals" and
            events[-1].get("ports") == [{"port": "COM%d" % PORT, "ok": 2, "failed": 0}] and
            [r["result"] for r in records] == ["RESULT_OK", "RESULT_OK"], "exit %s: %s %s" % (code, events, records))

    long_image = h.write("station-long.img", make_image([b"", b"", os.urandom(300000)]))
    process, wait_for, interrupt = station("stopped", long_image, True)
    wait_for('"state":"waiting-enter"')
    enter()
    flashing = wait_for('"event":"progress"')
    code, events, records = interrupt()
    h.check("station: Ctrl-C during a download exits 20, the device recorded as cancelled",
            flashing and code == 20 and events[-1].get("ports") == [{"port": "COM%d" % PORT, "ok": 0, "failed": 1}] and
            [(r["exit_code"], r["failure"]) for r in records] == [(130, "cancelled")],
            "exit %s: %s %s" % (code, events[-3:], records))


def field(output, name):
    for line in output.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == name:
            return int(parts[1], 0)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    args = parser.parse_args()
    h = Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build), ports=(PORT, SECOND_PORT))
    # Entry 2 goes first: three blocks of 1488, 1488 and 24 bytes.
    segments = [bytes((i * 31 + 3) & 0xFF for i in range(100)),
                bytes((i * 13 + 5) & 0xFF for i in range(1489)),
                bytes((i * 7 + 1) & 0xFF for i in range(3000))]
    key = bytes(range(0x10, 0x20))
    plain = h.write("plain.bin", make_image(segments))
    encrypted = h.write("encrypted.bin", make_image(segments, key=key))
    bad = bytearray(make_image(segments))
    bad[100] ^= 1
    bad = h.write("bad.bin", bytes(bad))

    def cases():
        h.map_ports()

        for name, path in (("plain", plain), ("encrypted", encrypted)):
            print("download, %s image" % name)
            h.start_emulator()
            started = time.monotonic()
            run = h.host_run("download", PORT, path)
            elapsed = time.monotonic() - started
            memory, log = h.stop_emulator()
            h.check("host program", run.returncode == 0, run.stdout + run.stderr)
            for entry, target in TARGETS.items():
                h.check("memory at 0x%08X equals segment %d" % (target, entry), memory.get(target) == segments[entry])
            programs = [r for r in log if r.get("command", 0) & 0x7F == 2]
            h.check("program order, flags and trailing address",
                    [(r["target_address"], r["command"], r["trailing_address"]) for r in programs] ==
                    [(0x08000000, 0x82, 0x08000000), (0x06000000, 0x82, 0x08000000), (0x03000000, 0x02, 0x08000000)],
                    str(programs))
            h.check("sequence numbers run 0, 1, 2, ...", [r["sequence"] for r in log] == list(range(len(log))))
            print("  download took %.2f s; library estimate %s s" % (elapsed, field(run.stdout, "estimate")))

        print("busy: a second download while one runs")
        h.start_emulator()
        run = h.host_run("busy", PORT, plain)
        h.stop_emulator()
        h.check("host program", run.returncode == 0, run.stdout + run.stderr)

        print("two copies of the DLL in one process share the busy event")
        copy = os.path.join(h.work, "comflash_copy.dll")
        shutil.copyfile(os.path.join(h.bin, "comflash.dll"), copy)
        h.start_emulator()
        run = h.host_run("two-copies", PORT, plain, copy)
        h.stop_emulator()
        h.check("host program", run.returncode == 0, run.stdout + run.stderr)

        print("FreeLibrary right after start_download")
        h.start_emulator()
        run = h.host_run("unload", PORT, plain)
        memory, _ = h.stop_emulator()
        h.check("host program", run.returncode == 0, run.stdout + run.stderr)
        h.check("the download still completed", memory.get(TARGETS[0]) == segments[0])

        print("refusals")
        h.start_emulator()
        for label, port, path, code in (("port that does not exist", MISSING_PORT, plain, RESULT_PORT_OPEN_FAILED),
                                         ("invalid image", PORT, bad, RESULT_INVALID_IMAGE)):
            run = h.host_run("refuse", port, path, "%X" % code)
            h.check(label, run.returncode == 0, run.stdout + run.stderr)
        _, log = h.stop_emulator()
        h.check("no traffic for refused calls", log == [], str(log[:3]))

        print("a silent device")
        h.start_emulator(["no-reply@any,always"])
        started = time.monotonic()
        run = h.host_run("download", PORT, plain)
        elapsed = time.monotonic() - started
        _, log = h.stop_emulator()
        h.check("RESULT_DOWNLOAD_FAILED", field(run.stdout, "result") == RESULT_DOWNLOAD_FAILED, run.stdout)
        h.check("ten attempts at the first block, nothing after", len(log) == 10 and
                all(r["command"] == 1 and r["staging_address"] == 0x04000000 for r in log), str(len(log)))
        print("  the silent device failed after %.2f s" % elapsed)

        # Each kept a download going for about an hour while the drops of stale
        # input and of an oversized reply had no bound in time.
        for label, faults in (("a header announcing 65535 bytes, then a byte every 90 ms",
                               ["endless-reply=90@request=0"]),
                              ("a whole reply trickled a byte every 100 ms",
                               ["long=65535@request=0", "trickle=100@request=0"])):
            print("a device that never finishes its reply: %s" % label)
            h.start_emulator(faults)
            run = h.host_run("download", PORT, plain, timeout=120)
            _, log = h.stop_emulator()
            elapsed = field(run.stdout, "elapsed_ms")
            h.check("RESULT_DOWNLOAD_FAILED", field(run.stdout, "result") == RESULT_DOWNLOAD_FAILED, run.stdout)
            h.check("within ten attempts of about 2 s", elapsed is not None and elapsed <= 20000, str(elapsed))
            h.check("the reply was the device's, under the fault", log[:1] and log[0]["faults"] != "", str(log[:1]))
            print("  failed after %s ms" % elapsed)
            for after_ms in (100, 700):
                h.start_emulator(faults)
                run = h.host_run("cancel-at", PORT, plain, after_ms, timeout=120)
                h.stop_emulator()
                h.check("a cancel %d ms after the start ends it within a second" % after_ms, run.returncode == 0,
                        run.stdout + run.stderr)
                print("  cancel to completion: %s ms" % field(run.stdout, "cancel_to_completion_ms"))

        print("a segment retried after a lost reply")
        h.start_emulator(["no-reply@request=1"])
        run = h.host_run("download", PORT, plain)
        memory, log = h.stop_emulator()
        h.check("host program", run.returncode == 0, run.stdout + run.stderr)
        h.check("the segment started again from its first block with the failed block's number",
                [(r["sequence"], r["staging_address"]) for r in log[:4]] ==
                [(0, 0x04000000), (1, 0x040005D0), (1, 0x04000000), (2, 0x040005D0)],
                str([(r["sequence"], hex(r["staging_address"])) for r in log[:4]]))
        h.check("memory equals the image", all(memory.get(t) == segments[e] for e, t in TARGETS.items()))

        print("cancel in the pause after a segment, then the status of a whole download")
        h.start_emulator()
        run = h.host_run("cancel", PORT, plain)
        memory, log = h.stop_emulator()
        h.check("host program", run.returncode == 0, run.stdout + run.stderr)
        # Entry 2's three blocks and program command, then nothing until the
        # next download starts again at number 0.
        h.check("nothing sent after the cancel", [r["sequence"] for r in log[:5]] == [0, 1, 2, 3, 0] and
                log[3]["command"] == 0x82, str([(r["sequence"], r["command"]) for r in log[:6]]))
        h.check("memory equals the image", all(memory.get(t) == segments[e] for e, t in TARGETS.items()))
        print("  cancel to completion: %s ms" % field(run.stdout, "cancel_to_completion_ms"))

        print("a write leaves no firmware bytes on the stack")
        h.start_emulator()
        run = h.wine(os.path.join(h.bin, "comflash_write_residue.exe"), str(PORT))
        h.stop_emulator()
        h.check("the serial write's copy buffer is wiped", run.returncode == 0, run.stdout + run.stderr)

        tool_cases(h, segments, key)
        tool_progress_cases(h, segments)
        parent_killed_cases(h)
        station_cases(h, segments)

    return h.run("wine e2e", cases)


if __name__ == "__main__":
    sys.exit(main())
