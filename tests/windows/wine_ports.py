#!/usr/bin/env python3
"""comflash.exe ports under Wine.

Wine's COM7 and COM12 reach pseudo-terminals made here (through links in the
work folder), COM9 a path that does not exist. Wine has no Plug and Play COM
port devices: SetupAPI lists none, so what the tool shows comes from the
registry's SERIALCOMM map, which Wine fills from its port mapping. The
prefix's own ports (COM1 and up, Wine's defaults) may be listed too; they
are never opened.

An FTDI adapter's latency timer is set here as its driver keeps it, in its
device's parameters key under Enum\FTDIBUS beside the PortName: `ports`
shows it, and `flash` on COM7 (then with the emulator behind it) says once
what a timer above 2 ms costs.

The last line reads "wine ports: N passed, N failed".
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_e2e import Harness, make_image  # noqa: E402

PORTS = (7, 12)     # mapped to our pseudo-terminals; 12 sorts after 9 only in natural order
MISSING_PORT = 9    # mapped to a path that does not exist
# The FTDI driver's device of each port (its instance ID: VID, PID, serial number and channel letter).
FTDI_DEVICES = {7: r"VID_0403+PID_6001+A10K1234A", 12: r"VID_0403+PID_6001+A20K5678A"}
FTDIBUS = r"HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS"


def set_latency_timer(h, port, ms):
    """The FTDI driver's settings of COM`port`: its PortName and LatencyTimer."""
    key = r"%s\%s\0000\Device Parameters" % (FTDIBUS, FTDI_DEVICES[port])
    h.wine("reg", "add", key, "/v", "PortName", "/t", "REG_SZ", "/d", "COM%d" % port, "/f")
    h.wine("reg", "add", key, "/v", "LatencyTimer", "/t", "REG_DWORD", "/d", str(ms), "/f")


def unmap(h, ports):
    """Leaves no mapping of ours behind: Wine keeps a port's link when its
    mapping goes, so the links go too."""
    h.wine("reg", "delete", FTDIBUS, "/f")
    for port in ports:
        h.wine("reg", "delete", r"HKLM\Software\Wine\Ports", "/v", "COM%d" % port, "/f")
        link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % port)
        if os.path.islink(link) and os.readlink(link).startswith(h.work):
            os.unlink(link)
    with open(os.environ.get("WINE_SERVER_LOG", os.devnull), "a") as log:
        for option in ("-k", "-w", "-p"):
            subprocess.run(["wineserver", option], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    # The new server's services start with this program, on its files, not
    # on the pipes of whatever runs Wine next.
    h.wine("cmd", "/c", "exit", "0")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    args = parser.parse_args()
    h = Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build), ports=PORTS)
    terminals = []
    try:
        for line in h.lines:
            master, slave = os.openpty()
            terminals += [master, slave]
            os.symlink(os.ttyname(slave), line.link)
        h.map_ports(missing=(MISSING_PORT,))
        ours = ["COM%d" % p for p in sorted(PORTS + (MISSING_PORT,))]
        set_latency_timer(h, 7, 16)
        set_latency_timer(h, 12, 1)

        print("ports as text")
        run = h.wine(h.tool, "ports")
        names = [line.split()[0] for line in run.stdout.splitlines() if line.strip()]
        h.check("exits 0", run.returncode == 0, run.stdout + run.stderr)
        h.check("the mapped ports, in natural order", [n for n in names if n in ours] == ours, run.stdout)
        h.check("one line per port", len(names) == len(set(names)), run.stdout)
        lines = {line.split()[0]: line for line in run.stdout.splitlines() if line.strip()}
        h.check("COM7 and COM12 show their FTDI latency timers, COM9 none",
                lines.get("COM7", "").endswith(", latency timer 16 ms") and
                lines.get("COM12", "").endswith(", latency timer 1 ms") and "latency" not in lines.get("COM9", ""),
                run.stdout)

        print("ports as JSON")
        for flags in ((), ("--all",)):
            run = h.wine(h.tool, "ports", "--json", *flags)
            try:
                events = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
            except ValueError:
                events = []
            by_port = {e.get("port"): e for e in events}
            label = " ".join(("ports --json",) + flags)
            h.check(label + ": exits 0, an object per port with \"event\" first",
                    run.returncode == 0 and events and all(list(e)[0] == "event" and e["event"] == "port"
                                                           for e in events), run.stdout + run.stderr)
            h.check(label + ": COM7 with the kernel's device name from SERIALCOMM, always listed",
                    by_port.get("COM7", {}).get("description") == r"\Device\Serial6" and
                    by_port["COM7"].get("hidden") is False and by_port["COM7"].get("by_id") == [],
                    json.dumps(by_port.get("COM7")))
            h.check(label + ": every mapped port", all(p in by_port for p in ours), str(sorted(by_port)))
            h.check(label + ": latency_timer_ms 16 on COM7, 1 on COM12, null on COM9",
                    [by_port.get(p, {}).get("latency_timer_ms", "missing") for p in ("COM7", "COM12", "COM9")] ==
                    [16, 1, None], json.dumps([by_port.get(p) for p in ("COM7", "COM12", "COM9")]))
        details = [p for p, e in by_port.items() if e.get("vid") or e.get("driver")]
        print("  ports with USB IDs or a driver under Wine: %s" % (details or "none (no Plug and Play COM ports)"))

        print("flash on an adapter whose latency timer holds replies back")
        image = os.path.join(h.work, "image.bin")
        with open(image, "wb") as f:
            f.write(make_image([bytes(range(64)), bytes(range(32)), bytes(range(16))]))
        advice = ("Device Manager > Ports (COM & LPT) > the port (COM7) > Properties > Port Settings > Advanced > "
                  "Latency Timer (msec)")
        for ms, said in ((16, True), (2, False)):
            set_latency_timer(h, 7, ms)
            h.start_emulator()  # COM7's link goes from our pty to the emulator's
            try:
                run = h.wine(h.tool, "flash", "--port", "COM7", image)
            finally:
                h.stop_emulator()
            warnings = [line for line in run.stderr.splitlines() if "latency timer" in line]
            expected = ["comflash: warning: COM7 (\\\\.\\COM7): its USB adapter holds every reply back for up to "
                        "%d ms (its latency timer), which the download waits out at each request (at the usual "
                        "16 ms a 200 KiB download takes about 10 %% longer); to set it to 1 ms: %s, then open the "
                        "port anew" % (ms, advice)] if said else []
            h.check("flash with LatencyTimer %d: exit 0, %s" % (ms, "said once, with how to set it to 1 ms" if said
                                                                else "nothing said of it"),
                    run.returncode == 0 and warnings == expected, run.stdout + run.stderr)
    finally:
        unmap(h, PORTS + (MISSING_PORT,))
        for fd in terminals:
            os.close(fd)
        shutil.rmtree(h.work, ignore_errors=True)
    print("wine ports: %d passed, %d failed" % (h.passed, h.failed))
    return 0 if h.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
