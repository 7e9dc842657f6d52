#!/usr/bin/env python3
"""Requests to the maker's server through the client driver, against a local TLS peer: the
failure codes of each fault, the second entry point and its memory, the cooldown on a sped-up
clock, the feedback-exchange call shape (query against Python's urlencode, key and idempotency
headers, refusals), the key kept from another host on a redirect, and the network report against
getent and openssl s_client.

usage: net_server_test.py VORN_NET_DRIVER"""
import json
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import harness
from harness import Base

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import client  # noqa: E402  (the local peer)

HOST = "maker.test"
OTHER = "other.test"
KEY = "sk-test-4242"


class Driver(harness.LineDriver):
    """One run of the client: a fresh start of its cooldown and last good entry point."""

    def __init__(self, env, settings):
        super().__init__(dict(env, VORN_TEST_NET=json.dumps(settings)))

    def send(self, path="/v1/release-notes", what="заметки выпусков"):
        return self(op="send", path=path, what=what)

    def log(self):
        return self(op="log", n=100)["lines"]

    def net_fails(self):
        return [e["detail"] for e in self(op="actions")["entries"] if e["name"] == "net.fail"]

    def report(self):
        return self(op="report")["text"].split("\n")


class SilentSocket:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class Peer:
    """The local peer as these tests use it: its ports, scripted answers and request log."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vorn-peer-")
        self.p = client.start(self.folder)
        self.port = self.p.port("tls")
        self.untrusted_port = self.p.port("untrusted")
        self.ca_file = self.p.ca_file

    def stop(self):
        self.p.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def reset(self):
        self.p.reset()

    def route(self, method, path, status, body, headers=None):
        self.p.answer(path, method, status=status, headers=headers or {},
                      body_b64=base64.b64encode(body).decode())

    @staticmethod
    def _request(entry):
        return {"sni": entry["sni"], "method": entry["method"], "target": entry["target"],
                "headers": {k.lower(): v for k, v in entry["headers"]},
                "body": base64.b64decode(entry["body_b64"])}

    def requests(self, path):
        return [self._request(e) for e in self.p.requests(path)]

    def all_requests(self):
        return [self._request(e) for e in self.p.requests()]


class ServerTest(Base):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def setUp(self):
        super().setUp()
        self.env["USER"] = self.env["USERNAME"] = "tester"
        self.peer.reset()
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            d.close()
        super().tearDown()

    def driver(self, port=None, host=HOST, mapped=True, fixed_ip="127.0.0.1", **extra):
        """The client with the server at host:port; mapped=False leaves the name unresolvable
        (a map entry for another port only, so the setting is still accepted)."""
        port = port or self.peer.port
        resolve = [f"{host}:{port if mapped else 1}:127.0.0.1",
                   f"{OTHER}:{self.peer.port}:127.0.0.1"]
        settings = dict(server_host=host, server_port=port, fixed_ip=fixed_ip, resolve=resolve,
                        ca_file=self.peer.ca_file, **extra)
        if not fixed_ip:
            settings.pop("fixed_ip")
        d = Driver(self.env, settings)
        self.drivers.append(d)
        return d

    # ---- failure codes ----------------------------------------------------------------------

    def test_an_untrusted_certificate_stops_at_the_first_entry(self):
        d = self.driver(port=self.peer.untrusted_port)
        self.assertEqual(d.send(), {"ok": False, "code": "net:cert"})
        lines = d.log()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"заметки выпусков: https://maker\.test/v1/release-notes "
                                   r"\[путь: DNS\] -> net:cert \(.+\)$")
        self.assertEqual(d.net_fails(), ["entry=dns code=net:cert"])
        self.assertIn(d(op="state")["cooldown"], range(1, 11))

    def test_each_fault_gives_its_code_on_both_entries(self):
        silent = SilentSocket()
        self.addCleanup(silent.close)
        cases = [
            ("net:connect", dict(port=harness.free_port())),
            ("net:dns", dict(mapped=False, fixed_ip="")),
            ("net:timeout", dict(port=silent.port)),
        ]
        for code, kw in cases:
            with self.subTest(code=code):
                d = self.driver(**kw)
                self.assertEqual(d.send(), {"ok": False, "code": code})
                lines = d.log()
                self.assertEqual(len(lines), 2, lines)
                self.assertIn("[путь: DNS] -> " + code, lines[0])
                self.assertIn("[путь: DNS+свой адрес] -> " + code, lines[1])
                self.assertEqual(d.net_fails(),
                                 [f"entry=dns code={code}", f"entry=pinned code={code}"])

    # ---- entry points -----------------------------------------------------------------------

    def test_the_fixed_address_answers_and_goes_first_next_time(self):
        self.peer.route("GET", "/v1/release-notes", 200, b'{"notes":[]}')
        d = self.driver(mapped=False)
        first = d.send()
        self.assertEqual((first["ok"], first["status"], first["body"]), (True, 200, '{"notes":[]}'))
        self.assertEqual(d(op="state"), {"last_good": "pinned", "cooldown": 0})
        second = d.send()
        self.assertEqual(second["status"], 200)
        lines = d.log()
        self.assertEqual(len(lines), 3, lines)
        self.assertIn("[путь: DNS] -> net:dns", lines[0])
        self.assertTrue(lines[1].endswith("https://maker.test/v1/release-notes "
                                          "[путь: DNS+свой адрес] -> HTTP 200 OK"), lines[1])
        self.assertTrue(lines[2].endswith("[путь: DNS+свой адрес] -> HTTP 200 OK"), lines[2])
        # The TLS name and Host stayed the server's name on the fixed address.
        seen = self.peer.requests("/v1/release-notes")
        self.assertEqual([(r["sni"], r["headers"].get("host")) for r in seen],
                         [(HOST, f"{HOST}:{self.peer.port}")] * 2)
        self.assertRegex(seen[0]["headers"]["user-agent"],
                         r"^Vorn-Rozirari/\d+\.\d+\.\d+ \(Linux; \+https://[^)]+\)$")
        report = d.report()
        self.assertEqual(report[9], "точка входа, сработавшая последней: путь: DNS+свой адрес")

    def test_an_error_status_is_an_answer(self):
        self.peer.route("GET", "/v1/release-notes", 503, b"busy")
        d = self.driver(mapped=False)
        got = d.send()
        self.assertEqual((got["ok"], got["status"], got["body"]), (True, 503, "busy"))
        self.assertEqual(d(op="state"), {"last_good": "pinned", "cooldown": 0})
        self.assertEqual(d.net_fails(), ["entry=dns code=net:dns", "entry=pinned code=http:503"])
        self.assertTrue(d.log()[-1].endswith("-> HTTP 503 Service Unavailable"), d.log())

    # ---- cooldown ---------------------------------------------------------------------------

    def test_cooldowns_grow_on_the_sped_up_clock(self):
        scale = 100
        d = self.driver(port=harness.free_port(), time_scale=scale)
        for length in (10, 20, 40, 80, 160, 180):
            with self.subTest(length=length):
                t0 = time.monotonic()
                self.assertEqual(d.send()["code"], "net:connect")
                waiting = d.send()
                elapsed = (time.monotonic() - t0) * scale
                self.assertFalse(waiting["ok"])
                self.assertTrue(waiting["code"].startswith("net:cooldown:"), waiting)
                left = int(waiting["code"].rsplit(":", 1)[1])
                self.assertLessEqual(left, length)
                self.assertGreaterEqual(left, length - elapsed - 1)
                lines = d.log()
                self.assertEqual(lines[-1].split(" ", 2)[2],
                                 f"заметки выпусков: ждём {left} с до следующей попытки")
                fails = len(d.net_fails())
                d.send()  # still waiting: one more log line, no action-log note
                self.assertEqual(len(d.net_fails()), fails)
                while d(op="state")["cooldown"] > 0:
                    time.sleep(0.005)

    # ---- feedback-exchange calls ------------------------------------------------------------

    def fb(self, d, method, path, **kw):
        return d(op="fb", method=method, path=path, key=kw.pop("key", KEY), **kw)

    def test_query_key_idempotency_and_body(self):
        self.peer.route("POST", "/v1/fb/threads/7/messages", 200, b'{"id": 9}')
        d = self.driver()
        pairs = [["since", "2025-03-04T10:00:00+03:00"], ["q", "a b&c=d/e?f#g"],
                 ["имя", "значение ~*'()!"], ["empty", ""], ["tab", "\t%"]]
        got = self.fb(d, "POST", "/v1/fb/threads/7/messages", query=pairs, idem="idem-1",
                      body={"z": 1, "a": "x"})
        self.assertEqual(got, {"ok": True, "value": {"id": 9}})
        (seen,) = self.peer.requests("/v1/fb/threads/7/messages")
        self.assertEqual(seen["target"],
                         "/v1/fb/threads/7/messages?" + urllib.parse.urlencode([tuple(p) for p in pairs]))
        self.assertEqual(seen["headers"]["x-vorn-key"], KEY)
        self.assertEqual(seen["headers"]["idempotency-key"], "idem-1")
        self.assertEqual(seen["headers"]["content-type"], "application/json")
        self.assertEqual(seen["body"], b'{"a":"x","z":1}')
        self.peer.route("DELETE", "/v1/fb/messages/5", 200, b'{"deleted": true}')
        got = self.fb(d, "DELETE", "/v1/fb/messages/5")
        self.assertEqual(got, {"ok": True, "value": {"deleted": True}})
        (seen,) = self.peer.requests("/v1/fb/messages/5")
        self.assertEqual((seen["method"], seen["body"]), ("DELETE", b""))
        self.assertNotIn("content-type", seen["headers"])
        self.assertTrue(d.log()[-2].endswith(
            "фидбэк POST /v1/fb/threads/7/messages: https://maker.test/v1/fb/threads/7/messages "
            "[путь: DNS] -> HTTP 200 OK"), d.log()[-2])

    def test_answers_and_refusals(self):
        self.peer.route("GET", "/v1/fb/empty", 204, b"")
        self.peer.route("GET", "/v1/fb/blank", 200, b" \r\n\t")
        self.peer.route("GET", "/v1/fb/word", 200, b"ok")
        self.peer.route("GET", "/v1/fb/slow", 429, json.dumps(
            {"error": "rate_limited", "message": "помедленнее", "retry_after_seconds": 30,
             "scope": "inbox"}).encode())
        self.peer.route("GET", "/v1/fb/gone", 502, b"<html>bad gateway</html>")
        d = self.driver()
        self.assertEqual(self.fb(d, "GET", "/v1/fb/empty"), {"ok": True, "value": None})
        self.assertEqual(self.fb(d, "GET", "/v1/fb/blank"), {"ok": True, "value": None})
        self.assertEqual(self.fb(d, "GET", "/v1/fb/word")["error"],
                         {"code": "net:parse", "message": "", "data": None, "http": 200})
        self.assertEqual(self.fb(d, "GET", "/v1/fb/slow")["error"],
                         {"code": "rate_limited", "message": "помедленнее",
                          "data": {"retry_after_seconds": 30, "scope": "inbox"}, "http": 429})
        self.assertEqual(self.fb(d, "GET", "/v1/fb/gone")["error"],
                         {"code": "server_error", "message": "", "data": {}, "http": 502})
        # A body cut short of its length is read as a transport failure.
        self.peer.route("GET", "/v1/fb/cut", 200, b'{"threads": [1, 2, 3]}')
        self.peer.p.fault("/v1/fb/cut", "cut", after=5)
        self.assertEqual(self.fb(d, "GET", "/v1/fb/cut")["error"],
                         {"code": "net:other", "message": "", "data": None, "http": 0})
        # A body past the limit is not kept: a failure to read it, not an empty answer.
        self.peer.route("GET", "/v1/fb/huge", 200, b" " * ((40 << 20) + 1))
        self.assertEqual(self.fb(d, "GET", "/v1/fb/huge")["error"],
                         {"code": "net:other", "message": "", "data": None, "http": 0})
        # A reset before any answer, on both entry points: the text names the cause.
        self.peer.p.fault("/v1/fb/reset", "reset", count=2)
        self.assertEqual(self.fb(d, "GET", "/v1/fb/reset")["error"],
                         {"code": "net:connect", "message": "", "data": None, "http": 0})
        details = [e["detail"] for e in d(op="actions")["entries"] if e["name"] == "fb.req.fail"]
        self.assertEqual(details, ["code=net:parse http=200", "code=rate_limited http=429",
                                   "code=server_error http=502", "code=net:other http=0",
                                   "code=net:other http=0", "code=net:connect http=0"])

    def test_a_key_that_is_no_header_value_fails_every_entry_and_starts_the_cooldown(self):
        d = self.driver()
        got = self.fb(d, "GET", "/v1/fb/inbox", key="sk\nbad")
        self.assertEqual(got["error"], {"code": "net:other", "message": "", "data": None,
                                        "http": 0})
        self.assertEqual(self.peer.requests("/v1/fb/inbox"), [])
        waiting = self.fb(d, "GET", "/v1/fb/inbox")
        self.assertTrue(waiting["error"]["code"].startswith("net:cooldown:"), waiting)
        lines = d.log()
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(lines[0].endswith("фидбэк GET /v1/fb/inbox: [путь: DNS] -> net:other "
                                          "(failed to parse header value)"), lines[0])
        self.assertRegex(lines[2], r"фидбэк GET /v1/fb/inbox: ждём \d+ с до следующей попытки$")

    def test_the_key_never_follows_a_redirect_to_another_host(self):
        elsewhere = f"https://{OTHER}:{self.peer.port}/v1/fb/landing"
        self.peer.route("GET", "/v1/fb/away", 307, b"", {"Location": elsewhere})
        self.peer.route("GET", "/v1/fb/here", 307, b"", {"Location": "/v1/fb/landing"})
        self.peer.route("GET", "/v1/fb/landing", 200, b'{"landed":true}')
        d = self.driver()
        away = self.fb(d, "GET", "/v1/fb/away")
        self.assertEqual(away["error"]["code"], "http:307")
        here = self.fb(d, "GET", "/v1/fb/here")
        self.assertEqual(here, {"ok": True, "value": {"landed": True}})
        landing = self.peer.requests("/v1/fb/landing")
        self.assertEqual([(r["sni"], r["headers"].get("x-vorn-key")) for r in landing],
                         [(HOST, KEY)])
        for r in self.peer.all_requests():
            self.assertNotEqual(r["sni"], OTHER, r)

    # ---- the report -------------------------------------------------------------------------

    def test_report_lines_match_getent_and_openssl(self):
        d = self.driver(host="localhost")
        report = d.report()
        self.assertEqual(report[0], "Vorn Rozirari — отчёт о сети")
        self.assertRegex(report[1], r"^версия: \d+\.\d+\.\d+$")
        self.assertRegex(report[3], r"^время: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual(report[4], "ключ: нет")
        self.assertEqual(report[5], "имя: localhost")
        getent = subprocess.run(["getent", "ahosts", "localhost"], capture_output=True,
                                text=True, check=True).stdout.split("\n")
        addresses = []
        for line in getent:
            if line.strip() and line.split()[0] not in addresses:
                addresses.append(line.split()[0])
        self.assertEqual(report[6], "разрешение имени: " + ", ".join(addresses))
        self.assertEqual(report[9], "точка входа, сработавшая последней: ни одна")
        self.assertEqual(report[10], "остывание: нет")
        self.assertEqual(report[11:14], ["", "последние строки сетевого журнала:",
                                         "  (пусто — запросов в этом сеансе не было)"])

        d = self.driver()
        report = d.report()
        unresolved = subprocess.run(["getent", "hosts", HOST], capture_output=True)
        self.assertNotEqual(unresolved.returncode, 0)
        self.assertTrue(report[6].startswith("разрешение имени: имя не разрешилось: "), report[6])
        issuer = self.openssl_issuer(self.peer.port)
        self.assertEqual(report[8], "сертификат: рукопожатие удалось, издатель: " + issuer)

        d = self.driver(port=self.peer.untrusted_port)
        self.assertTrue(d.report()[8].startswith("сертификат: рукопожатие не удалось: "))
        d = self.driver(port=harness.free_port())
        self.assertTrue(d.report()[8].startswith("сертификат: соединение не установилось: "))
        d = self.driver(mapped=False)
        self.assertEqual(d.report()[8], "сертификат: адрес не разрешился")

    def openssl_issuer(self, port):
        out = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", HOST,
             "-CAfile", self.peer.ca_file, "-verify_return_error", "-nameopt", "multiline"],
            input="", capture_output=True, text=True, timeout=60).stdout
        self.assertIn("Verify return code: 0 (ok)", out)
        names = {}
        block = out.split("issuer=", 1)[1].split("---", 1)[0]
        for line in block.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                names[k.strip()] = v.strip()
        parts = [names[k] for k in ("organizationName", "commonName") if k in names]
        self.assertTrue(parts, block)
        return " / ".join(parts)

    def test_the_log_keeps_the_newest_eighty_lines(self):
        d = self.driver()
        for i in range(1, 82):
            d(op="line", text=f"строка {i} /home/tester/x.txt https://tester:pw@h.example/p?k=v")
        lines = d.log()
        self.assertEqual(len(lines), 80)
        self.assertTrue(lines[0].endswith("строка 2 x.txt https://<скрыто>@h.example/p"),
                        lines[0])
        self.assertTrue(lines[-1].split(" ", 2)[2].startswith("строка 81 "))
        self.assertEqual(d.report()[13:33], ["  " + l for l in lines[-20:]])


if __name__ == "__main__":
    harness.main()
