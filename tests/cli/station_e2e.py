#!/usr/bin/env python3
"""A station as a new user meets it: a download's process that never ends
after Ctrl-C, an image file replaced while it runs, keys that name no port,
the totals after Ctrl-C on a terminal, a port path that leads nowhere; and
`info` or `flash` given a file that is no image.

Usage: COMFLASH=/path/to/comflash station_e2e.py SCENARIO
"""
import json
import os
import pty
import re
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_e2e import (COMFLASH, Failed, Station, check, children_of, download_process_arguments,  # noqa: E402
                         ended, main, records, sha256, wait_until)


def flashing_child(s):
    """The pid of the station's process that flashes its device."""
    s.wait_for(lambda: b"flashing" in s.stderr(), "a device flashing")
    # The one download process (a port has one process at a time).
    wait_until(lambda: len(children_of(s.p.pid)) == 1, 10, "one download process")
    return children_of(s.p.pid)[0]


def hung_download(w):
    """A download's process that does not end after SIGTERM or Ctrl-C
    (stopped here; in the field stuck in a driver's close) is ended some
    seconds after the stop, its device counted and recorded as interrupted;
    a second Ctrl-C ends the station at once."""
    image = w.image("fw.img", size=60000)
    for again in (False, True):
        report = w.path("hung-%s.jsonl" % again)
        pty_path = w.emulator("--pace")
        s = Station(w, ["--watch", "--port", pty_path, image, "--report", report], name="hung-%s" % again)
        child = flashing_child(s)
        time.sleep(0.5)
        os.kill(child, signal.SIGSTOP)
        # A termination request stops the station as Ctrl-C does.
        s.p.send_signal(signal.SIGINT if again else signal.SIGTERM)
        if again:
            s.wait_for(lambda: b"press Ctrl-C again to end at once" in s.stderr(), "the stop's note", timeout=10)
            s.p.send_signal(signal.SIGINT)
        try:
            code = s.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(child, signal.SIGKILL)
            raise Failed("the station still runs 30 s after Ctrl-C (second: %s): %r" % (again, s.stderr()))
        err = s.stderr().decode()
        check(code == 20, "exit code %d: %s" % (code, err))
        why = "was ended at the second stop request" if again else "had not ended 5 s after the stop and was ended"
        check("device 1: its download's process " + why in err, err)
        with open(s.out) as f:
            out = f.read()
        check("1 device(s), 0 OK, 1 failed, interrupted (exit code 20)" in out, out)
        got = ended(report)
        check([(r["exit_code"], r["device_number"]) for r in got] == [(130, 1)], got)
        wait_until(lambda: not os.path.exists("/proc/%d" % child) or
                   open("/proc/%d/stat" % child).read().split(")")[1].split()[0] == "Z", 10,
                   "the stopped download process is ended")


