#!/usr/bin/env python3
"""The local peer's fault table and control paths, seen through the real curl client."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client  # noqa: E402
import maker  # noqa: E402

# curl's exit codes for what the program's clients will meet.
TIMEOUT, PARTIAL, RECV, SSL_CONNECT, PEER_CERT, EMPTY = 28, 18, 56, 35, 60, 52


class PeerFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-peer-")
        cls.peer = client.start(os.path.join(cls.root, "peer"))

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.peer.reset()
        self.out = os.path.join(self.root, "out.bin")
        if os.path.exists(self.out):
            os.unlink(self.out)

    def curl(self, path, *args, host="maker.test", kind="tls", max_time=120):
        """curl through the name map and the test CA: (exit code, head text, body bytes, stderr)."""
        cmd = ["curl", "-sS", "--max-time", str(max_time), "-D", "-", "-o", self.out,
               "--cacert", self.peer.ca_file, "--noproxy", "*"]
        for entry in self.peer.resolve(("tls", "plain", "untrusted", "wrong_name",
                                        "bad_handshake")):
            cmd += ["--resolve", entry]
        cmd += [*args, self.peer.url(host, path, kind)]
        p = subprocess.run(cmd, capture_output=True, timeout=max_time + 60)
        body = b""
        if os.path.exists(self.out):
            with open(self.out, "rb") as f:
                body = f.read()
        return p.returncode, p.stdout.decode("latin-1"), body, p.stderr.decode("latin-1")

    def head_lines(self, head):
        """The last head's status line and headers (name lower-cased)."""
        block = [b for b in head.replace("\r\n", "\n").split("\n\n") if b.strip()][-1]
        lines = block.split("\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return lines[0], headers

    def test_tls_by_name_with_the_test_ca_and_a_full_request_log(self):
        self.peer.answer("/v1/things", method="POST", status=201, json={"id": 7})
        body = bytes(range(256)) * 3
        rc, head, got, err = self.curl("/v1/things?since=2026-01-01T10%3A00%3A00%2B03%3A00&a=b",
                                       "-X", "POST", "-H", "x-vorn-key: k1",
                                       "-H", "Content-Type: application/octet-stream",
                                       "--data-binary", "@" + self.write(body))
        self.assertEqual(rc, 0, err)
        self.assertTrue(head.startswith("HTTP/1.1 201"), head)
        self.assertEqual(json.loads(got), {"id": 7})
        [entry] = self.peer.requests("/v1/things")
        self.assertEqual(entry["sni"], "maker.test")
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["target"],
                         "/v1/things?since=2026-01-01T10%3A00%3A00%2B03%3A00&a=b")
        headers = {k.lower(): v for k, v in entry["headers"]}
        self.assertEqual(headers["x-vorn-key"], "k1")
        self.assertEqual(headers["host"], f"maker.test:{self.peer.port()}")
        self.assertEqual(base64.b64decode(entry["body_b64"]), body)
        self.assertIsNone(entry["body"])  # not UTF-8

    def write(self, data):
        path = os.path.join(self.root, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_one_connection_carries_several_requests(self):
        self.peer.answer("/a", body="one")
        cmd_extra = [self.peer.url("maker.test", "/a")]
        rc, _, _, err = self.curl("/a", *cmd_extra)
        self.assertEqual(rc, 0, err)
        conns = {e["conn"] for e in self.peer.requests("/a")}
        self.assertEqual(len(self.peer.requests("/a")), 2)
        self.assertEqual(len(conns), 1)

    def test_certificates_that_must_be_refused(self):
        cases = [
            ("untrusted", PEER_CERT, "unable to get local issuer certificate"),
            ("wrong_name", PEER_CERT, "no alternative certificate subject name"),
            ("bad_handshake", SSL_CONNECT, "handshake failure"),
        ]
        for kind, code, text in cases:
            with self.subTest(kind):
                rc, _, _, err = self.curl("/x", kind=kind)
                self.assertEqual(rc, code, err)
                self.assertIn(text, err)
        self.assertEqual(self.peer.requests(), [])
        untrusted = [e for e in self.peer.log(kind="handshake") if e["port"] == "untrusted"]
        self.assertEqual(untrusted[0]["sni"], "maker.test")
        # The same port and name with the system's trust store only: refused as well.
        p = subprocess.run(["curl", "-sS", "--noproxy", "*", "--resolve",
                            f"maker.test:{self.peer.port()}:127.0.0.1",
                            self.peer.url("maker.test", "/x")], capture_output=True, text=True)
        self.assertEqual(p.returncode, PEER_CERT, p.stderr)

    def test_every_host_has_its_own_name(self):
        for host in self.peer.hosts:
            with self.subTest(host):
                rc, head, _, err = self.curl("/nothing", host=host)
                self.assertEqual(rc, 0, err)
                self.assertTrue(head.startswith("HTTP/1.1 404"))
        self.assertEqual([e["sni"] for e in self.peer.requests("/nothing")], self.peer.hosts)
        rc, head, _, err = self.curl("/nothing", kind="plain")
        self.assertEqual((rc, self.peer.requests("/nothing")[-1]["sni"]), (0, None), err)

    def test_stalls_and_cuts(self):
        data = os.urandom(4000)
        self.peer.file("/f.bin", data)
        # Stalls outlast the client's own time-out; the peer lets go when it stops.
        self.peer.fault("/f.bin", "stall_head", seconds=600)
        rc, head, got, err = self.curl("/f.bin", max_time=2)
        self.assertEqual((rc, head, got), (TIMEOUT, "", b""), err)

        # Long enough for the head and the first bytes to arrive on a busy machine.
        self.peer.fault("/f.bin", "stall_body", after=1000, seconds=600)
        rc, head, got, err = self.curl("/f.bin", max_time=10)
        self.assertEqual(rc, TIMEOUT, err)
        self.assertEqual(self.head_lines(head)[1]["content-length"], "4000")
        self.assertEqual(got, data[:1000])

        self.peer.fault("/f.bin", "cut", after=1500)
        rc, head, got, err = self.curl("/f.bin")
        self.assertEqual(rc, PARTIAL, err)
        self.assertEqual(got, data[:1500])

        # A short stall ends and the answer follows.
        self.peer.fault("/f.bin", "stall_head", seconds=0.2)
        rc, _, got, err = self.curl("/f.bin")
        self.assertEqual((rc, got), (0, data), err)

    def test_resets_and_empty_replies(self):
        self.peer.file("/f.bin", b"x" * 3000)
        self.peer.fault("/f.bin", "reset")
        rc, head, _, err = self.curl("/f.bin")
        self.assertEqual((rc, head), (RECV, ""), err)
        self.assertIn("reset", err.lower())

        self.peer.fault("/f.bin", "reset", after=100)
        rc, head, got, err = self.curl("/f.bin")
        self.assertEqual(rc, RECV, err)
        self.assertTrue(head.startswith("HTTP/1.1 200"))
        self.assertEqual(got, b"x" * 100)

        self.peer.fault("/f.bin", "close")
        rc, _, _, err = self.curl("/f.bin", kind="plain")
        self.assertEqual(rc, EMPTY, err)

    def test_chunked_and_drip(self):
        data = os.urandom(5000)
        self.peer.file("/f.bin", data)
        self.peer.fault("/f.bin", "chunked", chunk=700)
        rc, head, got, err = self.curl("/f.bin")
        self.assertEqual((rc, got), (0, data), err)
        _, headers = self.head_lines(head)
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)

        self.peer.fault("/f.bin", "drip", bytes=500, interval=0.01)
        rc, _, got, err = self.curl("/f.bin")
        self.assertEqual((rc, got), (0, data), err)
        # A slow enough drip trips a low-speed limit; loading the machine only slows it more.
        self.peer.fault("/f.bin", "drip", bytes=1, interval=0.5)
        rc, _, got, err = self.curl("/f.bin", "--speed-limit", "1000", "--speed-time", "1")
        self.assertEqual(rc, TIMEOUT, err)
        self.assertLess(len(got), len(data))

    def test_ranges_and_their_faults(self):
        made = self.peer.file("/model.gguf", generate={"size": 10000, "seed": 3})
        rc, _, whole, err = self.curl("/model.gguf")
        self.assertEqual(rc, 0, err)
        self.assertEqual(made, {"size": 10000, "sha256": hashlib.sha256(whole).hexdigest()})

        def get(*extra):
            rc, head, got, err = self.curl("/model.gguf", *extra)
            self.assertEqual(rc, 0, err)
            status, headers = self.head_lines(head)
            return int(status.split()[1]), headers, got

        status, headers, got = get("-H", "Range: bytes=4000-")
        self.assertEqual((status, headers["content-range"], got),
                         (206, "bytes 4000-9999/10000", whole[4000:]))
        status, headers, got = get("-H", "Range: bytes=10000-")
        self.assertEqual((status, headers["content-range"], got), (416, "bytes */10000", b""))

        cases = [
            ("status_416", {}, 416, b""),
            ("ignore_range", {}, 200, whole),
            ("wrong_offset", {"offset": 3000}, 206, whole[3000:]),
        ]
        for fault, params, want_status, want_body in cases:
            with self.subTest(fault):
                self.peer.fault("/model.gguf", fault, **params)
                status, headers, got = get("-H", "Range: bytes=4000-")
                self.assertEqual((status, got), (want_status, want_body))
                if fault == "status_416":
                    self.assertEqual(headers["content-range"], "bytes */10000")
                if fault == "wrong_offset":
                    self.assertEqual(headers["content-range"], "bytes 3000-9999/10000")

        self.peer.fault("/model.gguf", "wrong_digest")
        status, _, got = get()
        self.assertEqual((status, len(got)), (200, 10000))
        self.assertNotEqual(hashlib.sha256(got).hexdigest(), made["sha256"])
        self.peer.fault("/model.gguf", "wrong_length", delta=7)
        status, headers, got = get()
        self.assertEqual((len(got), headers["content-length"]), (10007, "10007"))
        self.assertEqual(got[:10000], whole)
        self.peer.fault("/model.gguf", "wrong_length", delta=-10)
        self.assertEqual(get()[2], whole[:9990])

    def test_statuses_retry_hints_and_bad_bodies(self):
        self.peer.answer("/v1/x", json={"fine": True})

        def get():
            rc, head, got, err = self.curl("/v1/x")
            self.assertEqual(rc, 0, err)
            status, headers = self.head_lines(head)
            return int(status.split()[1]), headers, got

        self.peer.fault("/v1/x", "too_many", retry_after="12")
        status, headers, got = get()
        self.assertEqual((status, headers.get("retry-after")), (429, "12"))
        self.peer.fault("/v1/x", "too_many", retry_after="40", where="body")
        status, headers, got = get()
        self.assertEqual(status, 429)
        self.assertNotIn("retry-after", headers)
        self.assertEqual(json.loads(got)["retry_after"], 40)
        self.peer.fault("/v1/x", "too_many", retry_after="Wed, 21 Oct 2026 07:28:00 GMT")
        self.assertEqual(get()[1]["retry-after"], "Wed, 21 Oct 2026 07:28:00 GMT")

        for code in (500, 503, 400, 404, 409):
            self.peer.fault("/v1/x", "status", status=code, json={"error": f"said {code}"})
            status, _, got = get()
            self.assertEqual((status, json.loads(got)), (code, {"error": f"said {code}"}))

        bodies = {"not_json": b"ok", "empty": b"", "null": b"null"}
        for kind in ("not_json", "empty", "html", "null", "wrong_shape"):
            with self.subTest(kind):
                self.peer.fault("/v1/x", "bad_body", kind=kind)
                status, headers, got = get()
                self.assertEqual(status, 200)
                if kind in bodies:
                    self.assertEqual(got, bodies[kind])
                elif kind == "html":
                    self.assertTrue(headers["content-type"].startswith("text/html"))
                    self.assertTrue(got.startswith(b"<!doctype html>"))
                else:
                    self.assertIsInstance(json.loads(got), list)
        self.assertEqual(json.loads(get()[2]), {"fine": True})  # every fault used up

    def test_faults_count_per_path_and_method(self):
        self.peer.answer("/c", body="fine")
        self.peer.fault("/c", "status", count=2, status=503)
        self.peer.fault("/c", "status", method="POST", status=418)
        statuses = []
        for args in ([], [], ["-X", "POST"], [], ["-X", "POST"]):
            rc, head, _, err = self.curl("/c", *args)
            self.assertEqual(rc, 0, err)
            statuses.append(int(head.split()[1]))
        self.assertEqual(statuses, [503, 503, 418, 200, 200])
        self.assertEqual([e["fault"] for e in self.peer.requests("/c")],
                         ["status", "status", "status", None, None])

    def test_scripted_answers_in_order_then_the_last_one(self):
        self.peer.answer("/s", status=500, times=1)
        self.peer.answer("/s", method="GET", host="hub.test", body="hub")
        self.peer.answer("/s", body="any host")
        seen = []
        for host in ("maker.test", "hub.test", "maker.test", "hub.test"):
            rc, head, got, _ = self.curl("/s", host=host)
            seen.append((int(head.split()[1]), got))
        # The counted answer goes first, whatever the host; then host-specific beats any host.
        self.assertEqual(seen, [(500, b""), (200, b"hub"), (200, b"any host"), (200, b"hub")])

    def test_redirect_to_another_test_host(self):
        self.peer.answer("/r", host="other.test", body="landed")
        self.peer.fault("/r", "redirect", host="other.test")
        rc, head, got, err = self.curl("/r?q=1", "-L")
        self.assertEqual((rc, got), (0, b"landed"), err)
        self.assertIn(f"location: https://other.test:{self.peer.port()}/r?q=1", head.lower())
        self.assertEqual([(e["sni"], e["status"]) for e in self.peer.requests("/r")],
                         [("maker.test", 307), ("other.test", 200)])

    def test_a_repeated_idempotency_key_replays_the_stored_answer(self):
        self.peer.answer("/v1/support", method="POST", status=201, json={"id": 1}, times=1)
        self.peer.answer("/v1/support", method="POST", status=201, json={"id": 2})

        def post(key, *extra):
            rc, head, got, err = self.curl("/v1/support", "-X", "POST", "-H",
                                           f"Idempotency-Key: {key}", "-d", "{}", *extra)
            self.assertEqual(rc, 0, err)
            return json.loads(got), self.head_lines(head)[1].get("idempotent-replayed")

        # The first answer is lost on the way; the retry with the same key gets it again.
        self.peer.fault("/v1/support", "cut", after=2)
        rc, _, _, _ = self.curl("/v1/support", "-X", "POST", "-H", "Idempotency-Key: k-1",
                                "-d", "{}")
        self.assertEqual(rc, PARTIAL)
        self.assertEqual(post("k-1"), ({"id": 1}, "true"))
        self.assertEqual(post("k-2"), ({"id": 2}, None))
        self.assertEqual(post("k-1"), ({"id": 1}, "true"))
        self.assertEqual([e["replayed"] for e in self.peer.requests("/v1/support")],
                         [False, True, False, True])
        # A refusal is not stored: the same key asks again.
        self.peer.fault("/v1/support", "status", status=500)
        self.assertEqual(self.curl("/v1/support", "-X", "POST", "-H", "Idempotency-Key: k-3",
                                   "-d", "{}")[1].split()[1], "500")
        self.assertEqual(post("k-3"), ({"id": 2}, None))

    def test_control_errors_and_reset(self):
        for fault, params in (("no-such-fault", {}), ("bad_body", {"kind": "xml"}),
                              ("redirect", {})):
            with self.assertRaises(urllib.error.HTTPError) as e:
                self.peer.fault("/x", fault, **params)
            self.assertEqual(e.exception.code, 400)
        self.peer.answer("/gone", body="here")
        self.peer.fault("/gone", "status", status=500)
        self.curl("/gone")
        self.peer.reset()
        self.assertEqual(self.peer.log(), [])
        rc, head, _, _ = self.curl("/gone")
        self.assertEqual(head.split()[1], "404")


