#!/usr/bin/env python3
"""The fault matrix on the Windows build: comflash.dll under Wine, through the
host program's download mode, into the native device emulator.

The same cells as the native matrix (tests/robustness/fault_matrix.cpp):
every kind of fault the emulator has, at the first, a middle and the last
data block and at the program command of the first, middle and last segment
sent, once and ten times in a row (a closed line, and a device stuck in a
reply that never finishes, once: they stay so).
Every cell has an emulator of its own and a host program of its own. Up to
--jobs cells run at once, each worker owning one line of wine_e2e.py's
Harness: a COM port (7, 8, 10, 11, ...; 9 is wine_e2e's missing port) mapped
through the registry to a link that is re-pointed at each emulator's pty.

Each cell checks the result, the host program's own checks (one completion,
its user data, a busy refusal from inside it) and exit status, the device's
memory (the whole image after a success; after a failure the segments sent
before the failing one programmed and the later ones never sent), the
attempts at each segment (not for a closed line, whose device logs nothing
more, nor for a late reply, whose cost depends on where it lands) and, for a
failure, the native matrix's bound on how long giving up may take.

    wine_fault_matrix.py --windows-build DIR --native-build DIR [--jobs N] [--only SUBSTRING]

The Wine prefix comes from the environment (scripts/wine-env.sh). Prints a
table like the native matrix's; the last line reads
"wine fault matrix: N passed, N failed".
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
RESULT_DOWNLOAD_FAILED = wine_e2e.RESULT_DOWNLOAD_FAILED
STAGING_BASE = 0x04000000
MAX_BLOCK = 1488
ATTEMPTS = 10
CELL_KILL_SECONDS = 120   # a host program that hangs is killed and its cell reported

# Table entries in the order sent, with their lengths. Each has a first, a
# middle and a last block; the last blocks hold 24, 1 and 1 bytes.
SENT = [(2, 0x08000000, 3000), (1, 0x06000000, 4465), (0, 0x03000000, 2977)]
BLOCKS = [-(-length // MAX_BLOCK) for _, _, length in SENT]
PLACES = ["first", "mid", "last", "prog"]

# (name, rule, effect), as in the native matrix. A delay of 300 ms meets the
# reply reader's 500 ms deadline (from the request's last byte on the line:
# on this unpaced line its line time after the write, 131 ms for a full
# block), one of 1400 ms does not: the library drops what waits on the line
# before its retry, but a late reply that lands after that is taken for the
# retry's first acknowledgement, so once costs a few attempts and ten in a
# row fail the segment. The split reply leaves 30 ms
# between its pieces, inside the port's 100 ms between bytes.
KINDS = [
    ("no-reply", "no-reply", "refusing"),
    ("wrong-code", "wrong-code", "refusing"),
    ("wrong-seq", "wrong-seq", "refusing"),
    ("bad-check", "bad-check", "refusing"),
    ("noise", "noise", "harmless"),
    ("split", "split=30", "harmless"),
    ("delay-300", "delay=300", "harmless"),
    ("delay-1400", "delay=1400", "late"),
    ("long", "long", "refusing"),
    ("close", "close", "closing"),
    # A reply that never finishes; the device reads nothing more meanwhile.
    ("endless", "endless-reply", "stuck"),
]


def request_index(segment, block):
    """Index of request `block` of `segment` (block == its block count: the
    program command) in a download without retries."""
    return sum(BLOCKS[s] + 1 for s in range(segment)) + block


class Cell:
    def __init__(self, kind, segment, place, times):
        self.name, self.rule_kind, self.effect = KINDS[kind]
        self.kind, self.segment, self.place, self.times = kind, segment, place, times
        blocks = BLOCKS[segment]
        block = {"first": 0, "mid": blocks // 2, "last": blocks - 1, "prog": blocks}[place]
        self.request = request_index(segment, block)
        self.rule = "%s@request=%d" % (self.rule_kind, self.request) + (",times=%d" % times if times > 1 else "")
        self.label = "%s x%d at segment %d %s" % (self.name, times, segment + 1, place)

    def failing_segment(self):
        """The segment (in the order sent) expected to fail, or None."""
        if self.effect in ("closing", "stuck") or (self.effect != "harmless" and self.times >= ATTEMPTS):
            return self.segment
        return None

    def attempts(self):
        """Attempts per segment sent, or None where the device cannot count
        them: a closed line logs nothing after it closed, and a late reply's
        cost depends on where it lands against the library's time-outs."""
        if self.effect in ("closing", "stuck", "late"):
            return None
        failing = self.failing_segment()
        expected = [0 if failing is not None and s > failing else 1 for s in range(3)]
        if self.effect == "refusing":
            expected[self.segment] = ATTEMPTS if self.times >= ATTEMPTS else 2
        return expected

    def estimate(self):
        """Rough seconds the cell takes, to start the slow ones first and not
        end the run waiting on one of them."""
        failing = self.failing_segment()
        seconds = 2.0 + (3 if failing is None else failing) * 1.0
        if self.name == "no-reply":
            seconds += 0.6 * min(self.times, ATTEMPTS)
        elif self.name in ("delay-300", "delay-1400"):
            seconds += 0.3 * self.times
        elif self.name == "endless":
            seconds += 7.0
        return seconds


