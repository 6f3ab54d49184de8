#!/usr/bin/env python3
"""comflash report on large reports: how its time and memory grow.

Writes CSV reports of N and 2N records after a row cut inside a quoted field
(a power loss), and JSON-lines reports of N and 2N records, runs
`comflash report --json` on each (best of three) and prints, per kind, the
time ratio of 2N to N (2.0 is linear, 4.0 quadratic) and the peak memory
against the file's size. Asserts nothing.

Usage: COMFLASH=build/native/bin/comflash bench/report/run_report_bench.py [--records N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HEADER = ("time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,result,"
          "exit_code,failure,segments_programmed,failed_attempts,seconds,device_number,download_id\n")
ROW = ("2026-12-25T10:01:00.000Z,line-5,1.0.0,p1,/dev/ttyS0,,/srv/fw.img,3176," + "b" * 64 +
       ",0x0102030405060708,none,RESULT_OK,0,,3,0,4.000,,\n")
RECORD = json.dumps({"time": "2026-12-25T10:01:00.000Z", "station": "line-5", "port": "p1", "image": "/srv/fw.img",
                     "image_sha256": "b" * 64, "result": "RESULT_OK", "exit_code": 0, "seconds": 4.0}) + "\n"


def write(path, head, line, count):
    with open(path, "w") as f:
        f.write(head)
        for _ in range(count // 1000):
            f.write(line * 1000)


def run(program, path):
    """Seconds (best of three) and the peak resident KiB of `comflash report --json path`."""
    best, peak = None, 0
    for _ in range(3):
        start = time.monotonic()
        p = subprocess.Popen([program, "report", "--json", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(p.pid, 0)
        seconds = time.monotonic() - start
        best = seconds if best is None else min(best, seconds)
        peak = max(peak, usage.ru_maxrss)
    return best, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=200000, help="N (default 200000)")
    args = parser.parse_args()
    program = os.environ.get("COMFLASH")
    if not program:
        sys.exit("set COMFLASH to the comflash program")
    kinds = {
        "CSV after a cut quoted field": (HEADER + ROW + '2026-12-25T10:02:00.000Z,line-5,"p1\n', ROW),
        "JSON lines": ("", RECORD),
    }
    print("%-30s %10s %10s %12s %14s" % ("report", "N s", "2N s", "2N / N time", "peak / size"))
    with tempfile.TemporaryDirectory() as work:
        for name, (head, line) in kinds.items():
            figures = []
            for count in (args.records, 2 * args.records):
                path = os.path.join(work, "report")
                write(path, head, line, count)
                seconds, peak_kib = run(program, path)
                figures.append((seconds, peak_kib * 1024 / os.path.getsize(path)))
            print("%-30s %10.3f %10.3f %12.2f %14.3f" % (name, figures[0][0], figures[1][0],
                                                          figures[1][0] / figures[0][0], figures[1][1]))


if __name__ == "__main__":
    main()
