#!/usr/bin/env python3
"""The fault matrix on the Windows build: comflash.dll under Wine, through the
host program's download mode, into the native device emulator.

A reduced set of the native matrix (tests/robustness/fault_matrix.cpp): every
kind of fault the emulator has, once and ten times in a row, at one place (the
middle data block of the middle segment sent), plus a line that closes there.
The cells run one after another, each with an emulator of its own that
wine_e2e.py's Harness maps to COM7.

Each cell checks the result, the host program's own checks (one completion,
its user data, a busy refusal from inside it), the device's memory (the whole
image after a success; after a failure the first segment programmed and the
last one never sent) and the attempts at each segment.

The Wine prefix comes from the environment (scripts/wine-env.sh). The last
line reads "wine fault matrix: N passed, N failed".
"""
import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_e2e  # noqa: E402  (the Harness: emulator, COM7 mapping, host program)

RESULT_OK = wine_e2e.RESULT_OK
RESULT_DOWNLOAD_FAILED = wine_e2e.RESULT_DOWNLOAD_FAILED
STAGING_BASE = 0x04000000
MAX_BLOCK = 1488
ATTEMPTS = 10

# Table entries in the order sent, with their lengths: three or four blocks each.
SENT = [(2, 0x08000000, 3000), (1, 0x06000000, 4465), (0, 0x03000000, 2977)]
SEGMENT = 1                      # the middle segment sent (entry 1)
BLOCKS = [-(-length // MAX_BLOCK) for _, _, length in SENT]
REQUEST = BLOCKS[0] + 1 + BLOCKS[1] // 2   # its middle block, in a download without retries

# (name, rule kind, effect). As in the native matrix: a delay of 300 ms meets
# the reply reader's 500 ms deadline, one of 800 ms does not; the library
# drops what waits on the line before its retry, so a late reply once costs a
# few attempts, and ten in a row fail the segment.
KINDS = [
    ("no-reply", "no-reply", "refusing"),
    ("wrong-code", "wrong-code", "refusing"),
    ("wrong-seq", "wrong-seq", "refusing"),
    ("bad-check", "bad-check", "refusing"),
    ("noise", "noise", "harmless"),
    ("split", "split=30", "harmless"),
    ("delay-300", "delay=300", "harmless"),
    ("delay-800", "delay=800", "late"),
    ("long", "long", "refusing"),
    ("close", "close", "closing"),
]


def segment_bytes(entry):
    length = next(l for e, _, l in SENT if e == entry)
    return bytes((i * (2 * entry + 7) + entry + 1) & 0xFF for i in range(length))


def expectation(effect, times):
    """The result, the segment (in the order sent) that fails or None, and the
    attempts per segment sent (None where the device cannot count them)."""
    if effect == "harmless":
        return RESULT_OK, None, [1, 1, 1]
    if effect == "refusing" and times == 1:
        return RESULT_OK, None, [1, 2, 1]
    if effect == "refusing":
        return RESULT_DOWNLOAD_FAILED, SEGMENT, [1, ATTEMPTS, 0]
    # Where a late reply lands against the library's time-outs decides how
    # many attempts it costs; a closed line takes the device's log with it.
    if effect == "late" and times == 1:
        return RESULT_OK, None, None
    return RESULT_DOWNLOAD_FAILED, SEGMENT, None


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


def run_cell(h, image_path, name, rule, effect, times):
    text = "%s@request=%d" % (rule, REQUEST) + (",times=%d" % times if times > 1 else "")
    expected_result, failing, expected_attempts = expectation(effect, times)
    h.start_emulator([text])
    started = time.monotonic()
    run = h.host_run("download", wine_e2e.PORT, image_path)
    seconds = time.monotonic() - started
    memory, log = h.stop_emulator()
    result = wine_e2e.field(run.stdout, "result")
    elapsed_ms = wine_e2e.field(run.stdout, "elapsed_ms")
    problems = []
    if result != expected_result:
        problems.append("result %s, expected 0x%08X" % ("none" if result is None else "0x%08X" % result,
                                                       expected_result))
    failed_checks = [line for line in run.stdout.splitlines() if line.startswith("FAIL")]
    if failed_checks:
        problems.append("host program: " + "; ".join(failed_checks))
    if expected_result == RESULT_OK and run.returncode != 0:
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
    attempts = attempts_of(log)
    if expected_attempts is not None and attempts != expected_attempts:
        problems.append("attempts per segment %s, expected %s" % (attempts, expected_attempts))
    if failing is not None:
        # Catches a hang, not a slow machine: the first segment's pause and
        # ten attempts that each wait out 500 ms and a read time-out.
        bound_ms = 1000 + ATTEMPTS * 610 * 1.5 + 5000
        if elapsed_ms is not None and elapsed_ms > bound_ms:
            problems.append("failed after %d ms, beyond the bound of %d ms" % (elapsed_ms, bound_ms))
    return {
        "name": name, "times": times, "rule": text, "result": result, "elapsed_ms": elapsed_ms,
        "seconds": seconds, "attempts": attempts, "problems": problems,
    }


def short_result(result):
    return {RESULT_OK: "OK", RESULT_DOWNLOAD_FAILED: "FAIL", None: "none"}.get(result, "0x%08X" % (result or 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    args = parser.parse_args()
    h = wine_e2e.Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build))
    image = h.write("matrix.bin", wine_e2e.make_image([segment_bytes(0), segment_bytes(1), segment_bytes(2)]))
    cells = []
    harness_failures = 0
    started = time.monotonic()
    try:
        h.map_ports()
        print("wine fault matrix: each fault at request %d (segment %d of 3 sent, its middle block)" %
              (REQUEST, SEGMENT + 1))
        for name, rule, effect in KINDS:
            for times in (1, 10):
                if effect == "closing" and times > 1:
                    continue  # a closed line stays closed
                cell = run_cell(h, image, name, rule, effect, times)
                cells.append(cell)
                print("  %-4s %-10s x%-2d %-4s library %6s ms, host %5.1f s, attempts %s %s" % (
                    "ok" if not cell["problems"] else "FAIL", name, times, short_result(cell["result"]),
                    cell["elapsed_ms"], cell["seconds"], cell["attempts"], "; ".join(cell["problems"])))
                sys.stdout.flush()
    except Exception as error:  # a broken harness is a failure, not a pass
        harness_failures += 1
        print("  FAIL  harness: %r" % error)
    finally:
        if h.emulator and h.emulator.poll() is None:
            h.emulator.kill()
        shutil.rmtree(h.work, ignore_errors=True)

    passed = sum(1 for c in cells if not c["problems"])
    failed = len(cells) - passed + harness_failures
    closed = [c for c in cells if c["name"] == "close"]
    if closed:
        print("closed line at segment %d: RESULT_DOWNLOAD_FAILED after %s ms" % (SEGMENT + 1, closed[0]["elapsed_ms"]))
    print("matrix took %.1f s" % (time.monotonic() - started))
    print("wine fault matrix: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
