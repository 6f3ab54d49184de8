#!/usr/bin/env python3
"""comflash ports on a machine of its own: a sysfs and a /dev tree built here
as the kernel and udev lay them out (relative links into /sys/devices, a
usb_device above each adapter's interface, the serial core's port devices
between a UART and its driver), read through COMFLASH_SYSFS_ROOT and
COMFLASH_DEV_ROOT; and a stable name given to the emulator's pseudo-terminal.

Usage: COMFLASH=/path/to/comflash ports_e2e.py
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

COMFLASH = os.environ.get("COMFLASH", "")

# The USB controller every adapter of the machine hangs off.
PCI = "pci0000:00/0000:00:14.0"


class Machine:
    """A sysfs and /dev tree under `root`."""

    def __init__(self, root):
        self.root = root
        self.sys = os.path.join(root, "sys")
        self.dev = os.path.join(root, "dev")
        os.makedirs(os.path.join(self.sys, "class", "tty"))
        os.makedirs(os.path.join(self.sys, "bus"))
        os.makedirs(os.path.join(self.dev, "serial", "by-id"))
        os.makedirs(os.path.join(self.dev, "serial", "by-path"))

    def write(self, path, text):
        path = os.path.join(self.sys, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text + "\n")

    def link(self, path, target):
        """A link at sys/PATH to sys/TARGET, relative as the kernel makes them."""
        path = os.path.join(self.sys, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(os.path.relpath(os.path.join(self.sys, target), os.path.dirname(path)), path)

    def device(self, path, subsystem=None, driver=None, **attributes):
        os.makedirs(os.path.join(self.sys, "devices", path), exist_ok=True)
        if subsystem:
            self.link("devices/%s/subsystem" % path, "bus/" + subsystem)
        if driver:
            self.link("devices/%s/driver" % path, "bus/%s/drivers/%s" % (subsystem, driver))
        for name, value in attributes.items():
            self.write("devices/%s/%s" % (path, name), value)

    def tty(self, name, parent, node=True, **attributes):
        """A tty under the device `parent` (None: a virtual terminal), its
        class link and, with `node`, its /dev node (a plain file here)."""
        path = "%s/tty/%s" % (parent or "virtual", name)
        self.device(path, **attributes)
        self.write("devices/%s/uevent" % path, "MAJOR=4\nMINOR=0\nDEVNAME=%s" % name)
        if parent:
            self.link("devices/%s/device" % path, "devices/" + parent)
        self.link("class/tty/" + name, "devices/" + path)
        if node:
            open(os.path.join(self.dev, name), "w").close()

    def usb_device(self, path, vid, pid, **strings):
        self.device("%s/%s" % (PCI, path), subsystem="usb", idVendor=vid, idProduct=pid, **strings)

    def stable_link(self, kind, name, target):
        os.symlink(target, os.path.join(self.dev, "serial", kind, name))

    def path(self, name):
        return os.path.join(self.dev, name)


def build_machine(root):
    m = Machine(root)
    # The root hub above every adapter: its IDs must never be taken for theirs.
    m.usb_device("usb1", "1d6b", "0002", serial="0000:00:14.0", manufacturer="Linux xhci-hcd",
                 product="xHCI Host Controller")

    # An FTDI adapter: usb-serial puts a port device between interface and tty.
    m.usb_device("usb1/1-2", "0403", "6001", serial="A10K1234", manufacturer="FTDI", product="FT232R USB UART")
    m.device("%s/usb1/1-2/1-2:1.0" % PCI, subsystem="usb", driver="ftdi_sio", bInterfaceNumber="00")
    m.device("%s/usb1/1-2/1-2:1.0/ttyUSB0" % PCI, subsystem="usb-serial", driver="ftdi_sio", latency_timer="16")
    m.tty("ttyUSB0", "%s/usb1/1-2/1-2:1.0/ttyUSB0" % PCI)
    m.stable_link("by-id", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "../../ttyUSB0")
    m.stable_link("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB0")

    # A CDC-ACM device without a serial number; its product string carries
    # terminal control sequences.
    m.usb_device("usb1/1-3", "2e8a", "000a", manufacturer="Raspberry Pi", product="Pico\x1b]0;owned\x07\x1b[2J")
    m.device("%s/usb1/1-3/1-3:1.0" % PCI, subsystem="usb", driver="cdc_acm", bInterfaceNumber="00")
    m.tty("ttyACM0", "%s/usb1/1-3/1-3:1.0" % PCI)
    m.stable_link("by-id", "usb-Raspberry_Pi_Pico-if00", "../../ttyACM0")
    m.stable_link("by-path", "pci-0000:00:14.0-usb-0:3:1.0", "../../ttyACM0")

    # A two-port adapter: one serial number, one tty per interface (numbered
    # so that only a natural order puts ttyUSB2 before ttyUSB10).
    m.usb_device("usb1/1-4", "0403", "6010", serial="FT5XYZ", manufacturer="FTDI", product="Dual RS232-HS")
    for interface, tty in (("00", "ttyUSB2"), ("01", "ttyUSB10")):
        port = "%s/usb1/1-4/1-4:1.%d/%s" % (PCI, int(interface), tty)
        m.device(os.path.dirname(port), subsystem="usb", driver="ftdi_sio", bInterfaceNumber=interface)
        # One port's timer set to 1 ms, the other's not a number the driver gives.
        m.device(port, subsystem="usb-serial", driver="ftdi_sio", latency_timer="1" if tty == "ttyUSB2" else "x16")
        m.tty(tty, port)

    # An adapter in sysfs whose /dev node is missing.
    m.usb_device("usb1/1-5", "10c4", "ea60", serial="0001", manufacturer="Silicon Labs", product="CP2102")
    m.device("%s/usb1/1-5/1-5:1.0" % PCI, subsystem="usb", driver="cp210x", bInterfaceNumber="00")
    m.device("%s/usb1/1-5/1-5:1.0/ttyUSB3" % PCI, subsystem="usb-serial", driver="cp210x")
    m.tty("ttyUSB3", "%s/usb1/1-5/1-5:1.0/ttyUSB3" % PCI, node=False)

    # A UART on the mainboard, with the serial core's controller and port
    # devices between its tty and the driver.
    m.device("pnp0/00:05", subsystem="pnp", driver="serial")
    m.device("pnp0/00:05/00:05:0", subsystem="serial-base", driver="ctrl")
    m.device("pnp0/00:05/00:05:0/00:05:0.0", subsystem="serial-base", driver="port")
    m.tty("ttyS0", "pnp0/00:05/00:05:0/00:05:0.0", type="4", port="0x3F8")

    # ttyS ports the 8250 driver registers with no UART found: in the layout
    # with the serial core's devices, and in the older one without.
    m.device("platform/serial8250", subsystem="platform", driver="serial8250")
    m.device("platform/serial8250/serial8250:0", subsystem="serial-base", driver="ctrl")
    m.device("platform/serial8250/serial8250:0/serial8250:0.1", subsystem="serial-base", driver="port")
    m.tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", type="0", port="0x2F8")
    m.tty("ttyS2", "platform/serial8250", type="0", port="0x0")

    # A virtual terminal: a tty with no device, never a serial port.
    m.tty("tty0", None)

    # Stable names that reach nothing or no device: never listed.
    m.stable_link("by-id", "usb-Gone_Adapter_0042-if00-port0", "../../ttyUSB7")
    open(m.path("notes.txt"), "w").close()
    m.stable_link("by-id", "usb-Not_A_Device-if00", "../../notes.txt")
    return m


def ports(machine, *args, expect_exit=0, sysfs=None):
    env = dict(os.environ, COMFLASH_SYSFS_ROOT=sysfs or machine.sys, COMFLASH_DEV_ROOT=machine.dev)
    run = subprocess.run([COMFLASH, "ports", *args], env=env, capture_output=True, text=True, timeout=30)
    if run.returncode != expect_exit:
        raise AssertionError("exit code %d, expected %d\n--- stdout\n%s--- stderr\n%s" %
                             (run.returncode, expect_exit, run.stdout, run.stderr))
    return run


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


class FixtureMachine(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="comflash-ports.")
        self.addCleanup(shutil.rmtree, self.work)
        self.m = build_machine(self.work)

    def test_text_lists_the_ports_with_their_adapters(self):
        run = ports(self.m)
        p = self.m.path
        by_id = os.path.join(self.m.dev, "serial", "by-id")
        by_path = os.path.join(self.m.dev, "serial", "by-path")
        width = len(p("ttyUSB10"))
        self.assertEqual(run.stdout.splitlines(), [
            p("ttyACM0").ljust(width) + "  USB 2e8a:000a, no serial number, Raspberry Pi, "
            "Pico\\x1b]0;owned\\x07\\x1b[2J, interface 00, driver cdc_acm; by-id %s/usb-Raspberry_Pi_Pico-if00; "
            "by-path %s/pci-0000:00:14.0-usb-0:3:1.0" % (by_id, by_path),
            p("ttyS0").ljust(width) + "  driver serial",
            p("ttyUSB0").ljust(width) + "  USB 0403:6001, serial A10K1234, FTDI, FT232R USB UART, interface 00, "
            "driver ftdi_sio, latency timer 16 ms; by-id %s/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0; "
            "by-path %s/pci-0000:00:14.0-usb-0:2:1.0-port0" % (by_id, by_path),
            p("ttyUSB2").ljust(width) + "  USB 0403:6010, serial FT5XYZ, FTDI, Dual RS232-HS, interface 00, "
            "driver ftdi_sio, latency timer 1 ms",
            p("ttyUSB10") + "  USB 0403:6010, serial FT5XYZ, FTDI, Dual RS232-HS, interface 01, driver ftdi_sio",
        ])
        self.assertNotIn("\x1b", run.stdout + run.stderr)
        self.assertEqual(run.stderr, "comflash ports: 3 ports with nothing usable behind them are not shown; "
                                     "'comflash ports --all' lists them\n")

    def test_all_adds_the_ports_without_hardware_with_the_reason(self):
        run = ports(self.m, "--all")
        lines = {line.split()[0]: line for line in run.stdout.splitlines()}
        p = self.m.path
        self.assertEqual([line.split()[0] for line in run.stdout.splitlines()],
                         [p(n) for n in ("ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyUSB0", "ttyUSB2", "ttyUSB3",
                                         "ttyUSB10")])
        self.assertTrue(lines[p("ttyS1")].endswith(
            "  driver serial8250; listed only with --all: no UART found at this port"), lines[p("ttyS1")])
        self.assertTrue(lines[p("ttyS2")].endswith(
            "  driver serial8250; listed only with --all: no UART found at this port"), lines[p("ttyS2")])
        self.assertTrue(lines[p("ttyUSB3")].endswith(
            "USB 10c4:ea60, serial 0001, Silicon Labs, CP2102, interface 00, driver cp210x; "
            "listed only with --all: no device node " + p("ttyUSB3")), lines[p("ttyUSB3")])
        self.assertEqual(run.stderr, "")

    def test_json_one_object_per_port(self):
        events = json_lines(ports(self.m, "--json").stdout)
        keys = ["event", "port", "by_id", "by_path", "description", "driver", "vid", "pid", "serial",
                "manufacturer", "product", "interface", "latency_timer_ms", "hidden", "hidden_reason"]
        for e in events:
            self.assertEqual(list(e), keys)
        by_port = {e["port"]: e for e in events}
        self.assertEqual(by_port[self.m.path("ttyUSB0")], {
            "event": "port", "port": self.m.path("ttyUSB0"),
            "by_id": [os.path.join(self.m.dev, "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0")],
            "by_path": [os.path.join(self.m.dev, "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0")],
            "description": None, "driver": "ftdi_sio", "vid": "0403", "pid": "6001", "serial": "A10K1234",
            "manufacturer": "FTDI", "product": "FT232R USB UART", "interface": "00", "latency_timer_ms": 16,
            "hidden": False, "hidden_reason": None})
        self.assertEqual([by_port[self.m.path(n)]["latency_timer_ms"] for n in ("ttyUSB2", "ttyUSB10", "ttyACM0")],
                         [1, None, None])
        acm = by_port[self.m.path("ttyACM0")]
        self.assertEqual((acm["vid"], acm["pid"], acm["serial"], acm["product"], acm["driver"]),
                         ("2e8a", "000a", None, "Pico\x1b]0;owned\x07\x1b[2J", "cdc_acm"))
        self.assertEqual(by_port[self.m.path("ttyS0")]["vid"], None)
        self.assertEqual(sorted(by_port), sorted(self.m.path(n) for n in
                                                 ("ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB2", "ttyUSB10")))

        hidden = {e["port"]: e for e in json_lines(ports(self.m, "--json", "--all").stdout) if e["hidden"]}
        self.assertEqual({os.path.basename(port): e["hidden_reason"] for port, e in hidden.items()}, {
            "ttyS1": "no UART found at this port", "ttyS2": "no UART found at this port",
            "ttyUSB3": "no device node " + self.m.path("ttyUSB3")})

    def test_no_sysfs_is_an_error_and_no_ports_is_not(self):
        missing = os.path.join(self.work, "no-sysfs")
        for args, check in (((), lambda out: self.assertEqual(out, "")),
                            (("--json",), lambda out: self.assertEqual(
                                [(e["event"], e["exit_code"]) for e in json_lines(out)], [("error", 3)]))):
            run = ports(self.m, *args, expect_exit=3, sysfs=missing)
            check(run.stdout)
            self.assertIn("cannot read the serial ports from '%s/class/tty'" % missing, run.stderr)

        empty = Machine(os.path.join(self.work, "empty"))
        run = ports(empty)
        self.assertEqual((run.stdout, run.stderr), ("", "comflash ports: no serial ports found\n"))
        self.assertEqual(ports(empty, "--json").stdout, "")


class EmulatorPty(unittest.TestCase):
    """A pseudo-terminal is not in sysfs: it is listed only through a stable
    name that reaches it."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="comflash-ports-pty.")
        self.addCleanup(shutil.rmtree, self.work)
        self.emulator = subprocess.Popen([COMFLASH, "emulate"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
        self.addCleanup(self.stop_emulator)
        line = self.emulator.stdout.readline().split()
        self.assertEqual(line[:1], ["PTY"], self.emulator.stderr.read() if not line else line)
        self.pty = line[1]

    def stop_emulator(self):
        if self.emulator.poll() is None:
            self.emulator.send_signal(signal.SIGTERM)
        self.emulator.communicate(timeout=30)

    def test_a_stable_name_to_the_emulator_is_listed_and_flashes(self):
        m = build_machine(self.work)
        link = os.path.join(m.dev, "serial", "by-id", "usb-comflash_emulator-if00")
        m.stable_link("by-id", "usb-comflash_emulator-if00", self.pty)
        entry = [e for e in json_lines(ports(m, "--json").stdout) if e["port"] == self.pty]
        self.assertEqual(entry, [{
            "event": "port", "port": self.pty, "by_id": [link], "by_path": [],
            "description": "not in sysfs: nothing known of its device", "driver": None, "vid": None, "pid": None,
            "serial": None, "manufacturer": None, "product": None, "interface": None, "latency_timer_ms": None,
            "hidden": False, "hidden_reason": None}])
        lines = [line.split(None, 1) for line in ports(m).stdout.splitlines()]
        self.assertIn([self.pty, "not in sysfs: nothing known of its device; by-id " + link], lines)

        # The stable name is one to give --port.
        segment = os.path.join(self.work, "segment")
        with open(segment, "wb") as f:
            f.write(os.urandom(64))
        image = os.path.join(self.work, "image.bin")
        subprocess.run([COMFLASH, "pack", "-o", image, "--seg0", segment, "--seg1", segment, "--seg2", segment],
                       check=True, capture_output=True)
        flash = subprocess.run([COMFLASH, "flash", "--quiet", "--port", link, image], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(flash.returncode, 0, flash.stdout + flash.stderr)


class AdapterLatency(unittest.TestCase):
    """flash on a port whose ftdi_sio latency_timer says 16 ms: the emulator's
    pseudo-terminal given a place in a made-up sysfs, through a /dev root
    where it has a name (COMFLASH_DEV_ROOT=/dev/pts, class/tty/<its number>).
    Nothing is said: the library asks for low latency as it opens a port, and
    ftdi_sio then runs its chip at 1 ms whatever the attribute holds."""

    def test_the_attribute_is_not_what_a_download_waits_out_on_linux(self):
        work = tempfile.mkdtemp(prefix="comflash-timer.")
        self.addCleanup(shutil.rmtree, work)
        segment = os.path.join(work, "segment")
        with open(segment, "wb") as f:
            f.write(os.urandom(64))
        image = os.path.join(work, "image.bin")
        subprocess.run([COMFLASH, "pack", "-o", image, "--seg0", segment, "--seg1", segment, "--seg2", segment],
                       check=True, capture_output=True)
        emulator = subprocess.Popen([COMFLASH, "emulate"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            pty = emulator.stdout.readline().split()[1]
            m = Machine(os.path.join(work, "machine"))
            adapter = "%s/usb1/1-2/1-2:1.0/ttyUSB0" % PCI
            m.usb_device("usb1/1-2", "0403", "6001", serial="A10K1234")
            m.device(adapter, subsystem="usb-serial", driver="ftdi_sio", latency_timer="16")
            m.tty(os.path.basename(pty), adapter, node=False)
            env = dict(os.environ, COMFLASH_SYSFS_ROOT=m.sys, COMFLASH_DEV_ROOT=os.path.dirname(pty))
            listed = ports(m, "--json", "--all", sysfs=m.sys)
            flash = subprocess.run([COMFLASH, "flash", "--port", pty, image], env=env, capture_output=True,
                                   text=True, timeout=60)
        finally:
            emulator.send_signal(signal.SIGTERM)
            emulator.communicate(timeout=30)
        self.assertEqual([e["latency_timer_ms"] for e in json_lines(listed.stdout)], [16])
        self.assertEqual(flash.returncode, 0, flash.stdout + flash.stderr)
        self.assertNotIn("latency timer", flash.stdout + flash.stderr)
        self.assertNotIn("warning", flash.stdout + flash.stderr)


if __name__ == "__main__":
    if not COMFLASH:
        sys.exit("set COMFLASH to the comflash program")
    unittest.main(verbosity=2)
