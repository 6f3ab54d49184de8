#!/usr/bin/env python3
"""Stale and late replies on a paced line, on the Windows build: comflash.dll
under Wine, through the host program's download mode, into the native device
emulator running at 115200 8N1 both ways (--pace).

The same cases as the native test (tests/robustness/paced_line.cpp): bytes
waiting in the host's input before the port opens (a stale acknowledgement
of request 0, a stale refusal, noise and a header cut short), and one reply
sent 600 ms or 1400 ms late at a data block and at the first segment's
program command; and a download cancelled with a block on the wire, followed
at once by the next (the host program's after-cancel mode), whose first
attempt receives the cancelled request's reply; and a device that answers
every request 440 ms after it arrived (no retry allowed) or one reply 700 ms
after arrival (one or two failed attempts, never the download). The first segment sent has five blocks, so a download left
one reply behind has requests left to fail on. Each run must end RESULT_OK
with the host program's own checks held (one completion, its user data), the
device's memory equal to the image's segments, and, where bytes were waiting
at open, no retry at all (10 requests).

Up to --jobs runs at once, each worker owning one line of wine_e2e.py's
Harness: a COM port (7, 8, 10, ...; 9 is wine_e2e's missing port) mapped
through the registry to a link re-pointed at each emulator's pty.

    wine_paced_line.py --windows-build DIR --native-build DIR [--repeat N] [--jobs N] [--only SUBSTRING]

The Wine prefix comes from the environment (scripts/wine-env.sh). The last
line reads "wine paced line: N passed, N failed".
"""
import argparse
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import wine_e2e  # noqa: E402  (the Harness: emulators, COM port mapping, host program)

RESULT_OK = wine_e2e.RESULT_OK
STAGING_BASE = 0x04000000
RUN_KILL_SECONDS = 120  # a host program that hangs is killed and its run reported

# Entries in the order sent: entry 2 (five blocks: requests 0-4, its program
# 5), then entry 1 (6, 7), then entry 0 (8, 9).
SENT = [(2, 0x08000000, 6000), (1, 0x06000000, 1000), (0, 0x03000000, 500)]
REQUESTS_WITHOUT_RETRY = 10


def reply_frame(code, sequence):
    """A reply as the device sends it; the check is the complement of the low
    byte of the sum of bytes 1 to 6."""
    header = bytes([0xA5, 0x02, 0, 0, 0, 0x02, 0x00])
    return header + bytes([~sum(header[1:7]) & 0xFF, code, sequence])


# (name, bytes waiting at open, fault rule, print one recovered run's requests)
CASES = [
    ("stale-ack", reply_frame(0x05, 0), None, True),
    ("stale-refusal", reply_frame(0x06, 0), None, False),
    ("stale-noise", bytes([0x00, 0x11, 0x13, 0xFF]) + reply_frame(0x05, 0)[:6], None, False),
    ("late-data-600", b"", "delay=600@request=1", False),
    ("late-data-1400", b"", "delay=1400@request=1", True),
    ("late-program-600", b"", "delay=600@request=5", False),
    ("late-program-1400", b"", "delay=1400@request=5", False),
    # A download cancelled while a block is on the wire, then the next one at
    # once (the host program's after-cancel mode): the cancelled request's
    # reply arrives inside the next download. Its reply goes out 300 ms late,
    # so that a host slowed by a busy machine still opens the port before it.
    ("after-cancel", b"", "delay=300@request=1", True),
    # The reply deadline counts from the request's last byte on the line: a
    # device that answers every request 440 ms after it arrived keeps it, also
    # after a full block's 131 ms on the wire; one that answers 700 ms after
    # arrival costs the attempt (and the next, if the late reply lands in it).
    ("answer-440-all", b"", "delay=440@any,always", True),
    ("late-data-700", b"", "delay=700@request=1", False),
]
# The fewest and most failed attempts a case may cost, counted on the device's
# side: every attempt sends its first block at offset 0.
RETRIES = {"answer-440-all": (0, 0), "late-data-700": (1, 2)}


def segment_bytes(entry):
    length = next(l for e, _, l in SENT if e == entry)
    return bytes((i * (2 * entry + 11) + 3 * entry + 5) & 0xFF for i in range(length))


def run_once(h, line, image_path, case):
    """One download on `line`; returns its outcome."""
    name, waiting, rule, _ = case
    outcome = {"elapsed_ms": None, "log": [], "problems": []}
    problems = outcome["problems"]
    try:
        line.start_emulator([rule] if rule else [], pace=True, waiting_input=waiting)
        try:
            mode = "after-cancel" if name == "after-cancel" else "download"
            run = h.host_run(mode, line.port, image_path, timeout=RUN_KILL_SECONDS)
        except subprocess.TimeoutExpired:
            run = None
        memory, log = line.stop_emulator()
    except Exception as error:  # a broken harness fails the run, not the whole test
        line.kill()
        problems.append("harness: %r" % error)
        return outcome
    outcome["log"] = log
    if run is None:
        problems.append("the host program was killed as hung after %d s" % RUN_KILL_SECONDS)
        return outcome
    result = wine_e2e.field(run.stdout, "result")
    outcome["elapsed_ms"] = wine_e2e.field(run.stdout, "elapsed_ms")
    if result != RESULT_OK:
        problems.append("result %s" % ("none" if result is None else "0x%08X" % result))
    failed_checks = [text for text in run.stdout.splitlines() if text.startswith("FAIL")]
    if failed_checks:
        problems.append("host program: " + "; ".join(failed_checks))
    if run.returncode != 0:
        problems.append("host program exited with %d" % run.returncode)
    for s, (entry, target, _) in enumerate(SENT):
        if memory.get(target) != segment_bytes(entry):
            problems.append("segment %d (0x%08X) is not the image's" % (s + 1, target))
    if len(memory) != 3:
        problems.append("%d regions programmed" % len(memory))
    # The case is shown only if the cancelled request's reply reached the next
    # download: its first attempt then fails, and a third block at offset 0
    # with number 0 follows the cancelled download's and its own.
    if name == "after-cancel":
        firsts = [r for r in log if r.get("command") == 1 and r.get("sequence") == 0 and
                  r.get("staging_address") == STAGING_BASE]
        if len(firsts) < 3:
            problems.append("the cancelled download's reply did not reach the next download")
    if name in RETRIES:
        least, most = RETRIES[name]
        attempts = sum(1 for r in log if r.get("command") == 1 and r.get("staging_address") == STAGING_BASE)
        if not least <= attempts - 3 <= most:
            problems.append("%d failed attempts, expected %d to %d" % (attempts - 3, least, most))
    # The port's open drops what was waiting: nothing of it may cost a retry.
    if waiting and len(log) != REQUESTS_WITHOUT_RETRY:
        problems.append("the device saw %d requests, %d without a retry" % (len(log), REQUESTS_WITHOUT_RETRY))
    return outcome