def all_cells():
    cells = []
    for kind, (_, _, effect) in enumerate(KINDS):
        for times in (1, 10):
            if effect in ("closing", "stuck") and times > 1:
                continue  # a closed line stays closed: once is all there is
            for segment in range(3):
                for place in PLACES:
                    cells.append(Cell(kind, segment, place, times))
    return cells


def segment_bytes(entry):
    length = next(l for e, _, l in SENT if e == entry)
    return bytes((i * (2 * entry + 7) + entry + 1) & 0xFF for i in range(length))


def attempts_of(log):
    """Attempts per segment sent: each starts with the block at offset 0."""
    counts = [0, 0, 0]
    for record in log:
        if record.get("command") == 1 and record.get("staging_address") == STAGING_BASE:
            for s, (_, _, length) in enumerate(SENT):
                if record.get("segment_length") == length:
                    counts[s] += 1
    return counts


def sent_requests_for(log, s):
    _, target, length = SENT[s]
    return [r for r in log if (r.get("command") == 1 and r.get("segment_length") == length) or
            (r.get("command", 0) & 0x7F == 2 and r.get("target_address") == target)]


def failure_bound_ms(programmed_segments):
    """How long a failed download may take at most: the pauses of the segments
    programmed before it and ten attempts that each wait out the reply
    reader's 500 ms and one read time-out (110 ms), with room to spare for a
    loaded machine. It catches a hang, not a slow machine."""
    return programmed_segments * 1000 + ATTEMPTS * (500 + 110) * 1.5 + 5000


def run_cell(h, line, image_path, cell):
    """Runs one cell on `line`; returns its outcome."""
    outcome = {"result": None, "elapsed_ms": None, "seconds": 0.0, "attempts": None, "problems": []}
    problems = outcome["problems"]
    started = time.monotonic()
    try:
        line.start_emulator([cell.rule])
        try:
            run = h.host_run("download", line.port, image_path, timeout=CELL_KILL_SECONDS)
        except subprocess.TimeoutExpired:
            run = None
        outcome["seconds"] = time.monotonic() - started
        memory, log = line.stop_emulator()
    except Exception as error:  # a broken harness fails the cell, not the run
        line.kill()
        problems.append("harness: %r" % error)
        return outcome
    if run is None:
        problems.append("the host program was killed as hung after %d s" % CELL_KILL_SECONDS)
        return outcome

    failing = cell.failing_segment()
    expected_result = RESULT_OK if failing is None else RESULT_DOWNLOAD_FAILED
    result = outcome["result"] = wine_e2e.field(run.stdout, "result")
    elapsed_ms = outcome["elapsed_ms"] = wine_e2e.field(run.stdout, "elapsed_ms")
    if result != expected_result:
        problems.append("result %s, expected 0x%08X" % ("none" if result is None else "0x%08X" % result,
                                                       expected_result))
    failed_checks = [text for text in run.stdout.splitlines() if text.startswith("FAIL")]
    if failed_checks:
        problems.append("host program: " + "; ".join(failed_checks))
    # The host program exits with 1 for a download that failed: anything else
    # (a crash shows as a large code) is a fault of its own.
    if run.returncode != (0 if expected_result == RESULT_OK else 1):
        problems.append("host program exited with %d" % run.returncode)
    for s, (entry, target, _) in enumerate(SENT):
        if failing is None or s < failing:
            if memory.get(target) != segment_bytes(entry):
                problems.append("segment %d (0x%08X) is not the image's" % (s + 1, target))
        elif s > failing:
            if target in memory:
                problems.append("segment %d was programmed after the failure" % (s + 1))
            if sent_requests_for(log, s):
                problems.append("segment %d was sent after the failure" % (s + 1))
    if failing is None and len(memory) != 3:
        problems.append("%d regions programmed" % len(memory))
    attempts = outcome["attempts"] = attempts_of(log)
    expected_attempts = cell.attempts()
    if expected_attempts is not None and attempts != expected_attempts:
        problems.append("attempts per segment %s, expected %s" % (attempts, expected_attempts))
    if failing is not None and elapsed_ms is not None and elapsed_ms > failure_bound_ms(failing):
        problems.append("failed after %d ms, beyond the bound of %d ms" % (elapsed_ms, failure_bound_ms(failing)))
    return outcome


