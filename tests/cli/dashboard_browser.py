#!/usr/bin/python3
"""The station's dashboard in a real browser: headless Chromium driven by
Selenium, against a station of two emulated ports of three devices each, the
second device on the first port refusing every request. Its port's name and
the image's file name hold markup, which the page must show as text.

Installs chromium, chromium-driver and python3-selenium with apt-get when they
are missing (as root); exits 77, saying why, where that cannot be done.

Usage: COMFLASH=/path/to/comflash dashboard_browser.py [--log-dir DIR] [--screenshot PNG]
(--screenshot: the page while a port shows its failure, as in docs/dashboard.png)
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_station import DEVICES_PER_PORT, Station, counts_by_port, wait_for, yield_percent  # noqa: E402

PACKAGES = ["chromium", "chromium-driver", "python3-selenium"]
SKIP = 77
# Markup that would show as an image (and set window.pwned) if the page took it as HTML.
MARKED_PORT = "port-<img src=x onerror=window.pwned=1>"
MARKED_IMAGE = "fw-<u>x.img"
IDLE_S = 32  # the server closes an idle connection after 30 s
# Failure names that are also the names of what every JavaScript object has.
OBJECT_WORDS = ["constructor", "toString", "__proto__", "hasOwnProperty"]


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def have_browser():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return shutil.which("chromium") is not None and shutil.which("chromedriver") is not None


def ensure_browser():
    """The test's own setup step: Debian's Chromium, its driver and Selenium."""
    if have_browser():
        return
    if os.geteuid() != 0:
        skip("Chromium, chromedriver or python3-selenium is missing, and only root can install them: "
             "apt-get install " + " ".join(PACKAGES))
    if shutil.which("apt-get") is None:
        skip("Chromium, chromedriver or python3-selenium is missing and there is no apt-get to install them")
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq"] + PACKAGES):
        run = subprocess.run(command, env=environment, capture_output=True, text=True)
        if run.returncode != 0:
            skip("cannot install %s: %s" % (" ".join(PACKAGES), (run.stderr or run.stdout).strip()[-400:]))
    if not have_browser():
        skip("%s were installed but Selenium does not import in %s" % (" ".join(PACKAGES), sys.executable))


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                     "--window-size=1280,1000"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox does not run as root
    try:
        return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    except Exception as e:  # the browser is there but cannot start on this machine
        skip("headless Chromium does not start here: %s" % str(e).strip()[:400])


# Each tile's states as the page shows them, one entry per change, with the
# failure's words when it turns FAILED.
OBSERVE = """
window.seen = {};
const note = tile => {
  const list = window.seen[tile.dataset.port] || (window.seen[tile.dataset.port] = []);
  let state = tile.dataset.state;
  if (state === 'failed') state += ': ' + tile.querySelector('.failure').textContent;
  if (list[list.length - 1] !== state) list.push(state);
};
document.querySelectorAll('.tile').forEach(note);
new MutationObserver(changes => changes.forEach(change => note(change.target)))
  .observe(document.getElementById('tiles'), {subtree: true, attributes: true, attributeFilter: ['data-state']});
