#!/usr/bin/env python3
"""The station's dashboard without a browser: /status and /events of a station
of two emulated ports against its report and its --json output, the Host
check, the bound on connections, the read-only methods; and `comflash report`
on the station's report.

Usage: COMFLASH=/path/to/comflash dashboard_e2e.py
"""
import hashlib
import http.client
import json
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_station import (DEVICES_PER_PORT, Station, counts_by_port, wait_for,  # noqa: E402
                               yield_percent)


def get(port, path, host=None, method="GET"):
    """(status, body) of one request, with `host` as the Host header."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.putrequest(method, path, skip_host=True)
    connection.putheader("Host", host or "127.0.0.1:%d" % port)
    connection.endheaders()
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def get_from(source, port, path):
    """(status, body) of a GET from another loopback address: another client."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


class EventReader(threading.Thread):
    """Reads /events?from=0 until the server closes it: the data lines."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.events = []
        self.content_type = None

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        connection.request("GET", "/events?from=0")
        response = connection.getresponse()
        self.content_type = response.getheader("Content-Type")
        for line in response:
            line = line.decode("utf-8").rstrip("\n")
            if line.startswith("data: "):
                self.events.append(line[len("data: "):])


class DashboardE2E(unittest.TestCase):
    def setUp(self):
        self.station = Station()
        self.addCleanup(shutil.rmtree, self.station.work, True)
        self.addCleanup(self.station.close)

    def status(self):
        code, body = get(self.station.port, "/status")
        self.assertEqual(code, 200)
        return json.loads(body)

    def test_status_and_events_follow_the_station(self):
        s = self.station.start()
        first = self.status()
        self.assertTrue(first["live"])
        self.assertEqual([p["port"] for p in first["ports"]], s.ports)
        self.assertEqual({p["state"] for p in first["ports"]}, {"waiting"})
        with open(s.image, "rb") as f:
            self.assertEqual(first["image_sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(first["image"], s.image)

        reader = EventReader(s.port)
        reader.start()
        s.plug()
        # While a device is being flashed its tile says so, with its figures.
        flashing = wait_for("a flashing port", lambda: [p for p in self.status()["ports"] if p["state"] == "flashing"])
        self.assertGreaterEqual(flashing[0]["device"], 1)
        self.assertIsNotNone(flashing[0]["percent"])

        records = s.wait_for_all_records()
        status = wait_for("the last device on the dashboard",
                          lambda: (lambda st: st["totals"]["devices"] == len(records) and st)(self.status()))
        counts = counts_by_port(records)
        for p in status["ports"]:
            ok, failed = counts[p["port"]]
            self.assertEqual((p["ok"], p["failed"]), (ok, failed), p["port"])
            self.assertEqual(p["yield_percent"], yield_percent(ok, ok + failed))
        ok = sum(1 for r in records if r["exit_code"] == 0)
        self.assertEqual(status["totals"]["ok"], ok)
        self.assertEqual(status["totals"]["failed"], len(records) - ok)
        self.assertEqual(status["totals"]["yield_percent"], yield_percent(ok, len(records)))
        self.assertEqual(counts[s.ports[0]], (DEVICES_PER_PORT - 1, 1))
        self.assertEqual(sum(b["ok"] for b in status["per_ten_minutes"]), ok)
        self.assertEqual(sum(b["failed"] for b in status["per_ten_minutes"]), len(records) - ok)
        self.assertEqual(len(status["seconds_per_device"]), len(records))
        self.assertEqual(len(status["records"]), len(records))
        failed = [r for r in status["records"] if r["result"] == "failed"]
        self.assertEqual([(r["port"], r["device"], r["failure"]) for r in failed], [(s.ports[0], 2, "refused")])
        self.assertEqual(sorted(r["station"] for r in status["records"]), sorted(r["station"] for r in records))
        # The station's message about the failed device, as its other displays give it.
        notes = [n for n in status["notices"] if (s.ports[0] + ": device 2: ") in n]
        self.assertEqual(len(notes), 1, status["notices"])
        self.assertIn("refused", notes[0])

        self.assertEqual(s.stop(), 20)  # one device failed
        reader.join(timeout=60)
        self.assertFalse(reader.is_alive(), "the event stream did not end with the station")
        self.assertEqual(reader.content_type, "text/event-stream")
        # The same events as --json, in the same order.
        with open(s.stdout_path, encoding="utf-8") as f:
            printed = [line.rstrip("\n") for line in f if line.strip()]
        self.assertEqual(reader.events, printed)
        self.assertEqual(json.loads(reader.events[-1])["event"], "totals")

        # comflash report on the station's report gives the dashboard's figures.
        summary = subprocess.run([os.environ["COMFLASH"], "report", "--json", s.report], capture_output=True,
                                 check=True, text=True)
        figures = json.loads(summary.stdout)
        self.assertEqual((figures["devices"], figures["ok"], figures["failed"]),
                         (status["totals"]["devices"], status["totals"]["ok"], status["totals"]["failed"]))
        self.assertEqual(figures["yield_percent"], status["totals"]["yield_percent"])
        self.assertEqual(figures["failures"], [{"reason": "refused", "devices": 1}])

    def test_refuses_other_hosts_writes_and_too_many_connections(self):
        s = self.station.start()
        port = s.port
        for host, expected in [("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200),
                               ("evil.example:%d" % port, 421), ("evil.example", 421),
                               ("127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1), 421),
                               ("localhost.evil.example:%d" % port, 421)]:
            self.assertEqual(get(port, "/status", host)[0], expected, host)
        for method in ("POST", "PUT", "DELETE"):
            self.assertEqual(get(port, "/status", method=method)[0], 405, method)
        self.assertEqual(get(port, "/nothing")[0], 404)
        code, page = get(port, "/")
        self.assertEqual(code, 200)
        self.assertIn(b'src="/page.js"', page)
        self.assertNotIn(b"http://", page)  # nothing fetched from elsewhere
        self.assertEqual(get(port, "/page.js")[0], 200)

        # Connections that send nothing give their place to one with a request; one address gets six
        # streams, the seventh is told so; another address is still served.
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(70)]
        streams = []
        for _ in range(7):
            stream = socket.create_connection(("127.0.0.1", port), timeout=30)
            stream.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            head = b""
            while b"\r\n\r\n" not in head:
                piece = stream.recv(4096)
                if not piece:
                    break
                head += piece
            streams.append((stream, head.split(b"\r\n")[0]))
        self.assertEqual([status for _, status in streams],
                         [b"HTTP/1.1 200 OK"] * 6 + [b"HTTP/1.1 503 Service Unavailable"])
        self.assertEqual(get(port, "/status")[0], 200)
        self.assertEqual(get_from("127.0.0.2", port, "/status")[0], 200)
        for connection in idle + [stream for stream, _ in streams]:
            connection.close()


class ReportDashboard(unittest.TestCase):
    def test_report_dashboard_serves_the_finished_records(self):
        with tempfile_dir() as work:
            report = os.path.join(work, "line.jsonl")
            with open(report, "w", encoding="utf-8") as f:
                for i, (code, failure) in enumerate([(0, None), (13, "no-reply"), (0, None)]):
                    f.write(json.dumps({"time": "2026-12-25T10:0%d:00.000Z" % i, "station": "line-<b>9</b>",
                                        "port": "p%d" % i, "exit_code": code, "failure": failure,
                                        "seconds": 3.5 + i}) + "\n")
                f.write('{"time":"2026-12-25T10:09')  # cut short
            server = subprocess.Popen([os.environ["COMFLASH"], "report", report, "--dashboard", "0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                found = None
                while found is None:
                    line = server.stderr.readline()
                    self.assertTrue(line, "the report's dashboard did not start")
                    found = re.search(r"dashboard is at http://127.0.0.1:([0-9]+)/", line)
                code, body = get(int(found.group(1)), "/status")
                self.assertEqual(code, 200)
                status = json.loads(body)
                self.assertFalse(status["live"])
                self.assertEqual(status["ports"], [])
                self.assertEqual((status["totals"]["devices"], status["totals"]["ok"], status["totals"]["failed"]),
                                 (3, 2, 1))
                self.assertEqual([r["station"] for r in status["records"]], ["line-<b>9</b>"] * 3)
                self.assertEqual(len(status["notices"]), 1)
                self.assertIn("line.jsonl:4", status["notices"][0])
                server.send_signal(signal.SIGINT)
                out, _ = server.communicate(timeout=60)
                self.assertEqual(server.returncode, 0)  # a cut last line is only a warning
                self.assertIn("3 device(s), 2 OK, 1 failed", out)
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()


class DashboardOptions(unittest.TestCase):
    def test_usage_errors(self):
        with tempfile_dir() as work:
            image = os.path.join(work, "fw.img")
            with open(image, "wb") as f:
                f.write(b"\0" * 64)
            for arguments in (["--port", "/nonexistent/a", image, "--dashboard", "0"],
                              ["--watch", "--port", "/nonexistent/a", image, "--dashboard", "name:80"],
                              ["--watch", "--port", "/nonexistent/a", image, "--dashboard", "70000"]):
                run = subprocess.run([os.environ["COMFLASH"], "flash"] + arguments, capture_output=True, text=True)
                self.assertEqual(run.returncode, 2, arguments)
                self.assertIn("--dashboard", run.stderr)
            # Given twice: said in the tool's own words, for flash and report alike.
            for command in (["flash", "--watch", "--port", "/nonexistent/a", image], ["report", image]):
                run = subprocess.run([os.environ["COMFLASH"]] + command + ["--dashboard", "0", "--dashboard", "1"],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 2, command)
                self.assertIn("--dashboard was given 2 times; it takes one value: give it once", run.stderr)
                self.assertNotIn("required but received", run.stderr)


def tempfile_dir():
    import tempfile
    return tempfile.TemporaryDirectory(prefix="comflash-dashboard-")


if __name__ == "__main__":
    if not os.environ.get("COMFLASH"):
        sys.exit("set COMFLASH to the built comflash program")
    unittest.main(verbosity=2)
