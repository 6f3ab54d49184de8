#!/usr/bin/env python3
"""Line performance of a download, as ratios against baselines measured in the
same run, printed as one table:

  1. paced download time / the line's minimum for the traffic the emulator logged
  2. CPU time of the downloading process / wall time of the download
  3. start_download's time to return on a 16 MiB image, and validate_image's
     throughput / a plain little-endian word sum over the same buffer
  4. the tool's expected duration (and the library's estimate) / actual time
  5. eight ports (--ports N) flashed at once through the tool / one port alone
  6. the paced download with a second thread polling get_download_status
     every 10 ms / the same download without it

Usage: bench/line/run_line_bench.py [--build-dir DIR] [--no-build] [--quick] [--ports N] [--ports-only]

Without --no-build it builds comflash_line_bench, the tool and the emulator in
DIR (default build/bench, configured with the bench preset when it does not
exist yet). --quick leaves out the 1 MiB downloads (about 5 minutes less);
--ports-only measures figure 5 alone (and the one-port run of figure 4 it
compares with), e.g. --ports 64 --ports-only.
It prints figures only; nothing here passes or fails a build.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The line: 115200 baud, 8N1 (10 bits a byte).
BYTE_US = 10 * 1e6 / 115200
FRAME_HEADER = 8
ACK_REPLY = 10
MAX_BLOCK = 1488
DATA_REQUEST_OVERHEAD = 20
PROGRAM_REQUEST = 30
PAUSES_US = 3 * 1000 * 1000  # one second after each programmed segment

SMALL_IMAGE = 64 * 1024
LARGE_IMAGE = 1024 * 1024
START_COST_IMAGE = 16 * 1024 * 1024
START_COST_TRIALS = 5
PORTS_AT_ONCE = 8


def fail(message):
    sys.exit("run_line_bench: " + message)


LINE_BENCH_TARGETS = ["comflash_line_bench", "comflash_cli", "comflash-emulator"]


def build(build_dir, targets=LINE_BENCH_TARGETS, fail=fail):
    """Builds `targets` in build_dir; build/bench is configured from its preset when it is new."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        if os.path.abspath(build_dir) != os.path.join(REPO, "build", "bench"):
            fail(build_dir + " is not a configured build directory (configure it with -DCOMFLASH_BUILD_BENCH=ON)")
        subprocess.run(["cmake", "--preset", "bench"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    result = subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 4), "--target"] + targets,
                            stdout=subprocess.DEVNULL)
    if result.returncode != 0:
        fail("the build failed (is COMFLASH_BUILD_BENCH on in " + build_dir + "?)")


def json_lines(text):
    objects = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            objects.append(json.loads(line))
    return objects


def helper(programs, *arguments):
    result = subprocess.run([programs["bench"]] + [str(a) for a in arguments], capture_output=True, text=True)
    if result.returncode != 0 and not result.stdout.strip():
        fail("comflash_line_bench " + " ".join(map(str, arguments)) + " failed: " + result.stderr.strip())
    return json_lines(result.stdout)[-1]