"""


def js_number(value):
    """A number as the page's script writes it: 100, 83.3."""
    return "%g" % value


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def serve_report(report):
    """`comflash report REPORT --dashboard 0`: the process and its page's address."""
    server = subprocess.Popen([os.environ["COMFLASH"], "report", report, "--dashboard", "0"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    address = None
    while address is None:
        line = server.stderr.readline()
        if not line:
            server.kill()
            server.wait()
            raise AssertionError("comflash report --dashboard did not start")
        address = re.search(r"dashboard is at (http://[0-9.:]+/)", line)
    return server, address.group(1)


def end(server):
    server.send_signal(signal.SIGINT)
    try:
        server.wait(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def check_failure_words(driver, work):
    """A failure named like a property of every object shows as its name."""
    report = os.path.join(work, "words.jsonl")
    with open(report, "w", encoding="utf-8") as f:
        for i, failure in enumerate(OBJECT_WORDS + ["no-reply"]):
            f.write(json.dumps({"time": "2026-12-25T10:0%d:00.000Z" % i, "station": "s", "port": "p",
                                "exit_code": 13, "failure": failure, "seconds": 1.5}) + "\n")
    server, url = serve_report(report)
    try:
        driver.get(url)
        script = driver.execute_script
        wait_for("the records", lambda: script("return document.querySelectorAll('#records tbody tr').length") == 5)
        shown = script("return [...document.querySelectorAll('#records tbody tr')].map(r => r.children[5].textContent)")
        expected = ["the device did not answer (no-reply)"] + OBJECT_WORDS[::-1]
        check(shown == expected, "the failures show as %s" % shown)
    finally:
        end(server)


def check_tiles_by_index_and_reconnect(driver):
    """Two ports whose names differ only in bytes that are not UTF-8 get a tile each. A station killed
    is shown lost, with when it was last heard; one started again at the same address is followed
    without a reload."""
    names = ("port-\udcff", "port-\udcfe")
    station = Station(port_names=names)
    again = Station(port_names=names)
    try:
        station.start()
        driver.get(station.url)
        script = driver.execute_script
        kind = "return document.getElementById('banner').dataset.kind"
        wait_for("the live page", lambda: script(kind) == "live")
        count = script("return document.querySelectorAll('.tile').length")
        check(count == 2, "%d tile(s) for two ports" % count)

        station.station.kill()
        station.station.wait()
        wait_for("the page to say the station is lost", lambda: script(kind) == "lost")
        banner = script("return document.getElementById('banner').textContent")
        check("last heard" in banner and "reconnects by itself" in banner, "banner %r" % banner)
        again.start(dashboard=str(station.port))
        wait_for("the page to follow the station again", lambda: script(kind) == "live")
        check(script("return document.querySelectorAll('.tile').length") == 2, "tiles after the reconnect")
    finally:
        for s in (station, again):
            s.close()
            shutil.rmtree(s.work, True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log-dir", default="dashboard_browser", help="where the screenshot and logs go")
    parser.add_argument("--screenshot", help="also save the screenshot here (docs/dashboard.png)")
    arguments = parser.parse_args()
    if not os.environ.get("COMFLASH"):
        sys.exit("set COMFLASH to the built comflash program")
    ensure_browser()
    os.makedirs(arguments.log_dir, exist_ok=True)

    station = Station(port_names=(MARKED_PORT, "port-b"), image_name=MARKED_IMAGE)
    profile = tempfile.mkdtemp(prefix="comflash-chromium-")
    driver = None
    try:
        station.start()
        driver = start_browser(profile)
        driver.get(station.url)
        script = driver.execute_script
        wait_for("two tiles", lambda: script(
            "return [...document.querySelectorAll('.tile[data-state]')].map(t => t.dataset.port)") == station.ports)
        script(OBSERVE)
        station.plug()
        live_shot = os.path.join(arguments.log_dir, "dashboard-live.png")
        taken = []

        def all_records():
            # On the way, a picture of the page while a port shows its failure.
            if not taken and script("return document.querySelector('.tile[data-state=failed]') !== null"):
                driver.save_screenshot(live_shot)
                taken.append(live_shot)
            return station.records() if len(station.records()) >= DEVICES_PER_PORT * len(station.ports) else None

        records = wait_for("every record in the report", all_records)
        total = DEVICES_PER_PORT * len(station.ports)
        wait_for("every device on the page", lambda: script(
            "return document.querySelector('[data-total=devices] b').textContent") == str(total) and script(
            "return [...document.querySelectorAll('.tile')].every(t => t.dataset.state === 'ok')"))

        # waiting -> flashing -> ok or failed for each device, as the station went.
        seen = script("return window.seen")
        failed_words = "failed: the device refused a request (refused)"
        check(seen[station.ports[0]] == ["waiting", "flashing", "ok", "flashing", failed_words, "flashing", "ok"],
              "port a went %s" % seen[station.ports[0]])
        check(seen[station.ports[1]] == ["waiting"] + ["flashing", "ok"] * DEVICES_PER_PORT,
              "port b went %s" % seen[station.ports[1]])

        # Each tile's counts and yield are the report's, and so are the totals.
        counts = counts_by_port(records)
        for port in station.ports:
            ok, failed = counts[port]
            text = script("return [...document.querySelectorAll('.tile')].find(t => t.dataset.port === "
                          "arguments[0]).querySelector('.counts').textContent", port)
            expected = "%d OK, %d failed, yield %s %%" % (ok, failed, js_number(yield_percent(ok, ok + failed)))
            check(text == expected, "%s shows %r, the report says %r" % (port, text, expected))
        ok = sum(1 for r in records if r["exit_code"] == 0)
        totals = script("return Object.fromEntries([...document.querySelectorAll('[data-total]')]"
                        ".map(t => [t.dataset.total, t.querySelector('b').textContent]))")
        check(totals == {"devices": str(total), "OK": str(ok), "failed": str(total - ok),
                         "yield": js_number(yield_percent(ok, total)) + " %"}, "totals %s" % totals)

        # The charts have their bars: per 10 minutes they add up to the
        # records; one bar per device for the seconds, the failed one red.
        volume = script("return ['ok', 'failed'].map(kind => [...document.querySelectorAll("
                        "'#chart-volume rect.bar.' + kind)].reduce((sum, bar) => sum + Number(bar.dataset.count), 0))")
        check(volume == [ok, total - ok], "the devices per 10 minutes add up to %s" % volume)
        heights = script("return [...document.querySelectorAll('#chart-seconds rect.bar')]"
                         ".map(bar => bar.getBBox().height)")
        check(len(heights) == total and all(h > 0 for h in heights), "seconds bars %s" % heights)
        check(script("return document.querySelectorAll('#chart-seconds rect.bar.failed').length") == 1,
              "one failed bar for the seconds")
        rows = script("return [...document.querySelectorAll('#records tbody tr')].map(r => r.textContent)")
        check(len(rows) == total, "%d record rows" % len(rows))

        # Markup from outside is shown as text, never taken as markup.
        tile = script("const t = document.querySelector('.tile'); return [t.dataset.port, "
                      "t.querySelector('.port').textContent]")
        check(tile == [station.ports[0], station.ports[0]], "the marked port shows as %s" % tile)
        check(script("return document.querySelectorAll('img, u').length") == 0, "markup became elements")
        check(script("return window.pwned === undefined"), "a port name ran script")
        check(station.image in script("return document.getElementById('image').textContent"),
              "the image's name is not shown as it is")
        check(any(MARKED_PORT in row for row in rows), "the records show the marked port as text")

        shot = os.path.join(arguments.log_dir, "dashboard.png")
        driver.save_screenshot(shot)
        if arguments.screenshot:
            shutil.copyfile(taken[0] if taken else shot, arguments.screenshot)

        # Ctrl-C after the station sat idle for longer than the server keeps
        # an idle connection: the page's last /status needs a new connection,
        # and the page says plainly that the station has stopped.
        # Meanwhile "up N min" goes on by itself: three minutes on the page's clock show as three more.
        banner = "return document.getElementById('banner').textContent"
        script("window.realNow = Date.now; Date.now = () => window.realNow() + 180000;")
        wait_for("the uptime to advance while idle", lambda: re.search(r"up [34] min", script(banner)), 10)
        script("Date.now = window.realNow;")
        time.sleep(IDLE_S)
        check(station.stop() == 20, "the station's exit code is not 20 with a failed device")
        wait_for("the page to say the station stopped", lambda: script(
            "return document.getElementById('banner').dataset.kind") == "stopped")
        check(script("return [...document.querySelectorAll('.tile')].every(t => t.dataset.state === 'stopped')"),
              "tiles not stopped")
        banner = script("return document.getElementById('banner').textContent")
        check(banner.startswith("The station has stopped"), "banner %r" % banner)
        driver.save_screenshot(os.path.join(arguments.log_dir, "dashboard-stopped.png"))

        check_failure_words(driver, station.work)
        check_tiles_by_index_and_reconnect(driver)

        # The same page for the finished report: no tiles, the charts and the records.
        server, url = serve_report(station.report)
        try:
            driver.get(url)
            wait_for("the report's page", lambda: script(
                "return document.getElementById('banner').dataset.kind") == "report")
            check(script("return document.querySelectorAll('.tile').length") == 0, "tiles on the report's page")
            volume = script("return ['ok', 'failed'].map(kind => [...document.querySelectorAll("
                            "'#chart-volume rect.bar.' + kind)].reduce((s, bar) => s + Number(bar.dataset.count), 0))")
            check(volume == [ok, total - ok], "the report's devices per 10 minutes add up to %s" % volume)
            check(script("return document.querySelectorAll('#records tbody tr').length") == total,
                  "the report's records")
            driver.save_screenshot(os.path.join(arguments.log_dir, "report-dashboard.png"))
            server.send_signal(signal.SIGINT)
            check(server.wait(timeout=60) == 0, "comflash report --dashboard did not end with Ctrl-C")
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
        print("dashboard in Chromium: %d devices, states %s; screenshot %s" % (total, seen, shot))
    finally:
        if driver is not None:
            driver.quit()
        station.close()
        for name in ("station.out", "station.err", "emulator-0.log", "emulator-1.log", "station.jsonl"):
            if os.path.exists(os.path.join(station.work, name)):
                shutil.copyfile(os.path.join(station.work, name), os.path.join(arguments.log_dir, name))
        shutil.rmtree(station.work, True)
        shutil.rmtree(profile, True)


if __name__ == "__main__":
    main()
