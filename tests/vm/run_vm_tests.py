#!/usr/bin/env python3
"""The tool and the library on real Linux kernel serial drivers.

Boots Debian 12's kernel in QEMU with an initramfs that holds busybox, the
built tool, libcomflash.so.1, the images and the USB modules, and drives the
guest step by step over a control UART (tests/vm/guest_init.sh). The guest
kernel's drivers carry every byte, one family at a time:
- 8250 for an ISA 16550 (ttyS1) and a PCI 16550, ftdi_sio for QEMU's FTDI
  adapter on an xHCI bus: the device side of each is `comflash emulate --tty`
  on the host pseudo-terminal QEMU joined to it, paced at 115200 baud (QEMU's
  models send as fast as they can);
- cdc_acm for a configfs ACM gadget on dummy_hcd in the guest itself, the
  emulator in the guest on the gadget's side (/dev/ttyGS0);
- ch341, cp210x and pl2303 for user-space models of those chips
  (tests/vm/usb_chip_model) on FunctionFS and dummy_hcd, the emulator in the
  guest on the pseudo-terminal each model joins to its chip's bulk data.

Checks, the same for every family: `comflash ports --json` in the guest (a
USB adapter with its VID:PID); a plain and an encrypted image, the emulator's
memory compared with the segment files and each download's time over the line
minimum (at most 1.08, without the driver's own open and close and the
device's time to answer); a far end that stops reading (SIGSTOP), which must
end the download within 2 s of its last failure, the port opening again at
once; the adapter pulled mid-download (QMP device_del, a gadget unbound, the
ISA UART's device unbound from its driver), which must end it within 2 s with
exit code 13 and the lost port. On
the lines QEMU serves, a refused block and a missing reply that cost attempts,
not the download. Then for the FTDI adapter: plugged back (device_add) and
flashed, and a station over three plug cycles, each device with its own USB
serial number in the report.

Prints one line per check ("vm: ok NAME: ..." or "vm: FAIL NAME: ..."), then
"vm: N passed, N failed". Exit code 0 when every check passed, 1 otherwise, 77
(skipped, with the reason) when QEMU or the kernel package cannot be had.

Usage: tests/vm/run_vm_tests.py --build-dir build/native [--cache-dir build/vm] [--family NAME]...
The kernel and its modules are kept in the cache folder: a second run
downloads nothing.
"""

import argparse
import base64
import ctypes
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench", "line"))
import run_line_bench as line_bench  # noqa: E402  (the line minimum, computed as the line benchmark does)

SKIPPED = 77
PACKAGES = ["qemu-system-x86", "busybox-static", "cpio"]
KERNEL_META_PACKAGE = "linux-image-amd64"
KERNEL_PACKAGE = re.compile(r"^linux-image-6\.1\.\S+-amd64$")
# Load order: each needs the ones before it. 8250 and 8250_pci are built into Debian's kernel. The USB
# host side (xHCI for QEMU's FTDI adapter, dummy_hcd for the guest's own gadgets), the drivers the tool
# meets, then the gadget side: configfs, libcomposite and the ACM and FunctionFS functions.
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio", "cdc-acm", "ch341", "cp210x",
           "pl2303", "udc-core", "dummy_hcd", "configfs", "libcomposite", "u_serial", "usb_f_acm", "usb_f_fs"]
ADDRESSES = {0: 0x03000000, 1: 0x06000000, 2: 0x08000000}
KEY_HEX = "000102030405060708090a0b0c0d0e0f"
BOOT_TIMEOUT_S = 90  # TCG boots in about 10 s here
PULL_BOUND_S = 2.0  # from the pull to the tool's exit
STALL_BOUND_S = 2.0  # from the last failed attempt to the tool's exit, the port's close included
REOPEN_BOUND_S = 1.0  # the port opened again after that
RATIO_BOUND = 1.08  # a download's time over the line minimum: QEMU's CPU emulation costs a few percent


def skip(reason):
    print("vm: skipped: " + reason)
    sys.exit(SKIPPED)


def pull_failures(r, rc, took):
    """What is wrong with a download whose adapter was pulled mid-way: the faults found, and its failure."""
    failures = []
    if rc != 13:
        failures.append("exit code %s, expected 13" % rc)
    results = r.events("result")
    failure = results[-1].get("failure") if results else None
    if failure != "port-lost":
        failures.append("the result's failure is %s, expected port-lost" % failure)
    if not re.search(r"the port (\S+ )?went away during segment 2/3", r.text):
        failures.append("no message that the port went away during segment 2/3")
    if took > PULL_BOUND_S:
        failures.append("it took %.2f s, bound %.1f s" % (took, PULL_BOUND_S))
    return failures, failure


