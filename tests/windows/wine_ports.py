#!/usr/bin/env python3
"""comflash.exe ports under Wine.

Wine's COM7 and COM12 reach pseudo-terminals made here (through links in the
work folder), COM9 a path that does not exist. Wine has no Plug and Play COM
port devices: SetupAPI lists none, so what the tool shows comes from the
registry's SERIALCOMM map, which Wine fills from its port mapping. The
prefix's own ports (COM1 and up, Wine's defaults) may be listed too; they
are never opened.

The last line reads "wine ports: N passed, N failed".
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_e2e import Harness  # noqa: E402

PORTS = (7, 12)     # mapped to our pseudo-terminals; 12 sorts after 9 only in natural order
MISSING_PORT = 9    # mapped to a path that does not exist


def unmap(h, ports):
    """Leaves no mapping of ours behind: Wine keeps a port's link when its
    mapping goes, so the links go too."""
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

        print("ports as text")
        run = h.wine(h.tool, "ports")
        names = [line.split()[0] for line in run.stdout.splitlines() if line.strip()]
        h.check("exits 0", run.returncode == 0, run.stdout + run.stderr)
        h.check("the mapped ports, in natural order", [n for n in names if n in ours] == ours, run.stdout)
        h.check("one line per port", len(names) == len(set(names)), run.stdout)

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
        details = [p for p, e in by_port.items() if e.get("vid") or e.get("driver")]
        print("  ports with USB IDs or a driver under Wine: %s" % (details or "none (no Plug and Play COM ports)"))
    finally:
        unmap(h, PORTS + (MISSING_PORT,))
        for fd in terminals:
            os.close(fd)
        shutil.rmtree(h.work, ignore_errors=True)
    print("wine ports: %d passed, %d failed" % (h.passed, h.failed))
    return 0 if h.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
