#!/usr/bin/env python3
"""The tool as one process among others: the descriptors a station's download
processes inherit.

Usage: COMFLASH=/path/to/comflash process_e2e.py SCENARIO
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_e2e import COMFLASH, Failed, Work, check, children_of, wait_until  # noqa: E402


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


SCENARIOS = {f.__name__: f for f in (download_descriptors,)}


def main():
    scenario = SCENARIOS[sys.argv[1]]
    w = Work()
    try:
        scenario(w)
    except Failed as e:
        print("FAIL [%s]: %s" % (sys.argv[1], e), file=sys.stderr)
        return 1
    finally:
        w.close()
    print("ok [%s]" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