def die_with_parent():
    """In a child before exec: it gets SIGKILL when this script ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def run_quiet(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


# --- what the stage needs from the host ---------------------------------------------------------

def installed(package):
    r = run_quiet(["dpkg-query", "-W", "-f=${Status}", package])
    return r.returncode == 0 and "install ok installed" in r.stdout


def ensure_packages():
    missing = [p for p in PACKAGES if not installed(p)]
    if not missing:
        return
    print("vm: installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    command = ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing
    if run_quiet(command, env=env).returncode != 0:
        run_quiet(["apt-get", "update", "-qq"], env=env)
        r = run_quiet(command, env=env)
        if r.returncode != 0:
            skip("cannot install %s: %s" % (" ".join(missing), r.stdout.strip()[-300:]))


def cached_kernel(cache_dir):
    """The guest kernel and its USB serial modules, from the versioned linux-image-6.1.*-amd64 package
    that linux-image-amd64 names, fetched once and kept in cache_dir/kernel."""
    kernel_dir = os.path.join(cache_dir, "kernel")
    stamp = os.path.join(kernel_dir, "package")
    # A cache made when the stage needed fewer modules is made again.
    if os.path.exists(stamp) and all(os.path.exists(os.path.join(kernel_dir, "modules", module + ".ko"))
                                     for module in MODULES):
        return kernel_dir, open(stamp).read().strip()
    os.makedirs(cache_dir, exist_ok=True)
    r = run_quiet(["apt-get", "update", "-qq"])
    if r.returncode != 0:
        skip("apt-get update failed, so no kernel package can be had: " + r.stdout.strip()[-300:])
    r = run_quiet(["apt-cache", "depends", KERNEL_META_PACKAGE])
    names = [line.split(":", 1)[1].strip() for line in r.stdout.splitlines() if line.strip().startswith("Depends:")]
    names = [n for n in names if KERNEL_PACKAGE.match(n)]
    if not names:
        skip("%s names no linux-image-6.1.*-amd64 package: %s" % (KERNEL_META_PACKAGE, r.stdout.strip()[-300:]))
    package = names[0]
    unpack = tempfile.mkdtemp(prefix="kernel-", dir=cache_dir)
    try:
        # The download runs as root: apt's sandbox user cannot write into the build folder.
        r = run_quiet(["apt-get", "download", "-o", "APT::Sandbox::User=root", package], cwd=unpack)
        debs = glob.glob(os.path.join(unpack, "*.deb"))
        if r.returncode != 0 or not debs:
            skip("cannot download %s: %s" % (package, r.stdout.strip()[-300:]))
        tree = os.path.join(unpack, "tree")
        r = run_quiet(["dpkg-deb", "-x", debs[0], tree])
        if r.returncode != 0:
            skip("cannot unpack %s: %s" % (debs[0], r.stdout.strip()))
        kernels = glob.glob(os.path.join(tree, "boot", "vmlinuz-*"))
        if len(kernels) != 1:
            skip("%s holds no single boot/vmlinuz-*" % package)
        staged = os.path.join(unpack, "kernel")
        os.makedirs(os.path.join(staged, "modules"))
        shutil.copy(kernels[0], os.path.join(staged, "vmlinuz"))
        for module in MODULES:
            found = []
            for name in {module, module.replace("-", "_"), module.replace("_", "-")}:
                found += glob.glob(os.path.join(tree, "lib", "modules", "*", "kernel", "**", name + ".ko*"),
                                   recursive=True)
            if not found:
                skip("%s has no module %s" % (package, module))
            # busybox's insmod loads plain .ko files only.
            target = os.path.join(staged, "modules", module + ".ko")
            source = found[0]
            decompress = {".xz": ["xz", "-dc"], ".zst": ["zstd", "-dc"], ".gz": ["gzip", "-dc"]}
            suffix = os.path.splitext(source)[1]
            if suffix in decompress:
                with open(target, "wb") as out:
                    if subprocess.run(decompress[suffix] + [source], stdout=out).returncode != 0:
                        skip("cannot decompress " + source)
            else:
                shutil.copy(source, target)
        with open(os.path.join(staged, "package"), "w") as f:
            f.write(os.path.basename(debs[0]) + "\n")
        shutil.rmtree(kernel_dir, ignore_errors=True)
        os.rename(staged, kernel_dir)
    finally:
        shutil.rmtree(unpack, ignore_errors=True)
    return kernel_dir, open(stamp).read().strip()


def chip_model_program(cache_dir):
    """The usb-chip-model program for the guest (a static x86-64 build of tests/vm/usb_chip_model, kept in
    cache_dir/bin and rebuilt when a source is newer), or None where that folder is not in this tree.
    Raises RuntimeError when it does not build."""
    source = os.path.join(HERE, "usb_chip_model")
    if not os.path.isfile(os.path.join(source, "build.py")):
        return None
    sys.path.insert(0, source)
    from build import build_chip_model  # noqa: E402  (the chip models' own build)
    return build_chip_model(os.path.join(cache_dir, "bin"))


# --- the images and the initramfs ---------------------------------------------------------------

def make_images(tool, work):
    """Three images, each with the segment files it was packed from: the segments are the oracle
    for the emulator's memory. Sizes: `main` takes about 1.5 s on the line, `long` has a second
    segment of 5 s to pull the adapter in, `station` is short."""
    sizes = {"main": (3000, 5000, 8000), "long": (1000, 60000, 2000), "station": (1000, 1500, 2000)}
    key = os.path.join(work, "key.hex")
    with open(key, "w") as f:
        f.write(KEY_HEX + "\n")
    images = {}
    for name, lengths in sizes.items():
        segments = [os.urandom(n) for n in lengths]
        files = []
        for entry, data in enumerate(segments):
            files.append(os.path.join(work, "%s.seg%d" % (name, entry)))
            with open(files[-1], "wb") as f:
                f.write(data)
        for cipher, extra in (("plain", []), ("aes", ["--key-file", key])):
            if name != "main" and cipher == "aes":
                continue
            path = os.path.join(work, "%s-%s.img" % (name, cipher))
            r = run_quiet([tool, "pack", "-o", path, "--seg0", files[0], "--seg1", files[1], "--seg2", files[2],
                           "--info", "0102030405060708"] + extra)
            if r.returncode != 0:
                raise SystemExit("vm: comflash pack failed: " + r.stdout)
            images["%s-%s" % (name, cipher)] = {"path": path, "guest": "/images/" + os.path.basename(path),
                                                "segments": segments}
    return images


def shared_libraries(program):
    """The files ldd names for `program`: (path it resolved to, real file)."""
    r = run_quiet(["ldd", program])
    if r.returncode != 0:
        return []  # a static program
    found = []
    for line in r.stdout.splitlines():
        match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if match:
            found.append((match.group(1), os.path.realpath(match.group(1))))
    return found


def build_initramfs(work, build_dir, kernel_dir, images, chip_model=None):
    root = os.path.join(work, "initramfs")
    for folder in ("bin", "images", "lib/modules", "usr/lib/x86_64-linux-gnu"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)

    def put(source, path, mode=None):
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.chmod(target, mode if mode is not None else os.stat(source).st_mode & 0o777)

    busybox = shutil.which("busybox") or "/bin/busybox"
    tool = os.path.join(build_dir, "bin", "comflash")
    put(busybox, "/bin/busybox", 0o755)
    put(tool, "/bin/comflash", 0o755)
    put(os.path.join(HERE, "guest_init.sh"), "/init", 0o755)
    if chip_model is not None:
        put(chip_model, "/bin/usb-chip-model", 0o755)  # static: no libraries to add
    for program in (busybox, tool):
        for path, real in shared_libraries(program):
            # The library from the build goes where the package installs it; the system's stay where ldd found them.
            if real.startswith(os.path.realpath(build_dir)):
                path = "/usr/lib/x86_64-linux-gnu/" + os.path.basename(path)
            put(real, path)
    for module in MODULES:
        put(os.path.join(kernel_dir, "modules", module + ".ko"), "/lib/modules/%s.ko" % module, 0o644)
    with open(os.path.join(root, "lib", "modules", "order"), "w") as f:
        f.write("".join(module + "\n" for module in dict.fromkeys(MODULES)))  # each once, in its first place
    for image in images.values():
        put(image["path"], image["guest"], 0o644)
    initrd = os.path.join(work, "initramfs.cpio.gz")
    with open(initrd, "wb") as out:
        files = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root, input=files,
                                 stdout=subprocess.PIPE, check=True).stdout
        out.write(subprocess.run(["gzip", "-1"], input=archive, stdout=subprocess.PIPE, check=True).stdout)
    return initrd


# --- QEMU, its monitor and the guest's control line ---------------------------------------------

class Timeout(Exception):
    pass


class Qmp:
    """QEMU's machine protocol on a unix socket: commands and the events that come between."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise Timeout("QEMU's monitor socket did not appear")
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb", buffering=0)
        self.events = []
        self.read_message()  # the greeting
        self.execute("qmp_capabilities")

    def read_message(self):
        line = self.file.readline()
        if not line:
            raise Timeout("QEMU closed its monitor")
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.file.write((json.dumps(message) + "\n").encode())
        while True:
            reply = self.read_message()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise RuntimeError("QMP %s: %s" % (command, reply["error"].get("desc")))
            else:
                return reply["return"]

    def wait_event(self, name, timeout, **data):
        """The first event `name` whose data holds `data`, taken from those already read or still to come."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["event"] == name and all(event.get("data", {}).get(k) == v for k, v in data.items()):
                    self.events.remove(event)
                    return event
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise Timeout("no %s event within %d s" % (name, timeout))
            self.events.append(self.read_message())


class Line:
    """A guest serial line: the host end of QEMU's pseudo-terminal for it.

    The held descriptor keeps the line open for the machine's whole life, as a cable stays
    plugged in: QEMU attaches its FTDI adapter only once the host end is open, and treats the
    last close as the adapter's end. Raw, so that nothing is echoed back to the guest."""

    def __init__(self, name, driver, pty):
        self.name, self.driver, self.pty = name, driver, pty
        self.guest_port = None
        self.fd = os.open(pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)

    def close(self):
        os.close(self.fd)


class Command:
    def __init__(self, rc, lines):
        self.rc, self.lines = rc, lines
        self.text = "\n".join(lines)

    def events(self, kind=None):
        found = []
        for line in self.lines:
            if line.startswith("{"):
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if kind is None or event.get("event") == kind:
                    found.append(event)
        return found