def short_result(result):
    return {RESULT_OK: "OK", RESULT_DOWNLOAD_FAILED: "FAIL", None: "none"}.get(result, "%08X" % (result or 0))


def print_table(cells, outcomes):
    print("\nWine fault matrix: cell = result and seconds to the completion; OK = RESULT_OK, FAIL = "
          "RESULT_DOWNLOAD_FAILED; '!' marks a cell whose checks failed.")
    print("Segments in the order sent: 1 = entry 2 (%d bytes), 2 = entry 1 (%d bytes), 3 = entry 0 (%d bytes)." %
          tuple(length for _, _, length in SENT))
    header = "%-10s %-5s" % ("fault", "times")
    for s in range(3):
        for place in PLACES:
            header += " %8s " % ("%d:%s" % (s + 1, place))
    print(header.rstrip())
    at = {(c.kind, c.times, c.segment, c.place): i for i, c in enumerate(cells)}
    for kind, (name, _, _) in enumerate(KINDS):
        for times in (1, 10):
            if not any(key[:2] == (kind, times) for key in at):
                continue
            row = ""
            for s in range(3):
                for place in PLACES:
                    i = at.get((kind, times, s, place))
                    row += " " + (" " * 9 if i is None else cell_text(outcomes[i]))
            print(("%-10s %-5d%s" % (name, times, row)).rstrip())


def cell_text(o):
    """Result and seconds to the completion, '!' when a check failed."""
    if o is None:
        return "%8s " % "-"
    if o["elapsed_ms"] is None:
        return "%8s!" % "DIED"
    return "%4s%4.1f%s" % (short_result(o["result"]), o["elapsed_ms"] / 1000.0, "!" if o["problems"] else " ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    parser.add_argument("--jobs", type=int, default=8, help="cells at once, one COM port each")
    parser.add_argument("--only", default="", help="only the cells whose name holds this")
    args = parser.parse_args()
    jobs = max(1, args.jobs)
    # 9 stays wine_e2e's port that does not exist; this script maps no such port.
    ports = [p for p in range(7, 7 + jobs + 1) if p != wine_e2e.MISSING_PORT][:jobs]
    h = wine_e2e.Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build), ports=ports)
    image = h.write("matrix.bin", wine_e2e.make_image([segment_bytes(0), segment_bytes(1), segment_bytes(2)]))
    cells = [c for c in all_cells() if args.only in c.label]
    outcomes = [None] * len(cells)
    harness_failures = 0
    printing = threading.Lock()
    started = time.monotonic()

    def worker(line, todo):
        while True:
            try:
                i = todo.get_nowait()
            except queue.Empty:
                return
            outcome = run_cell(h, line, image, cells[i])
            outcomes[i] = outcome
            with printing:
                print("  %-4s  %-34s COM%-2d %-4s library %6s ms, host %5.1f s, attempts %s %s" % (
                    "ok" if not outcome["problems"] else "FAIL", cells[i].label, line.port,
                    short_result(outcome["result"]), outcome["elapsed_ms"], outcome["seconds"],
                    outcome["attempts"], "; ".join(outcome["problems"])))
                sys.stdout.flush()

    try:
        h.map_ports(missing=())
        print("fault matrix under Wine: %d cells, up to %d at once on COM%s" %
              (len(cells), jobs, ", COM".join(str(p) for p in ports)))
        sys.stdout.flush()
        todo = queue.Queue()
        for i in sorted(range(len(cells)), key=lambda i: -cells[i].estimate()):
            todo.put(i)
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

    print_table(cells, outcomes)
    print()
    for cell, o in zip(cells, outcomes):
        if o is None or o["problems"]:
            print("FAILED %s (rule %s): %s" % (cell.label, cell.rule,
                                                "not run" if o is None else "; ".join(o["problems"])))
    closed = [(c, o) for c, o in zip(cells, outcomes) if c.effect == "closing" and o and o["elapsed_ms"] is not None]
    if closed:
        print("closed line in mid-download:%s (bounds %.1f, %.1f, %.1f s)" % (
            "".join(" %d:%s %.2f s" % (c.segment + 1, c.place, o["elapsed_ms"] / 1000.0) for c, o in closed),
            failure_bound_ms(0) / 1000.0, failure_bound_ms(1) / 1000.0, failure_bound_ms(2) / 1000.0))
    passed = sum(1 for o in outcomes if o is not None and not o["problems"])
    failed = len(cells) - passed + harness_failures
    print("wine fault matrix took %.1f s with %d at once" % (seconds, jobs))
    print("wine fault matrix: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
