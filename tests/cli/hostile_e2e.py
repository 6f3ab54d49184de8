#!/usr/bin/env python3
"""The tool as a hostile user, a careless operator and a malicious device would
use it: a station at short port names and at the end of its disk, reports
that are the image, rotated, or planted links, text that would drive a
terminal or a spreadsheet, devices swapped under a station or flapping, a
FIFO in sysfs and a link in the emulator's way.

Usage: COMFLASH=/path/to/comflash hostile_e2e.py SCENARIO
Exit code 77: the scenario cannot run here (it needs root).
"""
import csv
import ctypes
import fcntl
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

COMFLASH = os.path.abspath(os.environ["COMFLASH"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failed("after %d s: %s" % (timeout, what))
        time.sleep(0.05)


class Work:
    """A folder of the scenario's own, the emulators it started, and images."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="comflash-hostile.")
        self.processes = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.processes.append(p)
        return p

    def emulator(self, *options):
        """`comflash emulate` on a pty of its own; its path."""
        p = self.spawn([COMFLASH, "emulate", *options], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
        for line in p.stdout:
            if line.startswith("PTY "):
                return line.split()[1]
        raise Failed("the emulator reported no pty")

    def image(self, name, info="0102030405060708", size=3000):
        """A valid image made by `comflash pack`; its path."""
        segments = []
        for k, length in enumerate((100, size, 17)):
            segment = self.path("%s.seg%d" % (name, k))
            with open(segment, "wb") as f:
                f.write(os.urandom(length))
            segments += ["--seg%d" % k, segment]
        path = self.path(name)
        run = subprocess.run([COMFLASH, "pack", "-o", path, *segments, "--info", info], capture_output=True)
        check(run.returncode == 0, "pack: %r" % run.stderr)
        return path

    def tool(self, *args, env=None, timeout=120, **kw):
        return subprocess.run([COMFLASH, *args], capture_output=True, env=env, timeout=timeout, **kw)


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().splitlines()


def records(path):
    return [json.loads(line) for line in lines_of(path)] if os.path.exists(path) else []


def ended(path):
    return [r for r in records(path) if r["result"] != "started"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(n) for n in f.read().split()]
    except OSError:
        return []


def download_process_arguments(pid, timeout=10):
    """The command line of a download process the station `pid` started (one
    made ready ahead, or flashing); a child just forked still shows the
    station's own until its exec."""
    found = []

    def look():
        for child in children_of(pid):
            try:
                with open("/proc/%d/cmdline" % child, "rb") as f:
                    arguments = f.read().split(b"\0")
            except OSError:
                continue
            if b"--child" in arguments:
                found.append(arguments)
                return True
        return False
    wait_until(look, timeout, "the station's next download process")
    return found[-1]


def full_disk_at(limit):
    """A preexec_fn: files of this process and its children cannot grow past
    `limit` bytes, as on a full disk (writes fail with EFBIG, not a signal)."""

    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return apply


class Station:
    """`comflash flash --watch...` with its output in files; SIGINT stops it."""

    def __init__(self, work, args, env=None, stdin=subprocess.PIPE, preexec_fn=None, name="station"):
        self.out, self.err = work.path(name + ".out"), work.path(name + ".err")
        self.p = work.spawn([COMFLASH, "flash", *args], stdin=stdin, stdout=open(self.out, "wb"),
                            stderr=open(self.err, "wb"), env=env, cwd=work.dir, preexec_fn=preexec_fn,
                            start_new_session=True)

    def stderr(self):
        with open(self.err, "rb") as f:
            return f.read()

    def enter(self):
        self.p.stdin.write(b"\n")
        self.p.stdin.flush()

    def wait_for(self, condition, what, timeout=40):
        def done():
            if self.p.poll() is not None and not condition():
                raise Failed("the station ended with %d before %s: %r" % (self.p.returncode, what, self.stderr()))
            return condition()

        wait_until(done, timeout, what)

    def interrupt(self):
        self.p.send_signal(signal.SIGINT)
        return self.p.wait(timeout=20)


# -- the station at short names and at the end of its disk --------------------


def station_short_names(w):
    """Port labels shorter than the station's own label ("station"): the plain
    lines (stderr not a terminal) pad without underflow, every stop path exits
    with its code and message, and no thread is left to abort the process."""
    image = w.image("fw.img")
    pty = w.emulator()
    os.symlink(pty, w.path("p"))
    env = dict(os.environ, COMFLASH_COM7=pty)
    cases = [
        # what, --port, how the station is stopped, its exit code, what its stderr says
        ("COM7, standard input closed", "7", "stdin", 0, b"standard input is closed"),
        ("a one-letter path, standard input closed", "p", "stdin", 0, b"standard input is closed"),
        ("COM7, the station's copy of the image deleted", "7", "image", 3, b"station  stopped: "),
        ("COM7, the report's disk full", "7", "disk", 3, b"station  stopped: "),
    ]
    for what, port, stop, code, says in cases:
        report = w.path("short-%s.jsonl" % stop)
        # Small: under the full disk the station's copy of it must still fit, its records not.
        shown = w.image("shown-%s.img" % stop, size=1)
        # --watch=enter waits for Enter before the first device too; the full
        # disk needs a device that starts by itself.
        args = ["--watch" if stop == "disk" else "--watch=enter", "--port", port, shown, "--report", report]
        if stop == "stdin":
            s = Station(w, args, env=env, stdin=subprocess.DEVNULL, name="short-" + stop)
            s.wait_for(lambda: says in s.stderr(), "the note on standard input")
            got = s.interrupt()
        elif stop == "image":
            s = Station(w, args, env=env, name="short-" + stop)
            s.enter()
            s.wait_for(lambda: ended(report), "a record")
            # The next device's process, made ready ahead, reads the image from the station's copy.
            arguments = download_process_arguments(s.p.pid)
            os.unlink(arguments[arguments.index(b"--image-copy") + 1])
            s.enter()
            got = s.p.wait(timeout=40)
        else:
            with open(report, "wb") as f:
                f.write(b'{"earlier":"record"}\n')
            # Output through pipes: the limit holds for every file the station writes; the
            # station's copy of the image, written at its start, still fits.
            limit = max(os.path.getsize(report) + 10, os.path.getsize(shown))
            run = w.tool("flash", *args, env=env, stdin=subprocess.DEVNULL, cwd=w.dir, timeout=40,
                         preexec_fn=full_disk_at(limit))
            got, err = run.returncode, run.stderr
            check(open(report, "rb").read() == b'{"earlier":"record"}\n', "%s: %r" % (what, records(report)))
        if stop != "disk":
            err = s.stderr()
        check(got == code and says in err and b"terminate" not in err and b"internal error" not in err,
              "%s: exit %s (expected %d), stderr %r" % (what, got, code, err))
        if stop == "stdin":
            # No Enter can come: no device was started.
            check(records(report) == [], "%s: %r" % (what, records(report)))
    del image


# -- reports -------------------------------------------------------------------


def report_whole_or_nothing(w):
    """A report whose disk fills during a record keeps none of it, and the next
    record (with room again) is whole: every line parses, in both formats."""
    image = w.image("fw.img")
    pty = w.emulator()
    for form in ("jsonl", "csv"):
        report = w.path("full." + form)
        run = w.tool("flash", "--quiet", "--port", pty, image, "--report", report, "--report-format", form)
        check(run.returncode == 0, "%s: first record: %r" % (form, run.stderr))
        before = open(report, "rb").read()
        for room in (1, 100):  # the first record (of the start) stops after so many bytes
            run = w.tool("flash", "--quiet", "--port", pty, image, "--report", report, "--report-format", form,
                         preexec_fn=full_disk_at(len(before) + room))
            now = open(report, "rb").read()
            check(run.returncode == 3 and now == before,
                  "%s, room for %d bytes: exit %d, the file grew by %r" % (form, room, run.returncode,
                                                                         now[len(before):]))
        run = w.tool("flash", "--quiet", "--port", pty, image, "--report", report, "--report-format", form)
        check(run.returncode == 0, "%s: with room again: %r" % (form, run.stderr))
        if form == "jsonl":
            check([r["result"] for r in records(report)] == ["started", "RESULT_OK"] * 2, records(report))
        else:
            rows = list(csv.reader(open(report, newline="")))
            check(len(rows) == 5 and all(len(row) == len(rows[0]) for row in rows) and
                  [row[11] for row in rows[1:]] == ["started", "RESULT_OK"] * 2, rows)


def report_is_the_image(w):
    """The image (by its name, a link, a hard link) is refused as the report,
    before any device is touched, and stays as it was."""
    image = w.image("fw.img")
    os.symlink(image, w.path("link.jsonl"))
    os.link(image, w.path("hard.jsonl"))
    pty = w.emulator()
    digest = sha256(image)
    for report in (image, w.path("link.jsonl"), w.path("hard.jsonl")):
        run = w.tool("flash", "--quiet", "--port", pty, image, "--report", report)
        check(run.returncode == 3 and b"is the image being flashed" in run.stderr and sha256(image) == digest,
              "%s: exit %d, %r, image %s" % (report, run.returncode, run.stderr,
                                             "unchanged" if sha256(image) == digest else "changed"))


def report_follows_its_path(w):
    """A station's own record (a device whose process was killed) goes where the
    path leads then (rotated by mv, deleted), with the figures of the image
    that device was given: the one the station loaded, also after its file
    was replaced."""
    for how in ("rotated", "deleted"):
        image = w.image("fw-%s.img" % how, info="0102030405060708", size=300000)
        pty = w.emulator("--pace")
        report = w.path("station-%s.jsonl" % how)
        s = Station(w, ["--watch=enter", "--port", pty, image, "--report", report], name="follow-" + how)
        first = sha256(image)

        def flashing(n):
            return b"device #%d flashing" % n in s.stderr()

        s.enter()  # the first device too waits for Enter
        s.wait_for(lambda: flashing(1), "the first download")
        time.sleep(1)
        for child in children_of(s.p.pid):
            os.kill(child, signal.SIGKILL)
        s.wait_for(lambda: len(ended(report)) == 1, "the record of the killed first device")
        if how == "rotated":
            os.rename(report, report + ".1")
        else:
            os.unlink(report)
        new = w.image("new-%s.img" % how, info="1112131415161718", size=300000)
        os.replace(new, image)  # the image replaced while the station runs
        s.enter()
        s.wait_for(lambda: flashing(2), "the second download")
        time.sleep(1)
        for child in children_of(s.p.pid):
            os.kill(child, signal.SIGKILL)
        wait_until(lambda: s.p.poll() is None and b"#2 (no result)" in s.stderr(), 20, "the second device counted")
        s.interrupt()
        got = records(report)
        old = records(report + ".1") if how == "rotated" else []
        shown = "%s: the new report holds %r, the rotated one %r" % (how, [(r["result"], r["info"]) for r in got],
                                                                    [(r["result"], r["info"]) for r in old])
        check([r["result"] for r in got] == ["started", None] and
              all(r["image_sha256"] == first and r["info"] == "0x0102030405060708" for r in got), shown)
        # The station's own record of the killed device carries its process's download_id.
        check(got[0]["download_id"] is not None and got[0]["download_id"] == got[1]["download_id"],
              "%s: download ids %r" % (how, [r["download_id"] for r in got]))
        if how == "rotated":
            check(old[0]["download_id"] is not None and old[0]["download_id"] == old[1]["download_id"] and
                  old[0]["download_id"] != got[0]["download_id"], "ids %r %r" % (old, got))
            check([r["result"] for r in old] == ["started", None] and all(r["image_sha256"] == first for r in old),
                  shown)


def report_started_before_kill(w):
    """kill -9 of a station's process group leaves a record of the device that
    was being flashed: result "started", its port, device, image, time."""
    image = w.image("fw.img", size=300000)
    pty = w.emulator("--pace")
    report = w.path("killed.jsonl")
    s = Station(w, ["--watch", "--port", pty, image, "--report", report])
    s.wait_for(lambda: any(b"flashing" in line for line in lines_of(s.err)), "a download under way")
    time.sleep(1.5)
    os.killpg(s.p.pid, signal.SIGKILL)
    s.p.wait(timeout=10)
    got = records(report)
    check(len(got) == 1, "records %r" % got)
    r = got[0]
    check(r["result"] == "started" and r["exit_code"] is None and r["port"] == pty and r["device"] == pty and
          r["image"] == image and r["image_sha256"] == sha256(image) and r["time"].endswith("Z"), r)


def report_link_in_a_sticky_folder(w):
    """In a sticky folder anyone may write to, a report that is a link made by
    another user is refused (dangling or not); one made by this user or by the
    folder's owner is followed."""
    if os.geteuid() != 0:
        sys.exit(77)  # making a link of another user's takes root
    image = w.image("fw.img")
    pty = w.emulator()
    shared = w.path("shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    other = 65534
    cases = [
        # link name, target, the link's owner, the folder's owner, followed?
        ("planted", w.path("victim"), other, 0, False),
        ("dangling", w.path("created-by-it"), other, 0, False),
        ("own", w.path("own-target"), 0, 0, True),
        ("the folder owner's", w.path("owner-target"), other, other, True),
    ]
    open(w.path("victim"), "w").close()
    for name, target, link_owner, folder_owner, followed in cases:
        os.chown(shared, folder_owner, folder_owner)
        link = os.path.join(shared, name)
        os.symlink(target, link)
        os.lchown(link, link_owner, link_owner)
        run = w.tool("flash", "--quiet", "--port", pty, image, "--report", link)
        written = os.path.exists(target) and os.path.getsize(target) > 0
        if followed:
            check(run.returncode == 0 and written, "%s: exit %d, %r" % (name, run.returncode, run.stderr))
        else:
            check(run.returncode == 3 and not written and b"another user" in run.stderr,
                  "%s: exit %d, target written: %s, %r" % (name, run.returncode, written, run.stderr))
    check(not os.path.exists(w.path("created-by-it")), "the dangling link's target was created")


# -- text from outside ---------------------------------------------------------


def text_holder_name(w):
    """The name of a process holding the port (from /proc) reaches stderr with
    its control characters escaped."""
    image = w.image("fw.img")
    pty = w.emulator()
    name = b"\x1b[2J\x1b]0;pwn\x07"
    holder = w.spawn([sys.executable, "-c", """
import ctypes, fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
ctypes.CDLL(None).prctl(15, ctypes.c_char_p(bytes.fromhex(sys.argv[2])), 0, 0, 0)
print("held", flush=True)
time.sleep(120)
""", pty, name.hex()], stdout=subprocess.PIPE)
    check(holder.stdout.readline() == b"held\n", "the holder did not start")
    run = w.tool("flash", "--port", pty, image)
    check(run.returncode == 12 and b"another program holds it open" in run.stderr, (run.returncode, run.stderr))
    check(b"\x1b" not in run.stderr and b"\x07" not in run.stderr and b"\\x1b[2J\\x1b]0;pwn\\x07" in run.stderr,
          "stderr %r" % run.stderr)


def text_ports_bytes(w):
    """`comflash ports` escapes a lone 0x9B byte and the bidi controls a device
    reports, and keeps other UTF-8."""
    from ports_e2e import PCI, Machine
    m = Machine(w.path("machine"))
    cases = [b"Evil\x9b2J", b"abc\xe2\x80\xaegpj.exe", b"\xe2\x81\xa6iso\xe2\x81\xa9", b"Gr\xc3\xbc\xc3\x9fe"]
    shown = [b"Evil\\x9b2J", b"abc\\xe2\\x80\\xaegpj.exe", b"\\xe2\\x81\\xa6iso\\xe2\\x81\\xa9", b"Gr\xc3\xbc\xc3\x9fe"]
    for n, product in enumerate(cases):
        m.usb_device("usb1/1-%d" % (n + 2), "0403", "6001", serial="S%d" % n, manufacturer="M")
        with open(os.path.join(m.sys, "devices", PCI, "usb1/1-%d" % (n + 2), "product"), "wb") as f:
            f.write(product + b"\n")
        interface = "%s/usb1/1-%d/1-%d:1.0" % (PCI, n + 2, n + 2)
        m.device(interface, subsystem="usb", driver="ftdi_sio", bInterfaceNumber="00")
        m.tty("ttyUSB%d" % n, interface)
    env = dict(os.environ, COMFLASH_SYSFS_ROOT=m.sys, COMFLASH_DEV_ROOT=m.dev)
    run = w.tool("ports", env=env, timeout=30)
    check(run.returncode == 0, run.stderr)
    for product, expected in zip(cases, shown):
        check(expected in run.stdout, "%r shown as %r, not in %r" % (product, expected, run.stdout))
    for raw in (b"\x9b", b"\xe2\x80\xae", b"\xe2\x81\xa6"):
        check(raw not in run.stdout, "%r printed raw" % raw)
    as_json = w.tool("ports", "--json", env=env, timeout=30)
    products = sorted(json.loads(line)["product"] for line in as_json.stdout.splitlines())
    check(all(line.isascii() for line in as_json.stdout.decode("ascii", "replace").splitlines()) and
          products == sorted(p.decode("utf-8", "replace") for p in cases), products)


def text_csv_formulas(w):
    """A port, an image named as a formula: in CSV a leading apostrophe inside
    the quotes; in JSON the exact names."""
    pty = w.emulator()
    port, image = "=cmd|' -C calc'!A0", "@SUM(1).img"
    os.symlink(pty, w.path(port))
    shutil.copy(w.image("fw.img"), w.path(image))
    for form in ("csv", "jsonl"):
        run = w.tool("flash", "--quiet", "--port", port, image, "--report", "r." + form, "--report-format", form,
                     cwd=w.dir)
        check(run.returncode == 0, run.stderr)
    rows = list(csv.DictReader(open(w.path("r.csv"), newline="")))
    # The image is recorded by its absolute path, which starts with "/": no formula.
    check([(row["port"], row["image"]) for row in rows] == [("'" + port, w.path(image))] * 2, rows)
    check(b'"\'=cmd|\' -C calc\'!A0"' in open(w.path("r.csv"), "rb").read(), "not quoted")
    check([(r["port"], r["image"]) for r in records(w.path("r.jsonl"))] == [(port, w.path(image))] * 2,
          records(w.path("r.jsonl")))


# -- a station's ports that change under it ------------------------------------


def station_swap(w):
    """A device swapped faster than a look at the path (the link re-pointed at
    once, or re-made) is a new device: the station flashes it."""
    image = w.image("fw.img")
    for how in ("re-pointed", "re-made"):
        first, second = w.emulator(), w.emulator()
        link = w.path("port-" + how)
        os.symlink(first, link)
        report = w.path("swap-%s.jsonl" % how)
        s = Station(w, ["--watch", "--port", link, image, "--report", report], name="swap-" + how)
        s.wait_for(lambda: len(ended(report)) == 1, "the first device")
        time.sleep(0.5)
        if how == "re-pointed":  # as ln -sfn does
            os.symlink(second, link + ".new")
            os.replace(link + ".new", link)
        else:
            os.unlink(link)
            os.symlink(second, link)
        s.wait_for(lambda: len(ended(report)) == 2, "the second device", timeout=20)
        s.interrupt()
        got = ended(report)
        check([(r["result"], r["device"]) for r in got] == [("RESULT_OK", first), ("RESULT_OK", second)],
              "%s: %r" % (how, got))


def station_flapping(w):
    """A link that blinks (a loose connector) gets no download until it holds,
    then one; a held device that blinks out for a moment is not taken for a
    swap; after a clean swap at most the first blink gets a download."""
    image = w.image("fw.img")
    pty = w.emulator()
    link = w.path("port")
    report = w.path("flap.jsonl")
    s = Station(w, ["--watch", "--port", link, image, "--report", report])

    def blink(present_s, away_s, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            os.symlink(pty, link)
            time.sleep(present_s)
            os.unlink(link)
            time.sleep(away_s)

    def starts():
        return len([r for r in records(report) if r["result"] == "started"])

    blink(0.05, 0.05, 8)
    during = records(report)
    check(during == [], "while it flapped: %r" % [r["result"] for r in during])
    os.symlink(pty, link)
    s.wait_for(lambda: len(ended(report)) == 1, "the download once it holds")
    time.sleep(1)

    # Away for 20 ms and back: the same device after a blink, which must hold again.
    os.unlink(link)
    time.sleep(0.02)
    os.symlink(pty, link)
    time.sleep(0.3)
    check(starts() == 1, "a download started within 0.3 s of a 20 ms blink: %r" % records(report))
    s.wait_for(lambda: len(ended(report)) == 2, "the download once it held after the blink")

    # Taken out (a clean swap), then short blinks with long gaps: the first
    # may start at once, the others follow a blink and must hold.
    os.unlink(link)
    time.sleep(1)
    blink(0.05, 0.4, 4)
    during = starts() - 2
    check(during <= 1, "%d downloads started while it blinked after a swap: %r" % (during, records(report)))
    os.symlink(pty, link)
    s.wait_for(lambda: len(ended(report)) == starts() == 3 + during, "the download once it holds after the swap")
    time.sleep(1)
    s.interrupt()
    results = [r["result"] for r in ended(report)]
    check(results[-1] == "RESULT_OK" and len(results) == 3 + during, "in all %r" % results)


# -- small ones ----------------------------------------------------------------


def ports_fifo(w):
    """A FIFO (and a device node) where sysfs has attributes: `comflash ports`
    does not wait on it."""
    from ports_e2e import PCI, Machine
    m = Machine(w.path("machine"))
    m.usb_device("usb1/1-2", "0403", "6001", serial="A1", manufacturer="FTDI")
    os.mkfifo(os.path.join(m.sys, "devices", PCI, "usb1/1-2", "product"))
    interface = "%s/usb1/1-2/1-2:1.0" % PCI
    m.device(interface, subsystem="usb", driver="ftdi_sio")
    os.mkfifo(os.path.join(m.sys, "devices", interface, "bInterfaceNumber"))
    m.tty("ttyUSB0", interface)
    env = dict(os.environ, COMFLASH_SYSFS_ROOT=m.sys, COMFLASH_DEV_ROOT=m.dev)
    try:
        run = w.tool("ports", env=env, timeout=20)
    except subprocess.TimeoutExpired:
        raise Failed("comflash ports hangs on a FIFO")
    check(run.returncode == 0 and b"USB 0403:6001, serial A1, FTDI" in run.stdout, run.stdout + run.stderr)


def emulate_plug_in_the_way(w):
    """A link planted at --plug PATH while no device is plugged in: the emulator
    says what is in the way, waits, and plugs the next device once it is gone."""
    image = w.image("fw.img")
    path = w.path("port")
    err = w.path("emulate.err")
    p = w.spawn([COMFLASH, "emulate", "--plug", path, "--cycle", "2", "--plug-pause", "1500"],
                stdout=subprocess.PIPE, stderr=open(err, "wb"))
    check(p.stdout.readline().startswith(b"PLUGGED 1 "), "the first device")
    run = w.tool("flash", "--quiet", "--port", path, image)
    check(run.returncode == 0, run.stderr)
    wait_until(lambda: p.stdout.readline().startswith(b"UNPLUGGED 1"), 20, "the first device unplugged")
    os.symlink("/dev/null", path)
    wait_until(lambda: p.poll() is not None or b"is at" in open(err, "rb").read(), 10, "the emulator says why")
    said = open(err, "rb").read()
    check(p.poll() is None and b"a symbolic link to '/dev/null' is at '%s'" % path.encode() in said,
          "exit %s, %r" % (p.poll(), said))
    os.unlink(path)
    line = p.stdout.readline()
    check(line.startswith(b"PLUGGED 2 "), line)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=10)


SCENARIOS = {f.__name__: f for f in (
    station_short_names, report_whole_or_nothing, report_is_the_image, report_follows_its_path,
    report_started_before_kill, report_link_in_a_sticky_folder, text_holder_name, text_ports_bytes,
    text_csv_formulas, station_swap, station_flapping, ports_fifo, emulate_plug_in_the_way)}


def main(scenarios=None):
    """Runs the scenario named on the command line, from `scenarios` (these by default)."""
    scenario = (scenarios or SCENARIOS)[sys.argv[1]]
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
