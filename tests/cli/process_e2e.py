#!/usr/bin/env python3
"""The tool as one process among others: the descriptors a station's download
processes inherit, a limit on file sizes while records are written, and the
terminal after a signal that ends a station.

Usage: COMFLASH=/path/to/comflash process_e2e.py SCENARIO
"""
import json
import os
import pty
import resource
import signal
import socket
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_e2e import COMFLASH, Failed, Work, check, children_of, lines_of, main, wait_until  # noqa: E402


def descriptors(pid):
    """{number: what it leads to} of a process's open descriptors."""
    held = {}
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            held[int(name)] = os.readlink(os.path.join(folder, name))
        except OSError:
            pass  # closed meanwhile
    return held


def download_descriptors(w):
    """A station's download process, started while its dashboard had a page
    reading /events, holds its standard streams and its port and nothing
    else: not the dashboard's sockets, not a descriptor the station was
    itself given by its parent."""
    image = w.image("fw.img")
    port = w.path("port")
    err = w.path("station.err")
    given = os.open(w.path("given"), os.O_WRONLY | os.O_CREAT)
    station = w.spawn([COMFLASH, "flash", "--watch", "--port", port, image, "--report", w.path("report.jsonl"),
                       "--dashboard", "0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=open(err, "wb"), pass_fds=(given,))
    os.close(given)

    def said(text):
        return text in open(err, "rb").read()

    wait_until(lambda: said(b"dashboard is at "), 20, "the dashboard's address")
    address = open(err, "rb").read().split(b"dashboard is at http://")[1].split(b"/")[0].decode()
    page = socket.create_connection(("127.0.0.1", int(address.rsplit(":", 1)[1])), timeout=20)
    page.sendall(b"GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % address.encode())
    check(page.recv(4096).startswith(b"HTTP/1.1 200"), "the page's /events was not answered")
    # The process for the second device is started after the first device's
    # download, with the page connected.
    w.spawn([COMFLASH, "emulate", "--plug", port, "--cycle", "2", "--pace"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: station.poll() is not None or said(b"device #2 flashing"), 60, "the second download")
    check(station.poll() is None, "the station ended: %r" % open(err, "rb").read())
    sockets = [t for t in descriptors(station.pid).values() if t.startswith("socket:")]
    check(len(sockets) >= 2, "the station holds no listening socket and page: %r" % descriptors(station.pid))
    children = children_of(station.pid)
    check(len(children) == 1, "download processes %r" % children)
    # Descriptors held in every look: what the process opens for a moment
    # (its look through /proc for other programs on the port) is not kept.
    samples = []
    for _ in range(3):
        samples.append(set(descriptors(children[0]).items()))
        time.sleep(0.1)
    kept = dict(set.intersection(*samples))
    device = os.path.realpath(port)
    others = {fd: target for fd, target in kept.items() if fd > 2 and target != device}
    check(others == {} and device in kept.values(),
          "the download process holds %r besides its standard streams and its port %s" % (others, device))
    page.close()
    station.send_signal(signal.SIGINT)
    station.wait(timeout=30)


def size_limit(limit):
    """A preexec_fn: files this process and its children write cannot grow
    past `limit` bytes (ulimit -f), with SIGXFSZ at its default action as a
    shell leaves it."""
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def whole_records(path):
    """The report's records; fails on a line that is not one whole record."""
    content = open(path, "rb").read()
    check(content.endswith(b"\n"), "the report ends in a cut line: %r" % content[-200:])
    found = []
    for line in content.splitlines():
        try:
            found.append(json.loads(line)["result"])
        except (ValueError, KeyError):
            raise Failed("not one whole record: %r" % line)
    return found


def report_size_limit(w):
    """Under a limit on file sizes a record that does not fit (the start's or
    the end's) is taken back out: the tool says so and exits 3, rather than
    die of SIGXFSZ with a cut record that the next one is glued onto; the
    next run with room appends whole records. One port, two ports at once
    (exit 20: a port failed, each with 3), a station, and a station's own
    record of a download process that was killed."""
    image = w.image("fw.img")
    a, b = w.emulator(), w.emulator()
    report = w.path("report.jsonl")
    run = w.tool("flash", "--quiet", "--port", a, image, "--report", report)
    check(run.returncode == 0, "the first record: %r" % run.stderr)
    started = len(lines_of(report)[0]) + 1
    # A station writes a copy of its image under the same limit: with a report larger than any image here
    # (copies of the first run's records), only the records meet the limit.
    first_run = open(report).read()
    with open(report, "a") as padding:
        padding.write(first_run * (400000 // len(first_run)))
    cases = [
        # what, the command but its report, its exit code
        ("one port", ["--quiet", "--port", a, image], 3),
        ("two ports", ["--quiet", "--port", a, "--port", b, image], 20),
        ("a station", ["--watch", "--port", a, image], 3),
    ]
    for what, command, code in cases:
        # Room for a byte of the start's record, and for all of it and a byte
        # of the end's: either is cut.
        for room in (1, started + 1):
            before = whole_records(report)
            limit = os.path.getsize(report) + room
            run = w.tool("flash", *command, "--report", report, stdin=subprocess.DEVNULL, timeout=60,
                         preexec_fn=size_limit(limit))
            shown = "%s, room for %d bytes: exit %d, %r" % (what, room, run.returncode, run.stderr[-600:])
            check(run.returncode == code and b"cannot write to '%s': File too large" % report.encode() in run.stderr,
                  shown)
            after = whole_records(report)
            check(after[:len(before)] == before and os.path.getsize(report) <= limit, shown)
    # The station's own record, of a device whose download process was killed.
    slow = w.emulator("--pace")
    limit = os.path.getsize(report) + started + 200  # its start's record fits, not the end's
    err = w.path("station.err")
    station = w.spawn([COMFLASH, "flash", "--watch", "--port", slow, w.image("big.img", size=300000), "--report",
                       report], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(err, "wb"),
                      preexec_fn=size_limit(limit))
    wait_until(lambda: station.poll() is not None or b"device #1 flashing" in open(err, "rb").read(), 30,
               "the station's download")
    time.sleep(0.5)
    for child in children_of(station.pid):
        os.kill(child, signal.SIGKILL)
    code = station.wait(timeout=30)
    said = open(err, "rb").read()
    check(code == 3 and b"device #1 flashing" in said and b"ended without reporting a result" in said and
          b"cannot write to '%s': File too large" % report.encode() in said,
          "the station's own record: exit %d, %r" % (code, said[-600:]))
    check(whole_records(report)[-1] == "started" and os.path.getsize(report) <= limit, "the station's own record")
    run = w.tool("flash", "--quiet", "--port", a, image, "--report", report)
    check(run.returncode == 0 and whole_records(report)[-2:] == ["started", "RESULT_OK"],
          "with room again: %r" % run.stderr)


def read_until(fd, output, done, timeout=20):
    deadline = time.monotonic() + timeout
    while not done(output) and time.monotonic() < deadline:
        try:
            output += os.read(fd, 65536)
        except BlockingIOError:
            time.sleep(0.05)
    return output


def terminal_after_signal(w):
    """With --watch=enter on a terminal: every signal whose default action
    ends the station gives the terminal its settings back (echo on) and
    ends it with that signal's status; SIGXFSZ, ignored, ends nothing."""
    image = w.image("fw.img")
    for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGPROF,
                   signal.SIGRTMIN, signal.SIGXFSZ):
        name = signal.Signals(number).name if number != signal.SIGRTMIN else "SIGRTMIN"
        pid, fd = pty.fork()
        if pid == 0:
            # As a shell starts it: Python ignores these two itself.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            os.execv(COMFLASH, [COMFLASH, "flash", "--watch=enter", "--port", w.path("no-device"), image])
        before = termios.tcgetattr(fd)
        os.set_blocking(fd, False)
        output = read_until(fd, b"", lambda out: b"press Enter" in out)
        time.sleep(0.2)
        check(not termios.tcgetattr(fd)[3] & termios.ECHO, "%s: the station did not turn echo off" % name)
        os.kill(pid, number)
        if number == signal.SIGXFSZ:
            time.sleep(0.5)
            ended, _ = os.waitpid(pid, os.WNOHANG)
            check(ended == 0, "SIGXFSZ ended the station")
            os.kill(pid, signal.SIGTERM)
        os.set_blocking(fd, True)
        try:
            while os.read(fd, 65536):
                pass
        except OSError:
            pass  # the terminal's other side has gone
        _, status = os.waitpid(pid, 0)
        after = termios.tcgetattr(fd)[3]
        os.close(fd)
        if number == signal.SIGXFSZ:
            check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                  "SIGXFSZ, then SIGTERM: status %#x" % status)
        else:
            check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == number,
                  "%s: status %#x, not the signal's" % (name, status))
        check(after == before[3], "%s: local modes %#x before, %#x after" % (name, before[3], after))


SCENARIOS = {f.__name__: f for f in (download_descriptors, report_size_limit, terminal_after_signal)}


if __name__ == "__main__":
    sys.exit(main(SCENARIOS))
