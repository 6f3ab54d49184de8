#!/usr/bin/env python3
"""A station's pace, as ratios against baselines measured in the same run:

  1. time per device on each of 8 ports, 5 paced devices each in turn, against
     the line minimum of one download plus the pause between two devices, and
     where the rest goes: plugged in -> flashing, flashing -> the download's
     start, its result -> pulled out
  2. the download itself (its record's seconds) against the line minimum
  3. the station's CPU time while it waits for devices, against the wall time
     of that wait

Usage: bench/station/run_station_bench.py [--build-dir DIR] [--no-build]
                                          [--ports N] [--devices N] [--pause-ms MS]
                                          [--dashboard]

With --dashboard the station serves its dashboard and a page is open on it
the whole time: a client that follows /events and asks /status after each
event, at most every 250 ms, as the page's script does.

The devices are `comflash emulate --plug PATH --cycle N --pace`: each is
plugged in at a link, pulled out once the host has closed the port after its
download, and the next is plugged in after the pause. Without --no-build it
builds the tool in DIR (default build/bench, configured with the bench preset
when it does not exist yet). It prints figures only; nothing here passes or
fails a build.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench", "line"))
import run_line_bench as line  # noqa: E402  the line's byte counts and byte time

SEGMENTS = (2000, 6000, 8192)  # entry 0, 1, 2: 16 KiB in all, 11 data blocks
WAIT_WINDOW_S = 10


def fail(message):
    sys.exit("run_station_bench: " + message)


def cpu_seconds(pid):
    """User plus system time of one process (not its children), from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def follow_dashboard(stderr_path, page):
    """A page on the dashboard: /events, and /status after an event at most every 250 ms."""
    import http.client
    import re
    url = None
    while url is None:
        with open(stderr_path) as f:
            url = re.search(r"dashboard is at http://([0-9.]+):([0-9]+)/", f.read())
        time.sleep(0.05)
    host, port = url.group(1), int(url.group(2))
    stream = http.client.HTTPConnection(host, port)
    stream.request("GET", "/events")
    status = http.client.HTTPConnection(host, port)
    last = 0
    for line in stream.getresponse():
        if not line.startswith(b"data: "):
            continue
        page["events"] += 1
        if time.monotonic() - last >= 0.25:
            last = time.monotonic()
            status.request("GET", "/status")
            status.getresponse().read()
            page["status"] += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--ports", type=int, default=8)
    parser.add_argument("--devices", type=int, default=5)
    parser.add_argument("--pause-ms", type=int, default=500)
    parser.add_argument("--dashboard", action="store_true", help="with the dashboard open on the station")
    args = parser.parse_args()
    if not args.no_build:
        line.build(args.build_dir, ["comflash_cli"], fail)
    tool = os.path.join(args.build_dir, "bin", "comflash")

    work = tempfile.mkdtemp(prefix="comflash-station-bench.")
    paths = []
    for entry, length in enumerate(SEGMENTS):
        paths.append(os.path.join(work, "seg%d" % entry))
        with open(paths[-1], "wb") as f:
            f.write(os.urandom(length))
    image = os.path.join(work, "image.bin")
    subprocess.run([tool, "pack", "-o", image, "--seg0", paths[0], "--seg1", paths[1], "--seg2", paths[2]],
                   check=True, stdout=subprocess.DEVNULL)
    minimum_s = (line.model_line_bytes(SEGMENTS) * line.BYTE_US + line.PAUSES_US) / 1e6
    pause_s = args.pause_ms / 1000

    ports = [os.path.join(work, "port-%d" % i) for i in range(args.ports)]
    emulators = [subprocess.Popen([tool, "emulate", "--pace", "--plug", port, "--cycle", str(args.devices),
                                   "--plug-pause", str(args.pause_ms)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
                 for port in ports]
    plugs = {port: [] for port in ports}  # (monotonic time read, "PLUGGED" or "UNPLUGGED")

    def read_emulator(port, emulator):
        for text in emulator.stdout:
            word = text.split(" ", 1)[0]
            if word in ("PLUGGED", "UNPLUGGED"):
                plugs[port].append((time.monotonic(), word))

    for port, emulator in zip(ports, emulators):
        threading.Thread(target=read_emulator, args=(port, emulator), daemon=True).start()
    report = os.path.join(work, "report.jsonl")
    command = [tool, "flash", "--watch", "--json", "--report", report]
    for port in ports:
        command += ["--port", port]
    if args.dashboard:
        command += ["--dashboard", "0"]
    errors = open(os.path.join(work, "station.err"), "w+")
    station = subprocess.Popen(command + [image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=errors, text=True)
    events = []  # (monotonic time read, event)
    page = {"events": 0, "status": 0}
    if args.dashboard:
        threading.Thread(target=follow_dashboard, args=(errors.name, page), daemon=True).start()

    def read():
        for text in station.stdout:
            events.append((time.monotonic(), json.loads(text)))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    print("station: %d ports x %d devices, %d bytes each (line minimum %.3f s), %d ms between devices" %
          (args.ports, args.devices, sum(SEGMENTS), minimum_s, args.pause_ms), flush=True)
    for emulator in emulators:
        emulator.wait(timeout=args.devices * (minimum_s + pause_s) * 4 + 60)
    # Every device is done and pulled out: the station only waits now.
    time.sleep(1)
    cpu_before, wall_before = cpu_seconds(station.pid), time.monotonic()
    time.sleep(WAIT_WINDOW_S)
    cpu_wait, wall_wait = cpu_seconds(station.pid) - cpu_before, time.monotonic() - wall_before
    station.send_signal(signal.SIGINT)
    code = station.wait(timeout=30)
    reader.join(timeout=5)

    # The ends of the downloads; each start has a record of its own too.
    records = [r for r in (json.loads(text) for text in open(report)) if r["result"] != "started"]
    ok = code == 0 and len(records) == args.ports * args.devices and all(r["result"] == "RESULT_OK" for r in records)
    per_device = []
    for port in ports:
        starts = [t for t, e in events if e.get("event") == "station" and e.get("port") == port and
                  e.get("state") == "flashing"]
        if len(starts) >= 2:
            per_device.append((starts[-1] - starts[0]) / (len(starts) - 1))
    # Where the time between two devices goes: from a device's plugging in
    # to the station's flashing it, and from its download's result (as the
    # station passes it on) to the emulator's pulling it out.
    # The first device is left out: it was plugged in before the station started.
    reaction, launch, release = [], [], []
    for port in ports:
        starts = [t for t, e in events if e.get("event") == "station" and e.get("port") == port and
                  e.get("state") == "flashing"]
        began = [t for t, e in events if e.get("event") == "start" and e.get("port") == port]
        results = [t for t, e in events if e.get("event") == "result" and e.get("port") == port]
        plugged = [t for t, word in plugs[port] if word == "PLUGGED"]
        unplugged = [t for t, word in plugs[port] if word == "UNPLUGGED"]
        reaction += [b - a for a, b in list(zip(plugged, starts))[1:]]
        launch += [b - a for a, b in list(zip(starts, began))[1:]]
        release += [b - a for a, b in zip(results, unplugged)]
    seconds = [r["seconds"] for r in records]
    baseline = minimum_s + pause_s
    rows = [
        ("1. time per device / line minimum + pause", "%.3f s" % statistics.mean(per_device) if per_device else "-",
         "%.3f s" % baseline, "%.4f" % (statistics.mean(per_device) / baseline) if per_device else "-",
         "worst port %.4f" % (max(per_device) / baseline) if per_device else "-"),
        ("   plugged in -> station flashes it", "%.1f ms" % (statistics.mean(reaction) * 1000) if reaction else "-",
         "", "", "mean; worst %.1f ms" % (max(reaction) * 1000) if reaction else "-"),
        ("   station flashes it -> its download has the port", "%.1f ms" % (statistics.mean(launch) * 1000)
         if launch else "-", "", "", "mean; worst %.1f ms" % (max(launch) * 1000) if launch else "-"),
        ("   result -> pulled out (child ends, emulator looks)",
         "%.1f ms" % (statistics.mean(release) * 1000) if release else "-", "", "",
         "mean; worst %.1f ms" % (max(release) * 1000) if release else "-"),
        ("2. download (record seconds) / line minimum", "%.3f s" % statistics.mean(seconds), "%.3f s" % minimum_s,
         "%.4f" % (statistics.mean(seconds) / minimum_s), "worst %.4f" % (max(seconds) / minimum_s)),
        ("3. station CPU while waiting / wall", "%.1f ms" % (cpu_wait * 1000), "%.3f s" % wall_wait,
         "%.3f %%" % (100 * cpu_wait / wall_wait),
         "%d ports watched; /proc counts in %.0f ms ticks" % (args.ports, 1000 / os.sysconf("SC_CLK_TCK"))),
    ]
    headers = ("figure", "measured", "baseline", "ratio", "note")
    widths = [max(len(str(row[i])) for row in rows + [headers]) for i in range(len(headers))]
    for row in [headers] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)))
    print("%d records, all RESULT_OK: %s; station exit code %d" % (len(records), ok, code))
    if args.dashboard:
        print("dashboard open: %d events streamed, %d /status requests" % (page["events"], page["status"]))
    print("per-device overhead beyond line minimum + pause: %.0f ms" %
          ((statistics.mean(per_device) - baseline) * 1000 if per_device else float("nan")))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
