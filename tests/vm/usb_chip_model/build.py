#!/usr/bin/env python3
"""Builds usb-chip-model, a static x86-64 program for the VM stage's guest.

    from build import build_chip_model
    path = build_chip_model(out_dir)   # out_dir/usb-chip-model, rebuilt when a source is newer

or from the shell: tests/vm/usb_chip_model/build.py OUT_DIR (prints the path).
"""

import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = "usb-chip-model"


def build_chip_model(out_dir):
    """The program's path in out_dir, built with g++ -static; raises RuntimeError with the compiler's
    output when the build fails."""
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, PROGRAM)
    sources = sorted(glob.glob(os.path.join(HERE, "*.cpp")))
    inputs = sources + glob.glob(os.path.join(HERE, "*.h"))
    if os.path.exists(target) and os.path.getmtime(target) >= max(os.path.getmtime(p) for p in inputs):
        return target
    command = ["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-static", "-pthread", "-o", target + ".new"] + sources
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError("building %s failed:\n%s" % (PROGRAM, r.stdout))
    os.replace(target + ".new", target)
    return target


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s OUT_DIR" % sys.argv[0])
    print(build_chip_model(sys.argv[1]))
