#!/usr/bin/python3
"""The README's screenshot of the station's dashboard (docs/dashboard.png): a
station of eight emulated ports named as /dev/serial/by-id names them, each
port a cycle of paced devices started a little after the one before, and the
second device on one port refusing every request. Headless Chromium takes the
page a moment after that device has failed, while the other ports flash on.

The links live in a folder of their own (the station runs there, so the tiles
show serial/by-id/...): the machine's real ports are never touched.

Usage: scripts/dashboard-screenshot.py [--comflash build/native/bin/comflash] [--out docs/dashboard.png]
Installs Chromium, its driver and Selenium with apt-get when they are missing
(as root), as the dashboard's browser test does.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from dashboard_browser import ensure_browser, start_browser  # noqa: E402
from dashboard_station import wait_for  # noqa: E402

PORTS = 8
DEVICES_PER_PORT = 4
FAILING_PORT = 2  # its second device refuses every request, and is its last, so the tile stays red
STAGGER_S = 0.6   # between one port's first device and the next port's


def by_id_name(i):
    """A USB adapter's link as udev names it: vendor, model, serial number, interface."""
    return "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K%04d-if00-port0" % (4711 + 13 * i)


def pack(comflash, work):
    segments = []
    for i, size in enumerate((4096, 8192, 4096)):
        path = os.path.join(work, "seg%d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        segments += ["--seg%d" % i, path]
    os.makedirs(os.path.join(work, "fw"))
    image = os.path.join(work, "fw", "sensor-2.4.1.img")
    subprocess.run([comflash, "pack", "-o", image, "--info", "0204010000000000"] + segments, check=True,
                   stdout=subprocess.DEVNULL)
    return image


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--comflash", default=os.path.join(ROOT, "build", "native", "bin", "comflash"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "dashboard.png"))
    arguments = parser.parse_args()
    comflash = os.path.abspath(arguments.comflash)
    if not os.access(comflash, os.X_OK):
        sys.exit("no comflash at %s: build it first (cmake --preset native && cmake --build --preset native)"
                 % comflash)
    ensure_browser()

    work = tempfile.mkdtemp(prefix="line-3.")
    profile = tempfile.mkdtemp(prefix="comflash-chromium-")
    os.makedirs(os.path.join(work, "serial", "by-id"))
    image = pack(comflash, work)
    ports = [by_id_name(i) for i in range(PORTS)]
    command = [comflash, "flash", "--watch"] + [a for p in ports for a in ("--port", p)]
    command += [image, "--report", "line-3.jsonl", "--dashboard", "0"]
    log = os.path.join(work, "station.err")
    with open(log, "w") as err:
        station = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    emulators = []
    driver = None
    try:
        url = wait_for("the dashboard's address", lambda: re.search(
            r"dashboard is at (http://[0-9.:]+/)", read(log)) or station.poll() is not None)
        if station.poll() is not None:
            sys.exit("the station ended at once:\n" + read(log))
        driver = start_browser(profile)
        driver.set_window_size(1280, 1280)
        driver.get(url.group(1))
        wait_for("eight tiles", lambda: driver.execute_script(
            "return document.querySelectorAll('.tile[data-state]').length") == PORTS)
        for i, port in enumerate(ports):
            cycle = ["--cycle", str(DEVICES_PER_PORT)]
            if i == FAILING_PORT:
                cycle = ["--cycle", "2", "--fault-on", "2:wrong-code@any,always"]
            emulators.append(subprocess.Popen([comflash, "emulate", "--plug", port, "--pace"] + cycle, cwd=work,
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            time.sleep(STAGGER_S)
        wait_for("the failed device on its tile", lambda: driver.execute_script(
            "return document.querySelector('.tile[data-state=failed]') !== null"), deadline_s=180)
        time.sleep(0.5)  # the page's next look at /status: the totals and the records
        driver.save_screenshot(arguments.out)
        print("the dashboard of a station of %d ports, one device failed: %s" % (PORTS, arguments.out))
    finally:
        if driver is not None:
            driver.quit()
        if station.poll() is None:
            station.send_signal(signal.SIGINT)
            try:
                station.wait(timeout=30)
            except subprocess.TimeoutExpired:
                station.kill()
                station.wait()
        for emulator in emulators:
            if emulator.poll() is None:
                emulator.kill()
                emulator.wait()
        shutil.rmtree(work, True)
        shutil.rmtree(profile, True)


if __name__ == "__main__":
    main()
