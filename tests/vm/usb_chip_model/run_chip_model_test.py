#!/usr/bin/env python3
"""The chip models on the guest kernel's own ch341, cp210x and pl2303 drivers.

Boots the VM stage's guest (run_vm_tests.py's kernel, initramfs and control
line) with the gadget modules and usb-chip-model added, and for each family:
starts the model, checks that `comflash ports --json` lists /dev/ttyUSB0 with
the chip's VID:PID and driver, flashes a plain and an encrypted image through
the driver into `comflash emulate --tty LINK --pace` on the model's
pseudo-terminal (both in the guest) and compares the emulator's memory with the
segments, then stops the model mid-download: the flash must end with exit code
13 ("port lost") within 2 s, and the adapter must be gone.

Prints "chip-model: ok NAME: ..." or "chip-model: FAIL NAME: ..." per check,
then "chip-model: N passed, N failed"; exit code 0 when all passed, 1 when not,
77 when QEMU or the kernel package cannot be had.

Usage: tests/vm/usb_chip_model/run_chip_model_test.py --build-dir build/native [--family ch341]...
"""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import run_vm_tests as stage  # noqa: E402  (the guest, its boot and its control line)
from build import build_chip_model  # noqa: E402

FAMILIES = {  # family: (VID, PID, its module, the driver's name in sysfs)
    "ch341": ("1a86", "7523", "ch341", "ch341-uart"),
    "cp210x": ("10c4", "ea60", "cp210x", "cp210x"),
    "pl2303": ("067b", "2303", "pl2303", "pl2303"),
}
# In load order after the stage's own; configfs is a module in Debian's kernel.
GADGET_MODULES = ["configfs", "udc-core", "dummy_hcd", "libcomposite", "usb_f_fs"]


def add_to_initramfs(initrd, files):
    """Appends a second archive with `files` ({guest path: host path}): the kernel unpacks each in turn."""
    root = os.path.join(os.path.dirname(initrd), "chip-model-root")
    shutil.rmtree(root, ignore_errors=True)
    for guest, host in files.items():
        target = os.path.join(root, guest.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(host, target)
        os.chmod(target, 0o755)
    names = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True).stdout
    archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root, input=names,
                             stdout=subprocess.PIPE, check=True).stdout
    with open(initrd, "ab") as out:
        out.write(gzip.compress(archive, compresslevel=1))


class Check:
    def __init__(self):
        self.passed = self.failed = 0
        self.ratios = []

    def run(self, name, function, *arguments):
        try:
            detail = function(*arguments)
            self.passed += 1
            print("chip-model: ok %s: %s" % (name, detail), flush=True)
            return True
        except (stage.CheckFailed, RuntimeError, OSError, ValueError, KeyError) as e:
            self.failed += 1
            print("chip-model: FAIL %s: %s" % (name, e), flush=True)
            return False