def print_requests(log):
    """The device's requests, times from the first request's sync byte."""
    if not log:
        return
    origin = log[0]["first_byte_us"]

    def ms(us):
        return (us - origin) / 1000.0

    for i, r in enumerate(log):
        if r.get("command", 0) & 0x7F == 2:
            what = "program seq %d" % r["sequence"]
        else:
            what = "data seq %d off %-5d" % (r["sequence"], r.get("staging_address", STAGING_BASE) - STAGING_BASE)
        if not r.get("replied"):
            reply = "no reply"
        elif r.get("reply_code") == 5:
            reply = "acknowledged %.1f" % ms(r["reply_us"])
        else:
            reply = "refused 0x%02X at %.1f" % (r["reply_code"], ms(r["reply_us"]))
        fault = "  fault: %s" % r["faults"] if r.get("faults") else ""
        print("    #%d %s received %6.1f-%.1f ms, %s%s" % (i + 1, what, ms(r["first_byte_us"]),
                                                          ms(r["received_us"]), reply, fault))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    parser.add_argument("--repeat", type=int, default=20, help="runs of each case")
    parser.add_argument("--jobs", type=int, default=8, help="runs at once, one COM port each")
    parser.add_argument("--only", default="", help="only the cases whose name holds this")
    args = parser.parse_args()
    jobs = max(1, args.jobs)
    repeat = max(1, args.repeat)
    # 9 stays wine_e2e's port that does not exist; this script maps no such port.
    ports = [p for p in range(7, 7 + jobs + 1) if p != wine_e2e.MISSING_PORT][:jobs]
    h = wine_e2e.Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build), ports=ports)
    image = h.write("paced.bin", wine_e2e.make_image([segment_bytes(0), segment_bytes(1), segment_bytes(2)]))
    cases = [c for c in CASES if args.only in c[0]]
    # Run r of case k: every case has runs under way at once.
    runs = [(k, r) for r in range(repeat) for k in range(len(cases))]
    outcomes = {}
    harness_failures = 0
    started = time.monotonic()

    def worker(line, todo):
        while True:
            try:
                run = todo.get_nowait()
            except queue.Empty:
                return
            outcomes[run] = run_once(h, line, image, cases[run[0]])

    try:
        h.map_ports(missing=())
        print("paced line under Wine: %d cases x %d, up to %d at once on COM%s" %
              (len(cases), repeat, jobs, ", COM".join(str(p) for p in ports)))
        sys.stdout.flush()
        todo = queue.Queue()
        for run in runs:
            todo.put(run)
        threads = [threading.Thread(target=worker, args=(line, todo)) for line in h.lines]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    except Exception as error:  # a broken harness is a failure, not a pass
        harness_failures += 1
        print("  FAIL  harness: %r" % error)
    finally:
        h.kill_emulators()
        shutil.rmtree(h.work, ignore_errors=True)
    seconds = time.monotonic() - started

    for k, (name, _, _, _) in enumerate(cases):
        done = [outcomes[(k, r)] for r in range(repeat) if (k, r) in outcomes]
        passed = sum(1 for o in done if not o["problems"])
        times = [o["elapsed_ms"] / 1000.0 for o in done if o["elapsed_ms"] is not None]
        counts = [len(o["log"]) for o in done]
        print("%-18s runs %3d  passed %3d  seconds %5.2f-%5.2f  requests %d-%d" % (
            name, repeat, passed, min(times, default=0), max(times, default=0), min(counts, default=0),
            max(counts, default=0)))
    for k, (name, _, _, show) in enumerate(cases):
        failure_shown = False
        for r in range(repeat):
            o = outcomes.get((k, r))
            if o is None or o["problems"]:
                print("FAILED %s run %d: %s" % (name, r + 1, "not run" if o is None else "; ".join(o["problems"])))
                # The requests of the first failure only: the others are most likely alike.
                if o is not None and not failure_shown:
                    print_requests(o["log"])
                failure_shown = True
            elif show:
                print("%s, run %d, the device's requests:" % (name, r + 1))
                print_requests(o["log"])
                show = False
    passed = sum(1 for o in outcomes.values() if not o["problems"])
    failed = len(runs) - passed + harness_failures
    print("wine paced line took %.1f s with %d at once" % (seconds, jobs))
    print("wine paced line: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