class BuiltInRoutes(unittest.TestCase):
    """A route added the way a service's paths are added, on an in-process peer."""

    def test_a_route_keeps_state_until_reset_and_scripts_still_win(self):
        @maker.route("POST", r"/v1/echo/(\w+)")
        def echo(peer, req):
            with peer.lock:
                seen = peer.state.setdefault("seen", [])
                seen.append(req.json())
                return maker.json_answer({"n": len(seen), "path": req.path})

        self.addCleanup(maker.ROUTES.pop)
        root = tempfile.mkdtemp(prefix="vorn-peer-")
        self.addCleanup(shutil.rmtree, root, True)
        peer = maker.Peer(root).start()
        self.addCleanup(peer.stop)
        port = peer.ports()["plain"]

        def post(path):
            p = subprocess.run(["curl", "-sS", "--noproxy", "*", "-d", '{"a": 1}',
                                f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=120)
            return json.loads(p.stdout)

        self.assertEqual(post("/v1/echo/x"), {"n": 1, "path": "/v1/echo/x"})
        self.assertEqual(post("/v1/echo/y"), {"n": 2, "path": "/v1/echo/y"})
        peer.add_answer({"path": "/v1/echo/x", "json": {"scripted": True}, "times": 1})
        self.assertEqual(post("/v1/echo/x"), {"scripted": True})
        peer.reset()
        self.assertEqual(post("/v1/echo/x"), {"n": 1, "path": "/v1/echo/x"})
        self.assertEqual(post("/v1/echo/x!")["error"], "not found")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