class Family:
    """One chip model in the guest, with the emulator on its pseudo-terminal."""

    def __init__(self, vm, name, images):
        self.vm, self.name, self.images = vm, name, images
        self.link = "/tmp/%s.link" % name
        self.vid, self.pid, _, self.driver = FAMILIES[name]
        self.starts = 0
        self.run = None  # the files of the model running now: RUN.out, .err, .pid and .rc (its exit code)

    def start(self):
        # In a subshell that keeps its exit code: a later command's shell cannot wait for it. Files of their
        # own for each start, so that nothing of an earlier model's end is taken for this one's.
        self.starts += 1
        self.run = "/tmp/%s-%d" % (self.name, self.starts)
        r = self.vm.run("(usb-chip-model {0} {1} </dev/null >{2}.out 2>{2}.err & echo $! >{2}.pid; wait $!; "
                        "echo $? >{2}.rc) >/dev/null 2>&1 & i=0; "
                        "while ! grep -q . {2}.out 2>/dev/null && [ ! -e {2}.rc ] && [ $i -lt 300 ]; do "
                        "sleep 0.1; i=$((i+1)); done; cat {2}.out {2}.err".format(self.name, self.link, self.run),
                        timeout=60)
        if ("ready %s" % self.link) not in r.lines:
            state = self.vm.run("echo \"exit code $(cat {0}.rc 2>/dev/null || echo none: still running)\"; "
                                "for t in /proc/$(cat {0}.pid)/task/*; do head -2 $t/stack; done 2>/dev/null; "
                                "dmesg | tail -6".format(self.run))
            raise stage.CheckFailed("usb-chip-model did not say ready: %s | %s" % (
                " | ".join(r.lines), " | ".join(state.lines)))
        ports = self.ports()
        usb = ports.get("/dev/ttyUSB0")
        stage.expect(usb is not None, "no /dev/ttyUSB0 in comflash ports: %s" % sorted(ports))
        stage.expect((usb["vid"], usb["pid"], usb["driver"]) == (self.vid, self.pid, self.driver),
                     "ttyUSB0: %s" % usb)
        return "ready; comflash ports --json lists /dev/ttyUSB0 %s:%s driver %s; the model said: %s" % (
            usb["vid"], usb["pid"], usb["driver"], " | ".join(r.lines[1:]))

    def clean_up(self):
        """After a failed check: no model or emulator of this family left running for the next check."""
        if self.run is not None:
            self.vm.run("kill -KILL $(cat /tmp/{0}-*.emupid) 2>/dev/null; [ -e {1}.rc ] || kill -TERM $(cat {1}.pid); "
                        "i=0; while [ ! -e {1}.rc ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done"
                        .format(self.name, self.run), timeout=30)

    def stop(self):
        r = self.vm.run("kill -TERM $(cat {0}.pid); i=0; while [ ! -e {0}.rc ] && [ $i -lt 400 ]; do "
                        "sleep 0.05; i=$((i+1)); done; cat {0}.rc".format(self.run))
        stage.expect(r.lines == ["0"], "usb-chip-model did not exit with 0 on SIGTERM: %s" % r.text)
        return "SIGTERM: exit code 0"

    def restart_after_kill(self):
        """A model killed with SIGKILL cannot clean up: the next one removes what it left and starts."""
        r = self.vm.run("kill -KILL $(cat {0}.pid); i=0; while [ ! -e {0}.rc ] && [ $i -lt 400 ]; do "
                        "sleep 0.05; i=$((i+1)); done; cat {0}.rc".format(self.run))
        stage.expect(r.lines == ["137"], "the model did not die of SIGKILL: %s" % r.text)
        detail = self.start()
        stage.expect("removed the unbound gadget" in detail, "it did not say it removed the old gadget: " + detail)
        return detail

    def ports(self):
        r = self.vm.run("comflash ports --json")
        stage.expect(r.rc == 0, "comflash ports exited with %d: %s" % (r.rc, r.text))
        return {p["port"]: p for p in r.events("port")}

    def start_emulator(self, tag):
        base = "/tmp/%s-%s" % (self.name, tag)
        # Generous: an emulated guest on a loaded machine can take seconds to start a program.
        r = self.vm.run("rm -rf {0}.dump; comflash emulate --tty {1} --pace --dump {0}.dump --log {0}.log "
                        "</dev/null >{0}.emu 2>&1 & echo $! >{0}.emupid; i=0; "
                        "while ! grep -q '^TTY ' {0}.emu 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); "
                        "done; cat {0}.emu".format(base, self.link), timeout=60)
        if not r.text.startswith("TTY "):
            self.vm.run("kill -KILL $(cat %s.emupid)" % base)
            raise stage.CheckFailed("comflash emulate did not start within 20 s: %s" % r.text)
        return base

    def stop_emulator(self, base):
        r = self.vm.run("kill -TERM $(cat %s.emupid); wait $(cat %s.emupid) 2>/dev/null; i=0; "
                        "while kill -0 $(cat %s.emupid) 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); "
                        "done; cat %s.log" % ((base,) * 4))
        return [e for e in r.events()]

    def memory_problem(self, base, segments, entries=(0, 1, 2)):
        r = self.vm.run("cd %s.dump && for f in *.bin; do echo \"$f $(sha256sum <$f | cut -d' ' -f1)\"; done"
                        % base)
        found = {}
        for line in r.lines:
            match = re.match(r"([0-9A-Fa-f]+)\.bin ([0-9a-f]{64})$", line)
            if match:
                found[int(match.group(1), 16)] = match.group(2)
        expected = {stage.ADDRESSES[e]: hashlib.sha256(segments[e]).hexdigest() for e in entries}
        if found != expected:
            return "memory holds %s, expected %s" % (
                {hex(a): h[:12] for a, h in sorted(found.items())},
                {hex(a): h[:12] for a, h in sorted(expected.items())})
        return None

    def download(self, image_name, checks):
        image = self.images[image_name]
        base = self.start_emulator(image_name)
        try:
            r = self.vm.run("comflash flash --port /dev/ttyUSB0 --json %s" % image["guest"], timeout=120)
        finally:
            log = self.stop_emulator(base)
        results = r.events("result")
        stage.expect(r.rc == 0 and len(results) == 1 and results[0]["result"] == "RESULT_OK",
                     "exit code %d: %s" % (r.rc, r.text[-600:]))
        problem = self.memory_problem(base, image["segments"])
        stage.expect(problem is None, problem)
        elapsed = results[0]["elapsed_ms"] / 1000
        minimum = stage.line_minimum_s(log)
        checks.ratios.append((self.name, image_name, elapsed, minimum, elapsed / minimum))
        return "%d requests, %d failed attempts, %.3f s over a line minimum of %.3f s: ratio %.4f, memory equals " \
            "the segments" % (len(log), results[0]["failed_attempts"], elapsed, minimum, elapsed / minimum)

    def pacing(self):
        """The chip takes the host's bytes only as fast as its UART sends them: 11520 bytes at 115200 8N1 are a
        second on the line, and the device has the last of them about then (less the chip's FIFO). Timed at the
        device's end; bounds are generous: the guest is emulated."""
        r = self.vm.run("stty -F /dev/ttyUSB0 raw -echo 115200; (head -c 11520 {0} >/dev/null; "
                        "cut -d' ' -f1 /proc/uptime >{1}.paced) & reader=$!; sleep 0.3; "
                        "t0=$(cut -d' ' -f1 /proc/uptime); head -c 11520 /dev/zero >/dev/ttyUSB0; "
                        "i=0; while kill -0 $reader 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                        "kill $reader 2>/dev/null; echo \"took $t0 $(cat {1}.paced)\"".format(self.link, self.run),
                        timeout=40)
        took = [l for l in r.lines if l.startswith("took ")]
        stage.expect(took and len(took[0].split()) == 3, "the device did not get the 11520 bytes: %s" % r.text)
        t0, t1 = (float(x) for x in took[0].split()[1:3])
        stage.expect(0.85 <= t1 - t0 <= 5.0, "11520 bytes at 115200 took %.2f s, expected about 1 s" % (t1 - t0))
        return "11520 bytes at 115200 8N1 reached the device in %.2f s (1.00 s on the line)" % (t1 - t0)

    def every_byte(self):
        """All 256 byte values each way, in their order, through the driver and the chip: the bulk framing is
        the chip's (for cp210x with event insertion on, as INPCK asks: its escape byte doubled)."""
        flags = "raw -echo 115200" + (" inpck" if self.name == "cp210x" else "")
        all_bytes = "".join("\\%03o" % b for b in range(256))
        # Each end opened by the program that reads or writes it: busybox's timeout leaves a watcher that
        # would hold an inherited descriptor to the port for its whole 10 s. The settings stay between opens.
        r = self.vm.run(
            "stty -F /dev/ttyUSB0 {0}; "
            "timeout 10 head -c 256 /dev/ttyUSB0 >{1}.up & up=$!; sleep 0.3; printf '{2}' >{3}; wait $up; "
            "timeout 10 head -c 256 {3} >{1}.down & down=$!; sleep 0.3; printf '{2}' >/dev/ttyUSB0; wait $down; "
            "printf '{2}' | sha256sum; sha256sum <{1}.up; sha256sum <{1}.down; wc -c <{1}.up; wc -c <{1}.down"
            .format(flags, self.run, all_bytes, self.link), timeout=40)
        sums = [l.split()[0] for l in r.lines if re.match(r"[0-9a-f]{64}\b", l)]
        stage.expect(len(sums) == 3, "no checksums: %s" % r.text)
        expected = hashlib.sha256(bytes(range(256))).hexdigest()
        stage.expect(sums[0] == expected, "the guest's printf did not make the 256 bytes: %s" % r.text)
        stage.expect(sums[1] == expected, "device to host: the bytes differ (%s bytes came)" % r.lines[-2:])
        stage.expect(sums[2] == expected, "host to device: the bytes differ (%s bytes came)" % r.lines[-2:])
        return "0x00 to 0xff, device to host and host to device, arrived whole and in order" + (
            " with event insertion on" if self.name == "cp210x" else "")

    def nobody_reading(self):
        """With no device reading, the chip still sends on the line (the bytes are lost there), so the host's
        queue drains at the line's speed: 23040 bytes (two seconds at 115200 8N1, more than a pseudo-terminal
        holds) are through in about two seconds, and the model says bytes were lost. The close waits for the
        driver's queue, so a chip that held the bytes would hold the write for the driver's 30 s closing_wait."""
        r = self.vm.run("stty -F /dev/ttyUSB0 raw -echo 115200; t0=$(cut -d' ' -f1 /proc/uptime); "
                        "timeout 20 sh -c 'head -c 23040 /dev/zero >/dev/ttyUSB0'; "
                        "t1=$(cut -d' ' -f1 /proc/uptime); echo \"took $t0 $t1\"; grep 'lost on the line' %s.err"
                        % self.run, timeout=40)
        took = [l for l in r.lines if l.startswith("took ")]
        stage.expect(took, "no timing: %s" % r.text)
        t0, t1 = (float(x) for x in took[0].split()[1:3])
        stage.expect(1.7 <= t1 - t0 <= 8.0, "23040 bytes with nobody reading took %.2f s, expected about 2 s" % (
            t1 - t0))
        stage.expect(any("lost on the line" in l for l in r.lines), "the model did not say bytes were lost")
        return "23040 bytes at 115200 8N1 went out in %.2f s with nobody reading; the model said: %s" % (
            t1 - t0, [l for l in r.lines if "lost" in l][0])

    def pull(self):
        """SIGTERM to the model a second into the second segment: it unbinds the gadget, as a pulled adapter
        goes, and the flash must end at once. The guest times it: the control line runs one command at a time."""
        image = self.images["long-plain"]
        base = self.start_emulator("pull")
        r = self.vm.run(
            "(comflash flash --port /dev/ttyUSB0 --json {0} >{1}.flash 2>&1; echo $? >{1}.flashrc) & flash=$!; "
            "while ! grep -q '\"entry\":1' {1}.flash 2>/dev/null && kill -0 $flash 2>/dev/null; do sleep 0.05; "
            "done; sleep 1; kill -TERM $(cat {1}.pid); t0=$(cut -d' ' -f1 /proc/uptime); wait $flash; "
            "t1=$(cut -d' ' -f1 /proc/uptime); i=0; while [ ! -e {1}.rc ] && [ $i -lt 400 ]; do sleep 0.05; "
            "i=$((i+1)); done; echo \"model-exit $(cat {1}.rc)\"; "
            "echo \"took $t0 $t1\"; echo \"rc $(cat {1}.flashrc)\"; cat {1}.flash; "
            "sed 's/^/model: /' {1}.err; "
            "ls /dev/ttyUSB0 2>&1; ls /sys/kernel/config/usb_gadget/".format(image["guest"], self.run), timeout=120)
        self.stop_emulator(base)
        took = [l for l in r.lines if l.startswith("took ")]
        stage.expect(took, "no timing: %s" % r.text[-600:])
        t0, t1 = (float(x) for x in took[0].split()[1:3])
        rc = [l for l in r.lines if l.startswith("rc ")]
        failures, _ = stage.pull_failures(r, int(rc[0].split()[1]) if rc else "unknown", t1 - t0)
        problem = self.memory_problem(base, image["segments"], entries=(2,))
        if problem:
            failures.append("the first segment did not stay programmed: " + problem)
        if "model-exit 0" not in r.lines:
            failures.append("usb-chip-model did not exit with 0 on SIGTERM")
        if not any("No such file" in l and "ttyUSB0" in l for l in r.lines):
            failures.append("/dev/ttyUSB0 is still there")
        if any(l.startswith("chip_model_") for l in r.lines):
            failures.append("the gadget is still in configfs")
        model_said = [l[len("model: "):] for l in r.lines if l.startswith("model: ")]
        unknown = [l for l in model_said if "unknown" in l]
        if unknown:
            failures.append("the driver sent requests the model does not know: %s" % " | ".join(unknown))
        print("chip-model: %s said: %s" % (self.name, " | ".join(model_said)), flush=True)
        messages = [l for l in r.lines if l and not l.startswith("{") and not l.startswith(("took", "rc ", "model"))]
        stage.expect(not failures, "after %.2f s: %s; output: %s" % (
            t1 - t0, "; ".join(failures), " | ".join(messages[-6:])))
        return "the flash ended %.2f s after SIGTERM to the model with exit code 13 (port-lost), the segment " \
            "programmed before stays; the model exited with 0 and removed its gadget; %s" % (t1 - t0, " | ".join(m for m in messages if "went away" in m))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True, help="a native build with bin/comflash")
    parser.add_argument("--cache-dir",
                        help="where the kernel and the run are kept (default: BUILD_DIR/../vm-chip-model)")
    parser.add_argument("--family", action="append", choices=sorted(FAMILIES), help="only these (repeatable)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    tool = os.path.join(build_dir, "bin", "comflash")
    if not os.access(tool, os.X_OK):
        sys.exit("chip-model: %s is not built" % tool)
    cache_dir = os.path.abspath(args.cache_dir or os.path.join(build_dir, "..", "vm-chip-model"))
    families = args.family or sorted(FAMILIES)

    started = time.monotonic()
    stage.ensure_packages()
    stage.MODULES = stage.MODULES + GADGET_MODULES + [FAMILIES[f][2] for f in sorted(FAMILIES)]
    kernel_dir, package = stage.cached_kernel(cache_dir)
    print("chip-model: guest kernel from " + package)
    work = os.path.join(cache_dir, "run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    model = build_chip_model(os.path.join(cache_dir, "bin"))
    images = stage.make_images(tool, work)
    initrd = stage.build_initramfs(work, build_dir, kernel_dir, images)
    add_to_initramfs(initrd, {"/bin/usb-chip-model": model})

    checks = Check()
    vm = None
    try:
        vm = stage.boot(work, kernel_dir, initrd, "VMFTDI-1")
        print("chip-model: booted with %s in %.1f s" % (vm.accel, vm.boot_seconds), flush=True)
        # QEMU's FTDI adapter goes, so that each chip is ttyUSB0 as it would be alone.
        vm.qmp.execute("device_del", id="ftdi")
        vm.qmp.wait_event("DEVICE_DELETED", 10, device="ftdi")
        r = vm.run("i=0; while [ -e /dev/ttyUSB0 ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
                   "for m in %s; do [ -d /sys/module/$(echo $m | tr - _) ] || insmod /lib/modules/$m.ko || exit 1; done"
                   % " ".join(GADGET_MODULES + [FAMILIES[f][2] for f in sorted(FAMILIES)]))
        if r.rc != 0:
            raise stage.Timeout("the gadget modules did not load: " + r.text)
        for name in families:
            family = Family(vm, name, images)
            try:
                if not checks.run("%s ports" % name, family.start):
                    continue
                for image_name in ("main-plain", "main-aes"):
                    checks.run("%s %s" % (name, image_name), family.download, image_name, checks)
                checks.run("%s carries every byte value" % name, family.every_byte)
                checks.run("%s paces the line" % name, family.pacing)
                checks.run("%s sends with nobody reading" % name, family.nobody_reading)
                if not checks.run("%s pulled mid-download" % name, family.pull):
                    family.clean_up()
                if checks.run("%s plugged back" % name, family.start) and \
                        checks.run("%s started after a killed one" % name, family.restart_after_kill):
                    checks.run("%s stopped" % name, family.stop)
            finally:
                family.clean_up()
    except stage.Timeout as e:
        checks.failed += 1
        print("chip-model: the run stopped: %s" % e)
        if vm is not None:
            print("chip-model: the guest's console ends with:\n" + vm.console()[-1500:])
    finally:
        if vm is not None:
            vm.stop()
    for name, image_name, elapsed, minimum, ratio in checks.ratios:
        print("chip-model: ratio %-7s %-10s %.3f s / %.3f s = %.4f" % (name, image_name, elapsed, minimum, ratio))
    print("chip-model: took %.0f s" % (time.monotonic() - started))
    print("chip-model: %d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