class Emulator:
    """A paced emulator on its own pseudo-terminal, logging every request."""

    def __init__(self, programs, work_dir, name):
        self.log_path = os.path.join(work_dir, name + ".log.jsonl")
        self.process = subprocess.Popen([programs["emulator"], "--pace", "--log", self.log_path, "--ignore-stdin"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().split()
        if len(first) != 2 or first[0] != "PTY":
            self.process.kill()
            fail("the emulator did not report its pseudo-terminal")
        self.path = first[1]

    def stop(self):
        """Stops it and returns its request log."""
        self.process.terminate()
        self.process.wait(timeout=30)
        with open(self.log_path) as log:
            return [json.loads(line) for line in log if line.strip()]


def model_line_bytes(segment_lengths):
    """Every frame of a download without retries, as cli/duration_model counts them."""
    total = 0
    for length in segment_lengths:
        blocks = (length + MAX_BLOCK - 1) // MAX_BLOCK
        total += length + blocks * (DATA_REQUEST_OVERHEAD + ACK_REPLY) + PROGRAM_REQUEST + ACK_REPLY
    return total


def logged_line_bytes(log):
    """The bytes of the traffic the emulator saw: each request, each reply sent."""
    return sum(FRAME_HEADER + r["payload_length"] + (ACK_REPLY if r["replied"] else 0) for r in log)


def library_download(programs, work_dir, image, poll_status=False):
    tag = "library-%s%d" % ("polled-" if poll_status else "", image["length"])
    emulator = Emulator(programs, work_dir, tag)
    run = helper(programs, "download-polled" if poll_status else "download", emulator.path, image["path"])
    log = emulator.stop()
    line_bytes = logged_line_bytes(log)
    minimum_us = line_bytes * BYTE_US + PAUSES_US
    return {
        "run": run,
        "ok": run["result"] == 0 and run["status_faults"] == 0 and
              all(r["verdict"] == 5 and r["reply_code"] == 5 for r in log),
        "requests": len(log),
        "line_bytes": line_bytes,
        "model_bytes": model_line_bytes(image["segments"]),
        "minimum_us": minimum_us,
        "excess_per_request_us": (run["wall_us"] - minimum_us) / max(len(log), 1),
    }


def tool_flash(programs, work_dir, image, ports, tag):
    emulators = [Emulator(programs, work_dir, "tool-%s-%d" % (tag, i)) for i in range(ports)]
    command = [programs["tool"], "flash", "--json"]
    for emulator in emulators:
        command += ["--port", emulator.path]
    command.append(image["path"])
    began = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    wall_ms = (time.monotonic() - began) * 1000
    for emulator in emulators:
        emulator.stop()
    events = json_lines(result.stdout)
    starts = [e for e in events if e.get("event") == "start"]
    results = [e for e in events if e.get("event") == "result"]
    ok = result.returncode == 0 and len(results) == ports and all(e["result"] == "RESULT_OK" for e in results)
    if not ok:
        sys.stderr.write("run_line_bench: comflash flash (%d port(s)) exit code %d\n%s" %
                         (ports, result.returncode, result.stderr))
    return {"ok": ok, "wall_ms": wall_ms, "starts": starts, "results": results}


def verdict(ok, met):
    if not ok:
        return "n/a (run failed)"
    return "met" if met else "MISSED"


def print_table(rows):
    headers = ("figure", "measured", "baseline", "ratio", "goal", "goal met")
    widths = [max(len(str(row[i])) for row in rows + [headers]) for i in range(len(headers))]
    line = "  ".join("%-" + str(w) + "s" for w in widths)
    print(line % headers)
    print(line % tuple("-" * w for w in widths))
    for row in rows:
        print(line % tuple(row))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    parser.add_argument("--no-build", action="store_true", help="use the programs already in the build directory")
    parser.add_argument("--quick", action="store_true", help="leave out the 1 MiB downloads")
    parser.add_argument("--ports", type=int, default=PORTS_AT_ONCE, help="ports flashed at once for figure 5")
    parser.add_argument("--ports-only", action="store_true", help="figure 5 only, with its one-port baseline")
    options = parser.parse_args()
    if options.ports_only:
        options.quick = True

    build_dir = os.path.abspath(options.build_dir)
    if not options.no_build:
        build(build_dir)
    programs = {
        "bench": os.path.join(build_dir, "bin", "comflash_line_bench"),
        "tool": os.path.join(build_dir, "bin", "comflash"),
        "emulator": os.path.join(build_dir, "bin", "comflash-emulator"),
    }
    needed = ["tool", "emulator"] if options.ports_only else list(programs)
    for path in [programs[name] for name in needed]:
        if not os.access(path, os.X_OK):
            fail("no program at " + path)

    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="comflash-line-bench-") as work_dir:
        sizes = [SMALL_IMAGE] if options.quick else [SMALL_IMAGE, LARGE_IMAGE]
        images = {}
        for size in sizes:
            path = os.path.join(work_dir, "image-%d.bin" % size)
            made = helper(programs, "image", size, path)
            images[size] = {"path": path, "length": size, "segments": made["segment_lengths"]}

        def progress(text):
            print("[%5.0f s] %s" % (time.monotonic() - began, text), file=sys.stderr, flush=True)

        downloads, polled = {}, {}
        if not options.ports_only:
            progress("start_download and validate_image on a 16 MiB image")
            start_cost = helper(programs, "start-cost", START_COST_IMAGE, START_COST_TRIALS)
        for size in [] if options.ports_only else sizes:
            progress("library download of %d KiB, paced" % (size // 1024))
            downloads[size] = library_download(programs, work_dir, images[size])
            progress("library download of %d KiB, paced, status polled every 10 ms" % (size // 1024))
            polled[size] = library_download(programs, work_dir, images[size], poll_status=True)
        flashes = {}
        for size in sizes:
            progress("comflash flash of %d KiB, one port" % (size // 1024))
            flashes[size] = tool_flash(programs, work_dir, images[size], 1, "one-%d" % size)
        progress("comflash flash of %d KiB, %d ports at once" % (SMALL_IMAGE // 1024, options.ports))
        many = tool_flash(programs, work_dir, images[SMALL_IMAGE], options.ports, "many")
    total_s = time.monotonic() - began

    rows = []
    for size in downloads:
        d = downloads[size]
        rows.append(("1. paced download / line minimum, %d KiB" % (size // 1024),
                     "%.3f s" % (d["run"]["wall_us"] / 1e6), "%.3f s" % (d["minimum_us"] / 1e6),
                     "%.4f" % (d["run"]["wall_us"] / d["minimum_us"]), "<= 1.01",
                     verdict(d["ok"], d["run"]["wall_us"] / d["minimum_us"] <= 1.01)))
    for size in downloads:
        d = downloads[size]
        share = d["run"]["cpu_us"] / d["run"]["wall_us"]
        rows.append(("2. CPU / wall of the downloading process, %d KiB" % (size // 1024),
                     "%.1f ms CPU" % (d["run"]["cpu_us"] / 1e3), "%.3f s wall" % (d["run"]["wall_us"] / 1e6),
                     "%.3f %%" % (100 * share), "< 0.5 %", verdict(d["ok"], share < 0.005)))
    if downloads:
        validate_ns = start_cost["validate_ns"]
        rows.append(("3a. start_download return / validate pass, 16 MiB",
                     "%.3f ms" % (start_cost["start_download_ns"] / 1e6), "%.3f ms" % (validate_ns / 1e6),
                     "%.2f" % (start_cost["start_download_ns"] / validate_ns), "(shown only)", "-"))
        throughput = start_cost["plain_sum_ns"] / validate_ns
        mib = START_COST_IMAGE / (1 << 20)
        rows.append(("3b. validate_image / plain word sum, throughput",
                     "%.2f GB/s" % (START_COST_IMAGE / validate_ns), "%.2f GB/s" % (START_COST_IMAGE / start_cost["plain_sum_ns"]),
                     "%.3f" % throughput, ">= 0.9", verdict(True, throughput >= 0.9)))
    for size in sizes:
        f = flashes[size]
        if not f["ok"] or not f["starts"]:
            rows.append(("4. tool expected / actual, %d KiB" % (size // 1024), "-", "-", "-", "1.00..1.02",
                         verdict(False, False)))
            continue
        start, result = f["starts"][0], f["results"][0]
        actual = result["elapsed_ms"]
        expected_ratio = start["expected_ms"] / actual
        rows.append(("4. tool expected / actual, %d KiB" % (size // 1024), "%.3f s" % (start["expected_ms"] / 1e3),
                     "%.3f s" % (actual / 1e3), "%.4f" % expected_ratio, "1.00..1.02",
                     verdict(True, 1.0 <= expected_ratio <= 1.02)))
        rows.append(("   tool line model / actual, %d KiB" % (size // 1024), "%.3f s" % (start["model_ms"] / 1e3),
                     "%.3f s" % (actual / 1e3), "%.4f" % (start["model_ms"] / actual), "(shown only)", "-"))
        rows.append(("   library estimate / actual, %d KiB" % (size // 1024),
                     "%d s" % start["library_estimate_s"], "%.3f s" % (actual / 1e3),
                     "%.4f" % (start["library_estimate_s"] * 1000 / actual), "(kept as it is)", "-"))
    one = flashes[SMALL_IMAGE]
    ok = one["ok"] and many["ok"]
    ratio = many["wall_ms"] / one["wall_ms"]
    rows.append(("5. %d ports at once / one port, %d KiB" % (options.ports, SMALL_IMAGE // 1024),
                 "%.3f s" % (many["wall_ms"] / 1e3), "%.3f s" % (one["wall_ms"] / 1e3), "%.4f" % ratio, "<= 1.005",
                 verdict(ok, ratio <= 1.005)))

    for size in downloads:
        d, p = downloads[size], polled[size]
        plain_ratio = d["run"]["wall_us"] / d["minimum_us"]
        polled_ratio = p["run"]["wall_us"] / p["minimum_us"]
        rows.append(("6. paced download / line minimum, status polled, %d KiB" % (size // 1024),
                     "%.3f s" % (p["run"]["wall_us"] / 1e6), "%.3f s" % (p["minimum_us"] / 1e6),
                     "%.4f" % polled_ratio, "<= 1.01", verdict(p["ok"], polled_ratio <= 1.01)))
        rows.append(("   polled / not polled (figure 6 / figure 1), %d KiB" % (size // 1024),
                     "%.4f" % polled_ratio, "%.4f" % plain_ratio, "%.4f" % (polled_ratio / plain_ratio),
                     "<= 1.002", verdict(d["ok"] and p["ok"], polled_ratio / plain_ratio <= 1.002)))

    print()
    print_table(rows)
    print()
    for size in downloads:
        d = downloads[size]
        print("%4d KiB: %d requests, %d bytes on the line (model from the segment lengths: %d), "
              "%.0f us a request beyond the line minimum; start_download returned in %.2f ms"
              % (size // 1024, d["requests"], d["line_bytes"], d["model_bytes"], d["excess_per_request_us"],
                 d["run"]["start_return_us"] / 1e3))
    for size in polled:
        p = polled[size]
        print("%4d KiB, polled: %d calls to get_download_status, %d that failed or showed bytes_done past bytes_total; "
              "%.1f ms CPU against %.1f ms unpolled"
              % (size // 1024, p["run"]["status_polls"], p["run"]["status_faults"], p["run"]["cpu_us"] / 1e3,
                 downloads[size]["run"]["cpu_us"] / 1e3))
    for size in sizes:
        f = flashes[size]
        if f["starts"]:
            start = f["starts"][0]
            source = "line model" if start["expected_ms"] == start["model_ms"] else "library estimate"
            print("%4d KiB: the tool's expected duration is the %s (the longer of the two)" % (size // 1024, source))
    if many["results"]:
        elapsed = [e["elapsed_ms"] for e in many["results"]]
        print("%d ports: each port's own elapsed time %.3f..%.3f s (median %.3f s), one port alone %.3f s"
              % (options.ports, min(elapsed) / 1e3, max(elapsed) / 1e3, statistics.median(elapsed) / 1e3,
                 one["results"][0]["elapsed_ms"] / 1e3 if one["results"] else float("nan")))
    if downloads:
        print("validate pass: best of %d over %.0f MiB; start_download: best of %d (rest of the time: opening the port "
              "and starting the worker)" % (start_cost["passes"], mib, start_cost["trials"]))
    print("whole run: %.0f s" % total_s)


if __name__ == "__main__":
    main()
