#!/usr/bin/env python3
"""comflash.dll under Wine on lines in trouble: settings another program left
on the port, a device pulled out mid-download, and a device that stops reading.

Settings left behind come two ways: termios set on the emulator's
pseudo-terminal before the download (Wine reads them back as the port's DCB),
and a Windows host that calls SetCommState with XON/XOFF, DSR sensitivity,
abort on error and the RTS/CTS handshake before the DLL's download. Every
download uses an image whose acknowledgements carry the sequence numbers 0x11
(XON) and 0x13 (XOFF). A pulled device is the emulator closing both ends of
its pseudo-terminal.

The Wine prefix comes from the environment (scripts/wine-env.sh). The last
line reads "wine port trouble: N passed, N failed".
"""
import argparse
import os
import shutil
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_e2e import PORT, SECOND_PORT, TARGETS, Harness, make_image  # noqa: E402

ACK = 5

# Settings on top of a raw line: (name, iflag, oflag, cflag, lflag).
LEFT_TERMIOS = [
    ("software flow control", termios.IXON | termios.IXOFF | termios.IXANY, 0, 0, 0),
    ("hardware flow control", 0, 0, termios.CRTSCTS, 0),
    ("CR and LF mapping", termios.ICRNL | termios.INLCR | termios.IGNCR, 0, 0, 0),
    ("eighth bit stripped", termios.ISTRIP, 0, 0, 0),
    ("parity checked and marked", termios.INPCK | termios.PARMRK, 0, termios.PARENB | termios.PARODD, 0),
    ("canonical input with echo", 0, 0, 0, termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN),
    ("output processing", 0, termios.OPOST | termios.ONLCR, 0, 0),
    ("all of them, 7E2", termios.IXON | termios.IXOFF | termios.ICRNL | termios.ISTRIP | termios.INPCK,
     termios.OPOST | termios.ONLCR, termios.CRTSCTS | termios.CS7 | termios.PARENB | termios.CSTOPB,
     termios.ICANON | termios.ECHO | termios.ISIG),
]


def leave_termios(path, iflag, oflag, cflag, lflag):
    """Sets the row's flags on top of a raw line, as another program would."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
        attrs[0] = iflag
        attrs[1] = oflag
        attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS)) | \
            (cflag if cflag & termios.CSIZE else cflag | termios.CS8) | termios.CREAD | termios.CLOCAL
        attrs[3] = lflag
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    finally:
        os.close(fd)


def acknowledged(log, sequence):
    return any(r.get("replied") and r.get("reply_code") == ACK and r.get("reply_sequence") == sequence for r in log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--native-build", required=True)
    args = parser.parse_args()
    h = Harness(os.path.abspath(args.windows_build), os.path.abspath(args.native_build), ports=(PORT, SECOND_PORT))
    # Entry 2 goes first: 8 + 1, then 8 + 1, then 4 + 1 requests, numbered 0 to 22.
    segments = [bytes((i * 31 + 3) & 0xFF for i in range(5000)),
                bytes((i * 13 + 5) & 0xFF for i in range(11000)),
                bytes((i * 7 + 1) & 0xFF for i in range(11000))]
    image = h.write("long.bin", make_image(segments))

    def downloaded(label, run, memory, log):
        h.check("%s: host program" % label, run.returncode == 0, run.stdout + run.stderr)
        h.check("%s: memory equals the image" % label,
                all(memory.get(t) == segments[e] for e, t in TARGETS.items()))
        h.check("%s: the device acknowledged the requests numbered 0x11 and 0x13" % label,
                acknowledged(log, 0x11) and acknowledged(log, 0x13))
        h.check("%s: no attempt failed" % label, len(log) == 23, "%d requests" % len(log))

    def cases():
        h.map_ports()

        print("line settings left on the pseudo-terminal, read back by Wine as the DCB")
        for name, iflag, oflag, cflag, lflag in LEFT_TERMIOS:
            h.start_emulator()
            leave_termios(h.line.link, iflag, oflag, cflag, lflag)
            run = h.host_run("download", PORT, image)
            memory, log = h.stop_emulator()
            downloaded(name, run, memory, log)

        print("line settings left with SetCommState by another Windows program")
        h.start_emulator()
        run = h.host_run("left", PORT, image)
        memory, log = h.stop_emulator()
        downloaded("XON/XOFF, DSR sensitivity, abort on error, RTS/CTS handshake", run, memory, log)

        print("a device pulled out mid-download, then a download on another port")
        # Request 5 is in the first segment sent, before any pause.
        pulled, other = h.lines
        pulled.start_emulator(["close@request=5"])
        other.start_emulator()
        started = time.monotonic()
        run = h.host_run("pulled", PORT, image, SECOND_PORT)
        elapsed = time.monotonic() - started
        pulled.stop_emulator()
        memory, log = other.stop_emulator()
        h.check("pulled: host program", run.returncode == 0, run.stdout + run.stderr)
        h.check("pulled: the next download landed", all(memory.get(t) == segments[e] for e, t in TARGETS.items()))
        figures = dict(line.split(None, 1) for line in run.stdout.splitlines() if len(line.split()) == 2)
        print("  pulled to completion %s ms, worker CPU %s ms, host program %.2f s" % (
            figures.get("pulled_to_completion_ms"), figures.get("worker_cpu_ms"), elapsed))

        print("a device that stops reading: a pseudo-terminal of ours, its buffer full, never read")
        master, slave = os.openpty()
        try:
            os.set_blocking(slave, False)
            attrs = termios.tcgetattr(slave)
            attrs[0] = attrs[1] = attrs[3] = 0
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            filled = 0
            try:
                while True:
                    filled += os.write(slave, bytes(4096))
            except BlockingIOError:
                pass
            if os.path.lexists(h.line.link):
                os.unlink(h.line.link)
            os.symlink(os.ttyname(slave), h.line.link)
            run = h.host_run("stalled", PORT, image, timeout=300)
            os.unlink(h.line.link)
        finally:
            os.close(slave)
            os.close(master)
        h.check("stalled: host program", run.returncode == 0, run.stdout + run.stderr)
        figures = dict(line.split(None, 1) for line in run.stdout.splitlines() if len(line.split()) == 2)
        print("  %d bytes filled; failed after %s ms, worker CPU %s ms, cancel took %s ms" % (
            filled, figures.get("stalled_to_completion_ms"), figures.get("worker_cpu_ms"),
            figures.get("cancel_to_completion_ms")))

    return h.run("wine port trouble", cases)


if __name__ == "__main__":
    sys.exit(main())