class Vm:
    """QEMU with its lines held open, its monitor, and the guest's control line once it has booted."""

    def __init__(self, work, kernel_dir, initrd, accel, usb_serial):
        self.work, self.accel = work, accel
        self.console_log = os.path.join(work, "console-%s.log" % accel)
        # A short path of its own: a unix socket's path may not pass 107 bytes, the build folder's might.
        self.socket_dir = tempfile.mkdtemp(prefix="comflash-vm-")
        self.qmp_path = os.path.join(self.socket_dir, "qmp.sock")
        self.qemu_log = open(os.path.join(work, "qemu-%s.log" % accel), "w")
        command = [
            "qemu-system-x86_64", "-machine", "pc", "-accel", accel, "-smp", "2", "-m", "512",
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", initrd,
            "-append", "console=ttyS0 panic=-1 loglevel=4",
            "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
            "-chardev", "file,id=console,path=" + self.console_log,
            "-device", "isa-serial,chardev=console,index=0",
            "-chardev", "pty,id=isa", "-device", "isa-serial,chardev=isa,index=1",
            "-chardev", "pty,id=pci", "-device", "pci-serial,chardev=pci,addr=05,id=pci",
            # The guest's init looks for its control line in slot 6.
            "-chardev", "pty,id=control", "-device", "pci-serial,chardev=control,addr=06",
            "-device", "qemu-xhci,id=xhci", "-chardev", "pty,id=ftdi",
            "-device", "usb-serial,bus=xhci.0,chardev=ftdi,id=ftdi,serial=" + usb_serial,
        ]
        self.lines, self.control, self.qmp, self.sequence, self.buffer = {}, None, None, 0, b""
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.qemu_log,
                                        stderr=subprocess.STDOUT, preexec_fn=die_with_parent)

    def connect(self):
        """Holds every line open, then waits for the guest's control line."""
        self.qmp = Qmp(self.qmp_path, time.monotonic() + 20)
        ptys = {c["label"]: c["filename"][len("pty:"):] for c in self.qmp.execute("query-chardev")
                if c["filename"].startswith("pty:")}
        self.lines = {"isa": Line("isa", "8250 ISA", ptys["isa"]), "pci": Line("pci", "8250 PCI", ptys["pci"]),
                      "ftdi": Line("ftdi", "ftdi_sio", ptys["ftdi"])}
        self.control = Line("control", "control", ptys["control"])
        ready = self.read_until(lambda text: re.search(rb"READY (\S+) (\S+)\n", text), BOOT_TIMEOUT_S)
        self.boot_seconds = time.monotonic() - self.started
        self.guest_uptime = float(ready.group(1))
        self.control.guest_port = ready.group(2).decode()

    def read_until(self, found, timeout, on_line=None, on_idle=None):
        """Reads the control line until found(buffer) gives a match; on_line sees each whole line on the way,
        on_idle is called every 0.2 s without output."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            match = found(self.buffer)
            while on_line is not None and b"\n" in self.buffer[seen:]:
                end = self.buffer.index(b"\n", seen)
                on_line(self.buffer[seen:end].decode(errors="replace"))
                seen = end + 1
            if match:
                self.buffer = self.buffer[match.end():]
                return match
            left = deadline - time.monotonic()
            if self.process.poll() is not None:
                raise Timeout("QEMU ended (exit code %s)" % self.process.returncode)
            if left <= 0:
                raise Timeout("the guest did not answer within %d s" % timeout)
            if select.select([self.control.fd], [], [], min(left, 0.2))[0]:
                try:
                    self.buffer += os.read(self.control.fd, 65536)
                except BlockingIOError:
                    pass
            elif on_idle is not None:
                on_idle()

    def run(self, command, timeout=60, on_line=None, on_idle=None):
        """Runs a shell command in the guest; on_line sees its output line by line as it comes."""
        self.sequence += 1
        ident = str(self.sequence)
        os.write(self.control.fd, ("%s %s\n" % (ident, base64.b64encode(command.encode()).decode())).encode())
        marker = re.compile(rb"\x1eEND " + ident.encode() + rb" (\d+)\n")
        match = self.read_until(lambda text: marker.search(text), timeout, on_line, on_idle)
        output = match.string[:match.start()].decode(errors="replace").splitlines()
        return Command(int(match.group(1)), output)

    def console(self):
        try:
            return open(self.console_log, errors="replace").read()
        except OSError:
            return ""

    def stop(self):
        # Killed, not powered off: the guest keeps nothing, and a command it still runs would hold a poweroff back.
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for line in list(self.lines.values()) + [self.control]:
            if line is not None:
                line.close()
        self.lines, self.control = {}, None
        self.qemu_log.close()
        shutil.rmtree(self.socket_dir, ignore_errors=True)


def boot(work, kernel_dir, initrd, usb_serial):
    """TCG, or KVM where the processor offers it and a boot on it succeeds."""
    accels = ["tcg"]
    if re.search(r"\b(vmx|svm)\b", open("/proc/cpuinfo").read()) and os.access("/dev/kvm", os.R_OK | os.W_OK):
        accels.insert(0, "kvm")
    for accel in accels:
        vm = Vm(work, kernel_dir, initrd, accel, usb_serial)
        try:
            vm.connect()
            return vm
        except (Timeout, RuntimeError, OSError) as e:
            console = vm.console()
            vm.stop()
            if accel == accels[-1]:
                raise Timeout("%s; the guest's console ends with:\n%s" % (e, console[-2000:]))
            print("vm: booting with %s failed (%s); trying %s" % (accel, e, accels[-1]))


# --- the device side ----------------------------------------------------------------------------

class Emulator:
    """`comflash emulate --tty` on a line's host end, paced, with its dump and request log."""

    def __init__(self, tool, work, line, name, faults=()):
        termios.tcflush(line.fd, termios.TCIFLUSH)  # what the guest sent while nobody served the line
        self.dump = os.path.join(work, name + ".dump")
        self.log = os.path.join(work, name + ".log.jsonl")
        self.out = os.path.join(work, name + ".emulate.out")
        command = [tool, "emulate", "--tty", line.pty, "--pace", "--dump", self.dump, "--log", self.log]
        for rule in faults:
            command += ["--fault", rule]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=open(self.out, "w"),
                                        stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while not open(self.out).read().startswith("TTY "):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("comflash emulate --tty did not start: " + open(self.out).read())
            time.sleep(0.02)

    def stop_reading(self):
        """The Action that makes the far end stop reading (and answering), as a hung firmware: SIGSTOP, from
        the host."""
        return Action(on_host=lambda: os.kill(self.process.pid, signal.SIGSTOP))

    def stop(self, check=True):
        """Stops it (its memory goes to the dump) and returns its request log."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
        try:
            rc = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            rc = self.process.wait()
        if rc != 0 and check:
            raise RuntimeError("comflash emulate exited with %d: %s" % (rc, open(self.out).read()))
        return [json.loads(line) for line in open(self.log) if line.strip()]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def memory(self):
        found = {}
        for path in glob.glob(os.path.join(self.dump, "*.bin")):
            found[int(os.path.basename(path)[:-4], 16)] = open(path, "rb").read()
        return found


class GuestEmulator:
    """`comflash emulate --tty` in the guest, on the device side of a gadget (a USB device the guest presents
    to itself), paced; its dump and request log are read back over the control line."""

    def __init__(self, vm, work, tty, name, faults=()):
        self.vm, self.name, self.work = vm, name, work
        base = "/tmp/" + name
        self.dump, self.log, self.out, self.pid, self.rc = (base + suffix for suffix in (
            ".dump", ".log.jsonl", ".emulate.out", ".pid", ".rc"))
        command = "comflash emulate --tty %s --pace --dump %s --log %s" % (tty, self.dump, self.log)
        command += "".join(" --fault " + rule for rule in faults)
        r = vm.run("(%s </dev/null >%s 2>&1 & echo $! >%s; wait $!; echo $? >%s) >/dev/null 2>&1 &" % (
            command, self.out, self.pid, self.rc))
        expect(r.rc == 0, "comflash emulate did not start in the guest: " + r.text)
        r = vm.run("i=0; until grep -q '^TTY ' %s 2>/dev/null || [ -e %s ] || [ $i -ge 100 ]; do sleep 0.05; "
                   "i=$((i+1)); done; grep -q '^TTY ' %s || { cat %s; false; }" % (self.out, self.rc, self.out, self.out))
        if r.rc != 0:
            raise RuntimeError("comflash emulate --tty %s did not start in the guest: %s" % (tty, r.text))

    def stop_reading(self):
        """SIGSTOP, from inside the guest: the control line carries the download meanwhile."""
        return Action(in_guest="kill -STOP $(cat %s)" % self.pid)

    def stop(self, check=True):
        r = self.vm.run("kill -CONT $(cat {pid}) 2>/dev/null; kill -TERM $(cat {pid}) 2>/dev/null; i=0; "
                        "while [ ! -e {rc} ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                        "[ -e {rc} ] || kill -KILL $(cat {pid}); cat {rc}".format(pid=self.pid, rc=self.rc))
        rc = int(r.lines[-1]) if r.lines and r.lines[-1].strip().isdigit() else None
        if rc != 0 and check:
            raise RuntimeError("comflash emulate in the guest exited with %s: %s" % (
                rc, self.vm.run("cat " + self.out).text))
        r = self.vm.run("cat %s" % self.log)
        lines = [line for line in r.lines if line.startswith("{")]
        with open(os.path.join(self.work, self.name + ".log.jsonl"), "w") as f:
            f.write("".join(line + "\n" for line in lines))  # kept with the host's emulators' logs
        return [json.loads(line) for line in lines]

    def kill(self):
        pass  # it ends with the guest

    def memory(self):
        r = self.vm.run("for f in %s/*.bin; do [ -e \"$f\" ] && echo \"@file ${f##*/}\" && base64 \"$f\"; done; true"
                        % self.dump, timeout=120)
        found, name = {}, None
        for line in r.lines:
            if line.startswith("@file "):
                name = line[len("@file "):]
                found[int(name[:-4], 16)] = b""
            elif name is not None:
                found[int(name[:-4], 16)] += base64.b64decode(line.strip())
        return found


class Action:
    """Something done to a line while a download runs on it: a shell command the guest runs itself, or a
    function the host calls (QMP, a signal to the host's emulator)."""

    def __init__(self, in_guest=None, on_host=None):
        self.in_guest, self.on_host = in_guest, on_host


def memory_problem(emulator, segments, entries=(0, 1, 2)):
    """None when the emulator's memory holds exactly these entries' segments at their addresses."""
    memory = emulator.memory()
    expected = {ADDRESSES[e]: segments[e] for e in entries}
    if sorted(memory) != sorted(expected):
        return "memory holds %s, expected %s" % ([hex(a) for a in sorted(memory)], [hex(a) for a in sorted(expected)])
    for address, data in expected.items():
        if memory[address] != data:
            return "memory at 0x%08X differs from its segment (%d bytes, expected %d)" % (
                address, len(memory[address]), len(data))
    return None


def line_minimum_s(log):
    return (line_bench.logged_line_bytes(log) * line_bench.BYTE_US + line_bench.PAUSES_US) / 1e6


# --- the driver families ------------------------------------------------------------------------

class Family:
    """A kind of serial port the tool meets in the guest: its port there, the device at the line's far end,
    and how its adapter is pulled. Every family runs the same checks (the loop in main)."""

    vid_pid = None  # a USB adapter's ("vid", "pid") as `comflash ports` gives them
    serial = None  # its USB serial number, where it has one

    def __init__(self, name, driver):
        self.name, self.driver = name, driver  # the name the checks and ratios print; the guest driver's
        self.guest_port = None

    def plug(self, stage):
        """Makes the port appear in the guest (where the stage does that itself); returns a detail or None."""
        return None

    def device(self, stage, name, faults=()):
        raise NotImplementedError

    def pull(self, stage):
        """The Action that takes the adapter away mid-download."""
        raise NotImplementedError

    def after_pull(self, stage):
        """Waits until the pull has gone through everywhere."""

    def after_stall(self, stage):
        """Brings the device back after its far end stopped reading (where a new emulator is not enough)."""

    def unplug(self, stage):
        """Takes what plug made away, whatever the checks left, so that the next family starts clean."""


class QemuLine(Family):
    """A port on one of QEMU's emulated devices; the device side is the emulator on the host end of the
    pseudo-terminal QEMU joined to it."""

    def __init__(self, line, driver, pull_description, qmp_id=None):
        self.line = line
        Family.__init__(self, line.driver, driver)
        self.pull_description, self.qmp_id = pull_description, qmp_id

    @property
    def guest_port(self):
        return self.line.guest_port  # Stage.check_lines finds it

    @guest_port.setter
    def guest_port(self, port):
        self.line.guest_port = port

    def device(self, stage, name, faults=()):
        return stage.track(Emulator(stage.tool, stage.work, self.line, name, faults))

    def pull(self, stage):
        if self.qmp_id is not None:
            return Action(on_host=lambda: stage.vm.qmp.execute("device_del", id=self.qmp_id))
        # The port's device let go by its driver, as sysfs offers for any driver.
        return Action(in_guest="d=$(readlink -f /sys/class/tty/%s/device); echo ${d##*/} >$d/driver/unbind" %
                      os.path.basename(self.guest_port))

    def after_pull(self, stage):
        if self.qmp_id is not None:
            stage.vm.qmp.wait_event("DEVICE_DELETED", 10, device=self.qmp_id)


class FtdiLine(QemuLine):
    vid_pid = ("0403", "6001")

    def __init__(self, line, serial):
        QemuLine.__init__(self, line, "ftdi_sio", "QMP device_del", qmp_id="ftdi")
        self.serial = serial


class GuestGadget(Family):
    """A USB device the guest presents to itself on dummy_hcd: the guest's own driver takes it as it would a
    plugged adapter, and the emulator runs in the guest on the gadget's device side."""

    def __init__(self, name, vid_pid, serial):
        Family.__init__(self, name, name)
        self.vid_pid, self.serial = vid_pid, serial
        self.device_tty = None

    def device(self, stage, name, faults=()):
        return stage.track(GuestEmulator(stage.vm, stage.work, self.device_tty, name, faults))

    def find_port(self, stage, timeout=20):
        """The guest's port for this adapter, by its VID:PID."""
        deadline = time.monotonic() + timeout
        while True:
            for port, p in stage.guest_ports().items():
                if (p.get("vid"), p.get("pid")) == self.vid_pid:
                    return port
            expect(time.monotonic() < deadline, "no port with VID:PID %s:%s in the guest after %d s: %s" % (
                self.vid_pid + (timeout, stage.vm.run("dmesg | tail -8").text)))
            time.sleep(0.3)


class AcmGadget(GuestGadget):
    """A CDC ACM function in configfs: the guest's cdc_acm driver gives /dev/ttyACM0, the gadget's side is
    /dev/ttyGS0. Pulled by unbinding the gadget from its controller, as a board's USB cable pulled."""

    GADGET = "/sys/kernel/config/usb_gadget/comflash_acm"

    def __init__(self):
        # The VID:PID Linux's own serial gadget uses in its ACM mode.
        GuestGadget.__init__(self, "cdc_acm", ("0525", "a4a7"), "VMACM-1")
        self.pull_description = "gadget unbound from dummy_udc"

    def plug(self, stage):
        g = self.GADGET
        r = stage.vm.run(
            "set -e; mkdir -p {g}/strings/0x409 {g}/configs/c.1/strings/0x409 {g}/functions/acm.0; "
            "echo 0x{vid} >{g}/idVendor; echo 0x{pid} >{g}/idProduct; "
            "echo comflash >{g}/strings/0x409/manufacturer; echo 'VM ACM board' >{g}/strings/0x409/product; "
            "echo {serial} >{g}/strings/0x409/serialnumber; echo ACM >{g}/configs/c.1/strings/0x409/configuration; "
            "ln -s {g}/functions/acm.0 {g}/configs/c.1/; ls /sys/class/udc | head -1 >{g}/UDC; "
            "echo /dev/ttyGS$(cat {g}/functions/acm.0/port_num)".format(
                g=g, vid=self.vid_pid[0], pid=self.vid_pid[1], serial=self.serial))
        expect(r.rc == 0 and r.lines, "the ACM gadget could not be made: " + r.text)
        self.device_tty = r.lines[-1].strip()
        self.guest_port = self.find_port(stage)
        return "configfs ACM gadget on %s: the guest's cdc_acm gives %s, the device side is %s" % (
            stage.vm.run("cat %s/UDC" % g).text.strip(), self.guest_port, self.device_tty)

    def pull(self, stage):
        return Action(in_guest="echo >%s/UDC" % self.GADGET)

    def after_pull(self, stage):
        r = stage.vm.run("i=0; while [ -e %s ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; [ ! -e %s ]" % (
            self.guest_port, self.guest_port))
        expect(r.rc == 0, "%s still there 5 s after the gadget was unbound" % self.guest_port)

    def after_stall(self, stage):
        # The board is reset, as a hung one must be: the gadget's side (u_serial) was seen, once in several
        # runs, not to read again after its tty had been closed full.
        r = stage.vm.run("echo >{g}/UDC; i=0; while [ -e {port} ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); "
                         "done; ls /sys/class/udc | head -1 >{g}/UDC".format(g=self.GADGET, port=self.guest_port))
        expect(r.rc == 0, "the ACM gadget could not be bound again: " + r.text)
        self.guest_port = self.find_port(stage)

    def unplug(self, stage):
        stage.vm.run("[ -z \"$(cat %s/UDC 2>/dev/null)\" ] || echo >%s/UDC" % (self.GADGET, self.GADGET))


class ChipModel(GuestGadget):
    """An adapter chip modelled in user space (tests/vm/usb_chip_model) and presented through FunctionFS on
    dummy_hcd: the guest's own driver for that chip takes it, and the model joins the chip's bulk data to a
    pseudo-terminal whose slave (the device side) it links at TTYLINK. SIGTERM unbinds it: the pull."""

    # VID:PID and the name the guest's usb-serial driver registers.
    CHIPS = {"ch341": (("1a86", "7523"), "ch341-uart"), "cp210x": (("10c4", "ea60"), "cp210x"),
             "pl2303": (("067b", "2303"), "pl2303")}

    def __init__(self, chip):
        ids, driver = self.CHIPS[chip]
        GuestGadget.__init__(self, chip, ids, None)
        self.driver = driver
        self.device_tty = "/tmp/%s.tty" % chip
        self.files = {k: "/tmp/%s.model.%s" % (chip, k) for k in ("out", "pid", "rc")}
        self.pull_description = "usb-chip-model ended (SIGTERM), its gadget unbound"

    def plug(self, stage):
        r = stage.vm.run("(usb-chip-model {chip} {tty} </dev/null >{out} 2>&1 & echo $! >{pid}; wait $!; "
                         "echo $? >{rc}) >/dev/null 2>&1 &".format(chip=self.name, tty=self.device_tty, **self.files))
        expect(r.rc == 0, "usb-chip-model did not start: " + r.text)
        # It says "ready TTYLINK" once the guest's driver has made its tty.
        r = stage.vm.run("i=0; until grep -q '^ready ' {out} || [ -e {rc} ] || [ $i -ge 600 ]; do sleep 0.05; "
                         "i=$((i+1)); done; grep -q '^ready ' {out} || {{ cat {out}; false; }}".format(**self.files),
                         timeout=60)
        expect(r.rc == 0, "usb-chip-model %s was not ready within 30 s: %s" % (self.name, r.text))
        self.guest_port = self.find_port(stage)
        return "usb-chip-model %s: the guest's %s gives %s, the device side is %s" % (
            self.name, self.driver, self.guest_port, self.device_tty)

    def pull(self, stage):
        return Action(in_guest="kill -TERM $(cat %s)" % self.files["pid"])

    def unplug(self, stage):
        stage.vm.run("[ -e {rc} ] || kill -TERM $(cat {pid}) 2>/dev/null; i=0; while [ ! -e {rc} ] && [ $i -lt 100 ]; "
                     "do sleep 0.05; i=$((i+1)); done; true".format(**self.files))

    def after_pull(self, stage):
        r = stage.vm.run("i=0; while {{ [ -e {port} ] || [ ! -e {rc} ]; }} && [ $i -lt 100 ]; do sleep 0.05; "
                         "i=$((i+1)); done; [ ! -e {port} ] && cat {rc}".format(port=self.guest_port, **self.files))
        expect(r.rc == 0, "%s still there or usb-chip-model still running 5 s after SIGTERM" % self.guest_port)
        said = stage.vm.run("cat " + self.files["out"]).lines
        expect(r.lines and r.lines[-1].strip() == "0", "usb-chip-model %s exited with %s after SIGTERM: %s" % (
            self.name, r.text.strip(), " | ".join(said)))
        # The model says so of every request it does not know: the driver asked what the model does not answer.
        unknown = [line for line in said if "unknown" in line]
        expect(not unknown, "the %s driver sent requests the model does not know: %s" % (
            self.driver, " | ".join(unknown)))


# --- the checks ---------------------------------------------------------------------------------

class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


class Stage:
    def __init__(self, tool, work, images):
        self.tool, self.work, self.images = tool, work, images
        self.passed = self.failed = 0
        self.ratios = []
        self.figures = []  # (family, what, detail): the pull and stall figures, printed at the end
        self.vm = None
        self.emulators = []

    def check(self, name, function, *arguments):
        try:
            detail = function(*arguments)
            self.passed += 1
            print("vm: ok %s%s" % (name, ": " + detail if detail else ""), flush=True)
        except (CheckFailed, RuntimeError, Timeout, OSError, ValueError, KeyError) as e:
            self.failed += 1
            print("vm: FAIL %s: %s" % (name, e), flush=True)
            if isinstance(e, Timeout):
                raise

    def track(self, emulator):
        self.emulators.append(emulator)
        return emulator

    def stop_emulator(self, emulator, check=True):
        self.emulators.remove(emulator)
        return emulator.stop(check)

    def stop_all(self):
        for emulator in self.emulators:
            emulator.kill()
        if self.vm is not None:
            self.vm.stop()

    def guest_ports(self):
        r = self.vm.run("comflash ports --json")
        expect(r.rc == 0, "comflash ports exited with %d: %s" % (r.rc, r.text))
        return {p["port"]: p for p in r.events("port")}

    def check_lines(self, usb_serial):
        """The guest's name for each line, from its sysfs (ttyS1 at the ISA address, the PCI UART by slot), and
        each line carrying bytes from its host end: only then has QEMU seen that end open."""
        r = self.vm.run('for t in /sys/class/tty/ttyS*; do echo "${t##*/} $(readlink $t/device)"; done')
        devices = dict(line.split(" ", 1) for line in r.lines if " " in line)
        ttys = [t for t, d in devices.items() if d.endswith("/0000:00:05.0")]
        expect(len(ttys) == 1, "no single ttyS for the PCI UART in slot 5: %s" % devices)
        self.vm.lines["pci"].guest_port = "/dev/" + ttys[0]
        self.vm.lines["isa"].guest_port = "/dev/ttyS1"
        for name in ("isa", "pci"):
            self.line_up(self.vm.lines[name])
        # QEMU attaches the FTDI adapter once it has seen the host end open.
        self.vm.lines["ftdi"].guest_port = self.wait_for_adapter(usb_serial)
        return ", ".join("%s %s" % (line.driver, line.guest_port) for line in self.vm.lines.values()) + \
            ", control " + self.vm.control.guest_port

    def wait_for_adapter(self, serial, timeout=30):
        """The FTDI adapter with this serial number as the guest lists it; its port name."""
        deadline = time.monotonic() + timeout
        while True:
            for port, p in self.guest_ports().items():
                if p.get("serial") == serial:
                    return port
            expect(time.monotonic() < deadline, "no port with serial %s in the guest after %d s" % (serial, timeout))
            time.sleep(0.3)

    def line_up(self, line):
        """A byte written at the host end reaches the guest's port."""
        def nudge(_=None):
            os.write(line.fd, b"\x55")
        r = self.vm.run("stty -F %s raw -echo 115200 && timeout 10 head -c 1 %s | od -An -tx1"
                        % (line.guest_port, line.guest_port), timeout=20, on_idle=nudge)
        expect(r.rc == 0 and "55" in r.text, "no byte from the host end reached %s: %s" % (line.guest_port, r.text))

    # Each check returns a short detail for its line, or raises CheckFailed.

    def check_port_list(self, usb_serial):
        """Before any gadget is made: the guest lists exactly its UARTs and the FTDI adapter."""
        ports = self.guest_ports()
        pci = self.vm.lines["pci"].guest_port
        expected = {"/dev/ttyS0", "/dev/ttyS1", pci, self.vm.control.guest_port, "/dev/ttyUSB0"}
        expect(set(ports) == expected, "listed %s, expected %s" % (sorted(ports), sorted(expected)))
        usb = ports["/dev/ttyUSB0"]
        expect((usb["vid"], usb["pid"], usb["serial"], usb["driver"]) == ("0403", "6001", usb_serial, "ftdi_sio"),
               "ttyUSB0: %s" % usb)
        for port in ("/dev/ttyS0", "/dev/ttyS1", pci):
            expect(ports[port]["vid"] is None and not ports[port]["hidden"], "%s: %s" % (port, ports[port]))
        return "%s; ttyUSB0 0403:6001 serial %s, driver ftdi_sio" % (
            ", ".join("%s driver %s" % (p, ports[p]["driver"]) for p in sorted(ports) if "ttyS" in p), usb_serial)

    def flash(self, family, image, name, faults=(), expected_failed_attempts=0):
        """A paced download through the guest's driver; the emulator's memory must equal the segments."""
        emulator = family.device(self, name, faults)
        try:
            r = self.vm.run("comflash flash --port %s --json %s" % (family.guest_port, image["guest"]), timeout=120)
        finally:
            log = self.stop_emulator(emulator)
        results = r.events("result")
        expect(r.rc == 0 and len(results) == 1 and results[0]["result"] == "RESULT_OK",
               "exit code %d: %s" % (r.rc, r.text[-600:]))
        result = results[0]
        expect(result["failed_attempts"] == expected_failed_attempts,
               "%d failed attempts, expected %d" % (result["failed_attempts"], expected_failed_attempts))
        problem = memory_problem(emulator, image["segments"])
        expect(problem is None, problem)
        return result, log, r

    def flash_watched(self, name, family, image, action, entry=None, bytes_done=0, after=""):
        """A download in the guest that `action` meets once a progress event (of table entry `entry`, if given)
        shows more than `bytes_done` bytes acknowledged. The guest stamps with its uptime the action, each
        change of the failed attempts' count in the progress, the result and the tool's exit; then runs `after`
        (its output goes with the rest). Returns the tool's output as a Command with the tool's exit code, the
        times {"act": s, "failures": [(count, s)...], "result": s, "exit": s, "rc": n} and the whole output."""
        match = '*\'"event":"progress"\'*' + ('\'"entry":%d,\'*' % entry if entry is not None else "")
        command = """
stamp() { cut -d' ' -f1 /proc/uptime; }
{ comflash flash --port %(port)s --json %(image)s 2>&1; echo "@exit $? $(stamp)"; } | {
acted= failed=0
while IFS= read -r l; do
    case $l in
    *'"event":"progress"'*)
        f=${l#*'"failed_attempts":'}; f=${f%%%%,*}
        if [ "$f" != "$failed" ]; then failed=$f; echo "@failed $f $(stamp)"; fi;;
    *'"event":"result"'*) echo "@result $(stamp)";;
    esac
    echo "$l"
    [ -z "$acted" ] || continue
    case $l in %(match)s)
        b=${l#*'"bytes_done":'}; b=${b%%%%,*}
        if [ "$b" -gt %(bytes_done)d ]; then acted=1; echo "@act $(stamp)"; %(action)s; fi;;
    esac
done; }
%(after)s
""" % {"port": family.guest_port, "image": image["guest"], "match": match, "bytes_done": bytes_done,
       "action": action.in_guest or ":", "after": after}

        def on_line(text):
            if text.startswith("@act ") and action.on_host is not None:
                action.on_host()
        r = self.vm.run(command, timeout=120, on_line=on_line)
        with open(os.path.join(self.work, name + ".flash.out"), "w") as f:
            f.write(r.text + "\n")
        times = {"act": None, "failures": [], "result": None, "exit": None, "rc": None}
        for line in r.lines:
            words = line.split()
            if line.startswith("@act "):
                times["act"] = float(words[1])
            elif line.startswith("@failed "):
                times["failures"].append((int(words[1]), float(words[2])))
            elif line.startswith("@result "):
                times["result"] = float(words[1])
            elif line.startswith("@exit "):
                times["rc"], times["exit"] = int(words[1]), float(words[2])
        expect(times["exit"] is not None, "the download did not end: " + r.text[-400:])
        # The tool's own exit code, not the watcher's.
        return Command(times["rc"], [line for line in r.lines if not line.startswith("@")]), times, r

    def check_ports(self, family):
        """`comflash ports --json` lists the family's port with its driver, and a USB adapter's VID:PID."""
        ports = self.guest_ports()
        expect(family.guest_port in ports, "%s not listed: %s" % (family.guest_port, sorted(ports)))
        p = ports[family.guest_port]
        expect(p["driver"] == family.driver and not p["hidden"], "%s: %s" % (family.guest_port, p))
        if family.vid_pid is None:
            expect(p["vid"] is None, "%s: %s" % (family.guest_port, p))
            return "%s driver %s, no USB IDs" % (family.guest_port, p["driver"])
        expect((p["vid"], p["pid"]) == family.vid_pid and (family.serial is None or p["serial"] == family.serial),
               "%s: %s, expected %s:%s serial %s" % ((family.guest_port, p) + family.vid_pid + (family.serial,)))
        return "%s %s:%s serial %s, driver %s" % (family.guest_port, p["vid"], p["pid"], p["serial"], p["driver"])

    def port_open_close_s(self, family):
        """What the guest's driver itself takes to open and close the port as the tool left it (stty, no
        change): a fixed cost of each download that is not the tool's. pl2303's close waits its drain_delay,
        256 characters' time at the port's speed and at least 100 ms: 267 ms at 9600 baud, the speed the
        tool gives back before it closes."""
        r = self.vm.run("a=$(cut -d' ' -f1 /proc/uptime); stty -F %s >/dev/null; echo \"@took $a $(cut -d' ' -f1 "
                        "/proc/uptime)\"" % family.guest_port)
        took = [line.split() for line in r.lines if line.startswith("@took ")]
        expect(r.rc == 0 and took, "stty could not open %s: %s" % (family.guest_port, r.text))
        return float(took[0][2]) - float(took[0][1])

    def check_download(self, family, image_name):
        image = self.images[image_name]
        result, log, _ = self.flash(family, image, "%s-%s" % (family.name.replace(" ", "_"), image_name))
        port_cost = self.port_open_close_s(family)
        minimum = line_minimum_s(log)
        elapsed = result["elapsed_ms"] / 1000
        ratio = elapsed / minimum
        # The device's own time from each request's arrival to its reply's start, by its clock: an emulator
        # in the guest shares the guest's two emulated CPUs with the tool and the driver, and under load on the
        # host it was seen answering up to 0.2 s late.
        device_s = sum(r["reply_start_us"] - r["received_us"] for r in log if r["replied"]) / 1e6
        tool_ratio = (elapsed - port_cost - device_s) / minimum
        self.ratios.append((family.name, image_name, elapsed, minimum, ratio))
        detail = "%s, %d requests, %.3f s over a line minimum of %.3f s: ratio %.4f (%.4f without the driver's " \
            "own open and close, %.2f s, and the device's time to answer, %.2f s)" % (
                family.guest_port, len(log), elapsed, minimum, ratio, tool_ratio, port_cost, device_s)
        expect(tool_ratio <= RATIO_BOUND, "%s, bound %.2f" % (detail, RATIO_BOUND))
        return detail + ", memory equals the segments"

    def check_faults(self, family):
        # Request 1 (a data block) refused, then request 4 (a block of the segment's second attempt) unanswered.
        result, log, r = self.flash(family, self.images["main-plain"], "%s-faults" % family.name.replace(" ", "_"),
                                    ("wrong-code@request=1", "no-reply@request=4"), expected_failed_attempts=2)
        faulted = [request["faults"] for request in log if request["faults"]]
        expect(faulted == ["wrong-code", "no-reply"], "faults applied: %s" % faulted)
        reasons = [retry["reason"] for retry in r.events("retry")]
        expect(reasons == ["refused", "no-reply"], "the tool saw the retries as %s" % reasons)
        return "%s: a refused block and a missing reply cost 2 attempts, %.3f s, memory equals the segments" % (
            family.guest_port, result["elapsed_ms"] / 1000)

    def check_stall(self, family):
        """The far end stops reading after the first blocks: the download fails, and ends (its close
        included) within STALL_BOUND_S of its last failure; then the port opens again at once."""
        image = self.images["main-plain"]
        name = "%s-stall" % family.name.replace(" ", "_")
        emulator = family.device(self, name)
        reopen = "t=$(stamp); stty -F %s >/dev/null; echo \"@reopen $? $t $(stamp)\"" % family.guest_port
        try:
            r, times, raw = self.flash_watched(name, family, image, emulator.stop_reading(),
                                               bytes_done=2 * line_bench.MAX_BLOCK, after=reopen)
        finally:
            self.stop_emulator(emulator, check=False)
            family.after_stall(self)
        expect(times["act"] is not None, "the download ended before the far end stopped: " + r.text[-400:])
        results = r.events("result")
        expect(r.rc != 0 and results and results[-1]["result"] != "RESULT_OK",
               "exit code %d after the far end stopped reading: %s" % (r.rc, r.text[-400:]))
        # The last failure shows in the progress (the first reading with the final count), or, where the
        # download ended before the next reading, in the result.
        final = results[-1]["failed_attempts"]
        last = min([t for count, t in times["failures"] if count == final] +
                   ([times["result"]] if times["result"] is not None else []))
        took = times["exit"] - last
        reopened = [line.split() for line in raw.lines if line.startswith("@reopen ")]
        expect(reopened, "the port was not opened again: " + raw.text[-300:])
        reopen_rc, opened = int(reopened[0][1]), float(reopened[0][3]) - float(reopened[0][2])
        figure = "%d failed attempts (%s), exit code %d %.2f s after the far end stopped, %.2f s after the " \
            "last failure; opened again in %.2f s" % (results[-1]["failed_attempts"], results[-1].get("failure"),
                                                     r.rc, times["exit"] - times["act"], took, opened)
        self.figures.append((family.name, "stall", figure))
        expect(took <= STALL_BOUND_S and reopen_rc == 0 and opened <= REOPEN_BOUND_S,
               "%s; bounds %.1f s to the end and %.1f s to open again (stty exit code %d)" % (
                   figure, STALL_BOUND_S, REOPEN_BOUND_S, reopen_rc))
        return "%s: %s" % (family.guest_port, figure)

    def check_pull(self, family):
        """Pulls the adapter during the second segment; the flash must end at once with the lost port."""
        image = self.images["long-plain"]
        name = "%s-pull" % family.name.replace(" ", "_")
        emulator = family.device(self, name)
        # A few blocks of entry 1 (the second segment) acknowledged: entry 2 is programmed.
        try:
            r, times, _ = self.flash_watched(name, family, image, family.pull(self), entry=1,
                                             bytes_done=len(image["segments"][2]) + 3 * line_bench.MAX_BLOCK)
            family.after_pull(self)
        finally:
            self.stop_emulator(emulator, check=False)
        expect(times["act"] is not None, "the download ended before the adapter could be pulled: " + r.text[-400:])
        took = times["exit"] - times["act"]
        failures, failure = pull_failures(r, r.rc, took)
        problem = memory_problem(emulator, image["segments"], entries=(2,))
        if problem:
            failures.append("the first segment did not stay programmed: " + problem)
        messages = [line for line in r.lines if not line.startswith("{")]
        self.figures.append((family.name, "pull", "%s: ended %.2f s after, exit code %d, failure %s" % (
            family.pull_description, took, r.rc, failure)))
        expect(not failures, "ended %.2f s after the pull (%s) with exit code %d: %s; it printed: %s" % (
            took, family.pull_description, r.rc, "; ".join(failures), " | ".join(messages[-3:])))
        return "ended %.2f s after the pull (%s) with exit code 13: %s" % (
            took, family.pull_description, messages[-1] if messages else "")

    def check_replug(self, family, serial):
        self.vm.qmp.execute("device_add", driver="usb-serial", id="ftdi", bus="xhci.0", chardev="ftdi", serial=serial)
        family.guest_port = self.wait_for_adapter(serial)
        self.flash(family, self.images["main-plain"], "ftdi-replug")
        return "device_add serial %s: %s came back and a download through it succeeded" % (serial, family.guest_port)

    def check_station(self, family, serials):
        """`flash --watch --report` over plug cycles: one record per device, each with its own serial number."""
        image = self.images["station-plain"]
        self.vm.qmp.execute("device_del", id="ftdi")
        self.vm.qmp.wait_event("DEVICE_DELETED", 10, device="ftdi")
        emulator = family.device(self, "ftdi-station")
        try:
            # In the background, so that the control line stays free; SIGTERM stops it (a background job
            # of a script keeps SIGINT ignored).
            r = self.vm.run("(comflash flash --watch --port /dev/ttyUSB0 --json --report /tmp/station.jsonl %s "
                            ">/tmp/station.out 2>&1 & echo $! >/tmp/station.pid; wait $!; echo $? >/tmp/station.rc) "
                            ">/dev/null 2>&1 &" % image["guest"])
            expect(r.rc == 0, "the station did not start: " + r.text)
            for count, serial in enumerate(serials, 1):
                self.vm.qmp.execute("device_add", driver="usb-serial", id="ftdi", bus="xhci.0", chardev="ftdi",
                                    serial=serial)
                deadline = time.monotonic() + 40
                while True:
                    # Each download has a record when it starts and one when it ends.
                    r = self.vm.run("cat /tmp/station.jsonl 2>/dev/null")
                    if len([rec for rec in r.events() if rec.get("result") != "started"]) >= count:
                        break
                    expect(time.monotonic() < deadline, "device %d (serial %s) not recorded within 40 s: %s" % (
                        count, serial, self.vm.run("tail -5 /tmp/station.out").text))
                    time.sleep(0.3)
                self.vm.qmp.execute("device_del", id="ftdi")
                self.vm.qmp.wait_event("DEVICE_DELETED", 10, device="ftdi")
                # Gone in the guest too, so that the next adapter is ttyUSB0 again.
                r = self.vm.run("i=0; while [ -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                                "[ ! -e /dev/ttyUSB0 ]")
                expect(r.rc == 0, "/dev/ttyUSB0 still there 5 s after device_del")
            r = self.vm.run("kill -TERM $(cat /tmp/station.pid); i=0; while [ ! -e /tmp/station.rc ] && "
                            "[ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; cat /tmp/station.rc; "
                            "cat /tmp/station.jsonl")
        finally:
            self.stop_emulator(emulator)
        expect(r.lines and r.lines[0].strip().isdigit(), "the station did not stop within 10 s of SIGTERM")
        records = r.events()
        for kind, chosen in (("start", [rec for rec in records if rec.get("result") == "started"]),
                             ("end", [rec for rec in records if rec.get("result") != "started"])):
            found = [rec.get("usb_serial") for rec in chosen]
            expect(found == list(serials), "serial numbers in the %s records %s, expected %s" % (kind, found, serials))
        ended = [rec for rec in records if rec.get("result") != "started"]
        expect(all(rec["result"] == "RESULT_OK" and rec["port"] == "/dev/ttyUSB0" for rec in ended),
               "records: %s" % ended)
        problem = memory_problem(emulator, image["segments"])
        expect(problem is None, problem)
        return "%d devices recorded as they started and ended, serial numbers %s, each RESULT_OK; SIGTERM " \
            "ended the station with exit code %s" % (len(ended), ", ".join(serials), r.lines[0].strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True, help="a native build with bin/comflash")
    parser.add_argument("--cache-dir", help="where the kernel is kept (default: BUILD_DIR/../vm)")
    parser.add_argument("--family", action="append", help="run only this family's checks (may be repeated); "
                        "the stage runs them all")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    tool = os.path.join(build_dir, "bin", "comflash")
    if not os.access(tool, os.X_OK):
        sys.exit("vm: %s is not built" % tool)
    cache_dir = os.path.abspath(args.cache_dir or os.path.join(build_dir, "..", "vm"))

    started = time.monotonic()
    ensure_packages()
    for program in ("qemu-system-x86_64", "busybox", "cpio"):
        if shutil.which(program) is None:
            skip(program + " is not installed")
    kernel_dir, package = cached_kernel(cache_dir)
    print("vm: guest kernel from " + package)

    # SIGTERM and SIGHUP end the run through the same clean-up as an error.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))
    # The last run's images, logs, dumps and console stay here until the next run.
    work = os.path.join(cache_dir, "run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    images = make_images(tool, work)
    chip_model, chip_model_error = None, None
    try:
        chip_model = chip_model_program(cache_dir)
    except RuntimeError as e:
        chip_model_error = str(e)
    initrd = build_initramfs(work, build_dir, kernel_dir, images, chip_model)
    first_serial = "VMFTDI-1"
    stage = Stage(tool, work, images)
    planned = 3  # boot, lines, the port list; then each family's checks
    try:
        try:
            stage.vm = boot(work, kernel_dir, initrd, first_serial)
            stage.passed += 1
            print("vm: ok boot: %s, %.1f s to the guest's control line (guest uptime %.1f s)" % (
                stage.vm.accel, stage.vm.boot_seconds, stage.vm.guest_uptime), flush=True)
        except (Timeout, RuntimeError, OSError) as e:
            stage.failed += 1
            print("vm: FAIL boot: %s" % e, flush=True)
            raise Timeout("no guest")
        vm = stage.vm
        # The ISA UART cannot be unplugged: its driver lets go of it instead.
        isa = QemuLine(vm.lines["isa"], "serial", "its device unbound from the serial driver")
        pci = QemuLine(vm.lines["pci"], "serial", "QMP device_del, ACPI hot-unplug", qmp_id="pci")
        ftdi = FtdiLine(vm.lines["ftdi"], first_serial)
        families = [isa, pci, ftdi, AcmGadget()]
        if chip_model is not None:
            families += [ChipModel(chip) for chip in ChipModel.CHIPS]
        elif chip_model_error is not None:
            stage.failed += 1
            print("vm: FAIL usb-chip-model did not build, so ch341, cp210x and pl2303 did not run: " +
                  chip_model_error, flush=True)
        else:
            print("vm: ch341, cp210x and pl2303 left out: tests/vm/usb_chip_model is not in this tree", flush=True)
        if args.family:
            families = [family for family in families if family.name in args.family]
        planned += 6 * len(families) + 2 * (ftdi in families)  # a gadget's plug in place of the faults
        stage.check("lines", stage.check_lines, first_serial)
        stage.check("ports", stage.check_port_list, first_serial)
        for family in families:
            if isinstance(family, GuestGadget):
                stage.check("%s plugged" % family.name, family.plug, stage)
            stage.check("%s ports" % family.name, stage.check_ports, family)
            for image_name in ("main-plain", "main-aes"):
                stage.check("%s %s" % (family.name, image_name), stage.check_download, family, image_name)
            if isinstance(family, QemuLine):
                # Fault rules act in the emulator alone, the same on every line: once per host-served line
                # keeps the stage short.
                stage.check("%s faults" % family.name, stage.check_faults, family)
            stage.check("%s far end stops reading" % family.name, stage.check_stall, family)
            stage.check("%s pulled mid-download" % family.name, stage.check_pull, family)
            family.unplug(stage)
            if family is ftdi:
                stage.check("ftdi_sio plugged back", stage.check_replug, ftdi, "VMFTDI-2")
                stage.check("station over plug cycles", stage.check_station, ftdi,
                            ["VMFTDI-S1", "VMFTDI-S2", "VMFTDI-S3"])
    except Timeout as e:
        print("vm: the run stopped: %s" % e)
        if stage.vm is not None and stage.vm.process.poll() is None:
            print("vm: the guest's console ends with:\n" + stage.vm.console()[-1500:])
    finally:
        stage.stop_all()
    not_run = planned - stage.passed - stage.failed
    if not_run > 0:
        print("vm: FAIL %d checks did not run" % not_run)
        stage.failed += not_run
    for driver, image_name, elapsed, minimum, ratio in stage.ratios:
        print("vm: ratio %-9s %-10s %.3f s / %.3f s = %.4f" % (driver, image_name, elapsed, minimum, ratio))
    for family, kind, figure in stage.figures:
        print("vm: %s %-9s %s" % (kind, family, figure))
    print("vm: stage took %.0f s" % (time.monotonic() - started))
    if stage.failed:
        print("vm: the images, logs, dumps and the guest's console are in " + work)
    print("vm: %d passed, %d failed" % (stage.passed, stage.failed))
    return 0 if stage.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