def image_replaced(w):
    """An image file replaced while the station runs: every device still gets
    the image loaded at the start, and the station says once, on the
    terminal and on its page, that it keeps to it and how to take the new."""
    image = w.image("fw.img")
    loaded = sha256(image)
    with open(image, "rb") as f:
        loaded_bytes = f.read()
    report = w.path("report.jsonl")
    link = w.path("port")
    emulator = w.spawn([COMFLASH, "emulate", "--plug", link, "--cycle", "3", "--plug-pause", "300",
                        "--dump", w.path("dump")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    s = Station(w, ["--watch", "--port", link, image, "--report", report, "--dashboard", "0"])
    s.wait_for(lambda: re.search(rb"dashboard is at (http://\S+/)", s.stderr()), "the dashboard's address")
    url = re.search(rb"dashboard is at (http://\S+/)", s.stderr()).group(1).decode()
    s.wait_for(lambda: len(ended(report)) == 1, "the first device")
    arguments = download_process_arguments(s.p.pid)
    copy = arguments[arguments.index(b"--image-copy") + 1].decode() if b"--image-copy" in arguments else None
    copy_mode = os.stat(copy).st_mode if copy else 0
    other = w.image("other.img")
    os.replace(other, image)  # as a copy over it would: another image under the same name
    s.wait_for(lambda: len(ended(report)) == 3, "the next two devices")
    time.sleep(1.5)
    with urllib.request.urlopen(url + "status", timeout=10) as answer:
        status = json.loads(answer.read())
    check(s.interrupt() == 0, "exit code %d: %r" % (s.p.returncode, s.stderr()))
    emulator.wait(timeout=20)
    err = s.stderr().decode()
    said = "has changed since the station loaded it: every device still gets the image loaded at the start " \
           "(SHA-256 %s); to flash the new one, stop the station (Ctrl-C) and start it again" % loaded
    check(err.count(said) == 1, err)
    check(any(said in notice for notice in status["notices"]), status["notices"])
    got = records(report)
    check(len(got) == 6 and {r["image_sha256"] for r in got} == {loaded}, got)
    check({r["image"] for r in got} == {image}, "the records name the image file: %r" % got)
    # What the devices hold is the loaded image's segments.
    for k, address in ((0, "03000000"), (1, "06000000"), (2, "08000000")):
        with open(w.path("fw.img.seg%d" % k), "rb") as f:
            segment = f.read()
        check(segment in loaded_bytes, "segment %d" % k)
        for device in (1, 2, 3):
            with open(os.path.join(w.path("dump"), str(device), address + ".bin"), "rb") as f:
                check(f.read() == segment, "device %d holds another segment %d" % (device, k))
    # The bytes came from the station's copy of the image: its own, and gone with it.
    check(copy is not None and copy_mode & 0o077 == 0, "the station's copy: %r, mode %o" % (copy, copy_mode))
    check(not os.path.exists(copy), "the station's copy of the image outlived it")


def image_copy_refused(w):
    """A station that cannot keep its copy of the image does not start: exit
    code 3 and what to do, before any device is touched."""
    image = w.image("fw.img")
    report = w.path("report.jsonl")
    env = dict(os.environ, TMPDIR=w.path("no-such-folder"))
    run = w.tool("flash", "--watch", "--port", w.emulator(), image, "--report", report, env=env,
                 stdin=subprocess.DEVNULL, timeout=30)
    err = run.stderr.decode()
    check(run.returncode == 3 and "cannot keep the station's copy of the image: cannot make a file in '%s'" %
          w.path("no-such-folder") in err and "point TMPDIR at a folder" in err, "exit %d: %s" % (run.returncode, err))
    check(records(report) == [], records(report))


def enter_unknown(w):
    """--watch=enter: a line that names no port, or a port that is not
    waiting for Enter, is answered with what was typed and what is taken."""
    image = w.image("fw.img")
    pty_path = w.emulator()
    s = Station(w, ["--watch=enter", "--port", pty_path, image])
    s.wait_for(lambda: b"press Enter" in s.stderr(), "the prompt")
    for line in (b"x\n", b"9\n", b"\x1b[31m\n"):
        s.p.stdin.write(line)
        s.p.stdin.flush()
    s.wait_for(lambda: s.stderr().count(b"is not a port") == 3, "an answer to each line")
    check(s.interrupt() == 0, "exit code %d" % s.p.returncode)
    err = s.stderr().decode()
    for typed in ("'x'", "'9'", "'[31m'"):
        check("%s is not a port of this station: press Enter alone for every port that waits for it, or type "
              "1 or %s and Enter" % (typed, pty_path) in err, err)
    check("\x1b" not in err, "the typed text drove the terminal: %r" % err)


def screen_of(output):
    """The screen lines the output leaves (text, CR, LF, erase to the end of
    the line or of the screen, cursor up)."""
    screen, row, col = {}, 0, 0
    for count, code, cr, lf, text in re.findall(rb"\x1b\[(\d*)([AJK])|(\r)|(\n)|([^\x1b\r\n]+)", output):
        if code == b"A":
            row -= int(count or 1)
        elif code == b"K":
            screen[row] = screen.get(row, "")[:col]
        elif code == b"J":
            screen[row] = screen.get(row, "")[:col]
            screen = {r: line for r, line in screen.items() if r <= row}
        elif cr:
            col = 0
        elif lf:
            row, col = row + 1, 0
        else:
            line, decoded = screen.get(row, ""), text.decode(errors="replace")
            screen[row] = line[:col].ljust(col) + decoded + line[col + len(decoded):]
            col += len(decoded)
    return [screen.get(i, "") for i in range(max(screen) + 1)] if screen else []


def totals_on_terminal(w):
    """--watch=enter on a terminal: after Ctrl-C the totals replace the input
    line whole; none of its text is left beside them."""
    image = w.image("fw.img")
    os.symlink(w.emulator(), w.path("p"))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(w.dir)
        os.execv(COMFLASH, [COMFLASH, "flash", "--watch=enter", "--port", "p", image])
    output = b""

    def pump(done, timeout=20):
        nonlocal output
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                raise Failed("timed out: %r" % output)
            try:
                output += os.read(fd, 65536)
            except OSError:
                break

    try:
        pump(lambda: b"Enter: next device" in output)
        os.write(fd, b"typed but not sent")
        pump(lambda: b"> typed but not sent" in output)
        os.kill(pid, signal.SIGINT)
        pump(lambda: False if os.waitpid(pid, os.WNOHANG) == (0, 0) else True, timeout=20)
        try:
            while chunk := os.read(fd, 65536):
                output += chunk
        except OSError:
            pass
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    lines = [line.rstrip() for line in screen_of(output)]
    table = "\n".join(lines)
    check(lines[-2:] == ["p  0 OK, 0 failed", "station: 0 device(s), 0 OK, 0 failed, interrupted (exit code 0)"],
          table)
    check(not any("typed but" in line or "Enter:" in line for line in lines), table)


def port_nowhere(w):
    """A station port that leads to nothing for a few seconds: it says once
    what ports there are and to look with `comflash ports`."""
    image = w.image("fw.img")
    s = Station(w, ["--watch", "--port", w.path("ttyUSB-typo"), image])
    s.wait_for(lambda: b"comflash ports" in s.stderr(), "the hint", timeout=20)
    time.sleep(6)
    check(s.interrupt() == 0, "exit code %d" % s.p.returncode)
    err = s.stderr().decode()
    check(err.count("comflash ports") == 1, err)
    check("nothing is at %s after 5 s" % w.path("ttyUSB-typo") in err, err)
    # What `comflash ports` lists is what the hint names.
    listed = subprocess.run([COMFLASH, "ports"], capture_output=True, text=True)
    names = [line.split()[0] for line in listed.stdout.splitlines()[1:] if line.strip()]
    for name in names[:3]:
        check(name in err, "%s is not named: %s" % (name, err))


def not_an_image(w):
    """A raw segment given to info or flash: one line that says it is no
    image and how to build one; the header's bytes only with -v."""
    raw = w.path("segment.bin")
    with open(raw, "wb") as f:
        f.write(os.urandom(3000))
    said = "not an image (no valid header): build one with `comflash pack`"
    info = w.tool("info", raw)
    text = info.stdout.decode()
    check(info.returncode == 10 and said in text.splitlines()[0], text)
    check("image_checksum" not in text and "Segments" not in text and len(text.splitlines()) <= 2, text)
    verbose = w.tool("info", "-v", raw).stdout.decode()
    check(said in verbose.splitlines()[0] and "image_checksum" in verbose and "Segments" in verbose, verbose)
    flash = w.tool("flash", "--port", w.emulator(), raw)
    err = flash.stderr.decode()
    check(flash.returncode == 10 and said in err and "image_checksum" not in err, err)
    check("image_checksum" in w.tool("flash", "-v", "--port", w.path("none"), raw).stderr.decode(), "flash -v")
    # A damaged image is still an image: its problems are said as before.
    image = w.image("fw.img")
    with open(image, "r+b") as f:
        f.seek(100)
        f.write(b"\xff\xff")
    damaged = w.tool("info", image).stdout.decode()
    check(said not in damaged and "image_checksum" in damaged, damaged)


SCENARIOS = {f.__name__: f for f in (hung_download, image_replaced, image_copy_refused, enter_unknown,
                                     totals_on_terminal, port_nowhere, not_an_image)}


if __name__ == "__main__":
    sys.exit(main(SCENARIOS))
