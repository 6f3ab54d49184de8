#!/usr/bin/env python3
"""comflash.exe under Wine where a station and its records meet trouble: a port
label shorter than the station's own notes, a report whose disk fills in the
middle of a record, a report that is the image, a name that a spreadsheet
would run, and the record of each download's start.

COM7 is mapped through Wine's registry to a link of ours, pointed at the
native emulator's pseudo-terminal (see wine_e2e.py). The Wine prefix comes
from the environment (scripts/wine-env.sh). The last line reads
"wine station faults: N passed, N failed".
"""
import argparse
import csv
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from wine_e2e import PORT, Harness, make_image

SEGMENTS = [bytes((i * 31 + 3) & 0xFF for i in range(100)), bytes((i * 13 + 5) & 0xFF for i in range(1489)),
            bytes((i * 7 + 1) & 0xFF for i in range(3000))]


def every_record(path):
    """Every line of a JSON lines report; one that does not parse as itself."""
    def parsed(line):
        try:
            return json.loads(line)
        except ValueError:
            return {"result": "unreadable: " + line}
    with open(path) as f:
        return [parsed(line) for line in f if line.strip()]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def full_disk_at(limit):
    """A preexec_fn: no file of the process grows past `limit` bytes, as on a
    full disk (writes fail, no signal)."""

    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return apply


def tool(h, *args, preexec_fn=None, timeout=120):
    """comflash.exe in the work folder, its output through pipes (files would
    fall under a file size limit too)."""
    return subprocess.run(["wine", h.tool, *args], cwd=h.work, stdin=subprocess.DEVNULL, capture_output=True,
                          preexec_fn=preexec_fn, timeout=timeout)


def short_label(h, image):
    """COM7 is shorter than "station": the plain lines (stderr is a file) pad
    it and the station's own note on the closed standard input (no Enter can
    start the first device, so none is flashed), and Ctrl-C ends the station
    with exit code 0."""
    report = os.path.join(h.work, "short.jsonl")
    err = os.path.join(h.work, "short.err")
    with open(err, "wb") as stderr:
        p = subprocess.Popen(["wine", h.tool, "flash", "--watch=enter", "--port", str(PORT), image, "--report",
                              report], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and p.poll() is None and b"standard input is closed" not in open(err, "rb").read():
        time.sleep(0.2)
    time.sleep(0.5)
    running = p.poll() is None
    p.send_signal(signal.SIGINT)
    try:
        code = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        code = None
    said = open(err, "rb").read()
    records = every_record(report) if os.path.exists(report) else []
    h.check("station at COM7 with standard input closed: the note shown, no device flashed, Ctrl-C exits 0",
            running and code == 0 and records == [] and b"station  standard input is closed" in said and
            b"COM7  press Enter" in said, "exit %s, records %s, stderr %r" % (code, records, said))


def whole_or_nothing(h, image):
    """A record the disk has no room for leaves nothing in the report, in both
    formats; with room again the next records are whole."""
    for form in ("jsonl", "csv"):
        report = os.path.join(h.work, "full." + form)
        first = tool(h, "flash", "--quiet", "--port", str(PORT), image, "--report", report, "--report-format", form)
        before = open(report, "rb").read()
        cut = tool(h, "flash", "--quiet", "--port", str(PORT), image, "--report", report, "--report-format", form,
                   preexec_fn=full_disk_at(len(before) + 40))
        after = open(report, "rb").read()
        again = tool(h, "flash", "--quiet", "--port", str(PORT), image, "--report", report, "--report-format", form)
        if form == "jsonl":
            results = [r["result"] for r in every_record(report)]
        else:
            results = [row[11] for row in list(csv.reader(open(report, newline="")))[1:]]
        h.check("%s: a record cut by a full disk is taken out again (exit 3), the next ones whole" % form,
                (first.returncode, cut.returncode, again.returncode) == (0, 3, 0) and after == before and
                results == ["started", "RESULT_OK"] * 2,
                "exits %s, grew by %r, results %s, %r" % ((first.returncode, cut.returncode, again.returncode),
                                                         after[len(before):], results, cut.stderr))


def report_is_the_image(h, image):
    digest = sha256(image)
    run = tool(h, "flash", "--quiet", "--port", str(PORT), image, "--report", image)
    h.check("the image refused as its own report (exit 3), unchanged",
            run.returncode == 3 and sha256(image) == digest and b"is the image being flashed" in run.stderr,
            "exit %d, %r" % (run.returncode, run.stderr))


def formulas_and_start(h, image):
    """An image named as a formula is recorded by its absolute path, which
    starts with a drive letter: in CSV and JSON alike, with no apostrophe (the
    apostrophe itself is tested natively, with a port named as a formula);
    each download's start has its record before its end."""
    name = "@SUM(1).img"
    shutil.copy(image, os.path.join(h.work, name))
    runs = [tool(h, "flash", "--quiet", "--port", str(PORT), name, "--report", "formula." + form, "--report-format",
                 form) for form in ("csv", "jsonl")]
    rows = list(csv.DictReader(open(os.path.join(h.work, "formula.csv"), newline="")))
    records = every_record(os.path.join(h.work, "formula.jsonl"))
    absolute = [r.get("image", "") for r in records]
    h.check("CSV and JSON: the image by its absolute path, the same in both, no apostrophe before a drive letter",
            [r.returncode for r in runs] == [0, 0] and len(absolute) == 2 and
            all(a[1:3] == ":\\" and a.endswith("\\" + name) for a in absolute) and
            [row["image"] for row in rows] == absolute, "%s %s" % (rows, records))
    started = records[0] if records else {}
    h.check("the start's record: result started, no exit code, the port and the image's digest",
            [r["result"] for r in records] == ["started", "RESULT_OK"] and started.get("exit_code", 0) is None and
            started.get("port") == str(PORT) and started.get("image_sha256") == sha256(image) and
            started.get("time", "").endswith("Z"), str(records))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    args = parser.parse_args()
    h = Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build))
    def cases():
        h.map_ports()
        image = h.write("fw.img", make_image(SEGMENTS))
        h.start_emulator()
        short_label(h, image)
        whole_or_nothing(h, image)
        report_is_the_image(h, image)
        formulas_and_start(h, image)
        h.stop_emulator()

    return h.run("wine station faults", cases)


if __name__ == "__main__":
    sys.exit(main())
