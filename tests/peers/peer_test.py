#!/usr/bin/env python3
"""The local peer's fault table and control paths, seen through the real curl client, and the
review service it plays, spoken to over TLS as the program speaks to it."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse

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


class Tls(http.client.HTTPSConnection):
    """A connection to a test host name, reached on loopback as the program's name map does, with
    the certificate checked against the test CA for that name."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class Review:
    """The review service of a peer, spoken to over TLS as the program speaks to it."""

    def __init__(self, peer):
        self.peer = peer
        self.tls = ssl.create_default_context(cafile=peer.ca_file)

    def connect(self, url):
        u = urllib.parse.urlsplit(url)
        return Tls(u.hostname, u.port, context=self.tls, timeout=120), u

    def call(self, key, method, path, body=None, idem=None):
        """(status, JSON value) of one request under the account key (None: no key header)."""
        conn, _ = self.connect(self.peer.url("maker.test", path))
        headers = {} if key is None else {"x-vorn-key": key}
        if idem:
            headers["Idempotency-Key"] = idem
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        got = r.read()
        conn.close()
        return r.status, json.loads(got) if got else None

    def ok(self, key, method, path, body=None, idem=None):
        status, value = self.call(key, method, path, body, idem)
        assert 200 <= status < 300, (method, path, status, value)
        return value

    def refused(self, key, method, path, body=None):
        """(status, code) of a request the service must refuse."""
        status, value = self.call(key, method, path, body)
        assert status >= 400, (method, path, status, value)
        return status, value["error"]

    def account(self, key, name, **desc):
        return self.peer.ctl("POST", "/fb/account", {"key": key, "name": name, **desc})["code"]

    def put(self, grant, data, length=None, headers=None):
        """(status, JSON value) of a storage PUT of data (bytes, or an iterable of pieces)."""
        conn, u = self.connect(grant["url"])
        h = dict(grant["headers"]) if headers is None else headers
        h["Content-Length"] = str(len(data) if length is None else length)
        conn.request("PUT", u.path, body=data, headers=h)
        r = conn.getresponse()
        got = r.read()
        conn.close()
        return r.status, json.loads(got) if got else None

    def get(self, url, headers=None):
        """(status, headers, body) of a GET of a listed address."""
        conn, u = self.connect(url)
        try:
            conn.request("GET", u.path + "?" + u.query, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def clock(self, advance):
        return self.peer.ctl("POST", "/fb/clock", {"advance": advance})["server_time"]

    def fresh(self):
        """A reset peer whose service clock stands still until a test moves it."""
        self.peer.reset()
        self.peer.ctl("POST", "/fb/clock", {"hold": True})

    def declare_file(self, data, name="cut.mp4", role="video"):
        return {"name": name, "mime": "video/mp4", "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(), "role": role, "item_id": None,
                "group_id": None}

    def store(self, uploads, datas):
        for grant, data in zip(uploads, datas):
            status, value = self.put(grant, data)
            assert status == 200, (status, value)

    def declare(self, key, thread, datas):
        """A new version of these files in the thread: the declaration's reply."""
        return self.ok(key, "POST", f"/v1/fb/threads/{thread}/versions",
                       {"files": [self.declare_file(d) for d in datas], "layout": {"a": 1}},
                       idem=os.urandom(8).hex())

    def send_version(self, key, thread, datas):
        """A version of these files declared, stored and committed: its declaration reply."""
        decl = self.declare(key, thread, datas)
        self.store(decl["uploads"], datas)
        self.ok(key, "POST", f"/v1/fb/versions/{decl['version_id']}/commit")
        return decl

    def linked(self):
        """Ann sends to Bob through an allowed link, in one open thread; Cid knows neither."""
        bob = self.account("kb", "Bob")
        self.account("ka", "Ann", email="ann@example.test")
        self.account("kc", "Cid")
        link = self.ok("ka", "POST", "/v1/fb/links/request", {"code": bob, "share_email": False})
        self.ok("kb", "POST", f"/v1/fb/links/{link['link_id']}/decide",
                {"allow": True, "until": None})
        thread = self.ok("ka", "POST", "/v1/fb/threads",
                         {"link_id": link["link_id"], "title": "Ролик", "kind": "video"},
                         idem="t-1")["thread_id"]
        return link["link_id"], thread

    def inbox(self, key, since=None):
        path = "/v1/fb/inbox" + ("" if since is None else f"?since={since}")
        return self.ok(key, "GET", path)


def pieces(mib, seed=b"vorn"):
    """mib MiB of bytes that differ in every MiB, made as they are sent."""
    block = hashlib.sha256(seed).digest() * (MIB // 32)
    for i in range(mib):
        yield i.to_bytes(8, "little") + block[8:]


MIB = 1 << 20


class ReviewService(unittest.TestCase):
    """The review service that two program instances on two accounts share, over TLS."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-peer-")
        cls.peer = client.start(os.path.join(cls.root, "peer"))
        cls.fb = Review(cls.peer)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.fb.fresh()

    def test_two_accounts_exchange_a_version_an_answer_and_messages(self):
        fb = self.fb
        bob = fb.account("kb", "Bob")
        fb.account("ka", "Ann")
        link = fb.ok("ka", "POST", "/v1/fb/links/request",
                     {"code": bob, "share_email": True, "email": "ann@example.test"})
        self.assertEqual(link["status"], "pending")
        [asked] = fb.ok("kb", "GET", "/v1/fb/links")["accept_from"]
        self.assertEqual((asked["link_id"], asked["status"], asked["name"], asked["email"]),
                         (link["link_id"], "pending", "Ann", "ann@example.test"))
        fb.ok("kb", "POST", f"/v1/fb/links/{link['link_id']}/decide",
              {"allow": True, "until": "2999-01-01", "label": "монтажёр"})
        links = fb.ok("ka", "GET", "/v1/fb/links")
        self.assertEqual(links["accept_from"], [])
        [mine] = links["send_to"]
        self.assertEqual((mine["status"], mine["until"], mine["name"], mine["label"]),
                         ("allowed", "2999-01-01", "Bob", None))  # the label is Bob's own
        thread = fb.ok("ka", "POST", "/v1/fb/threads",
                       {"link_id": link["link_id"], "title": "Ролик", "kind": "video"},
                       idem="t-1")["thread_id"]

        video, still = os.urandom(300_000), b"\x89PNG tiny"
        decl = fb.ok("ka", "POST", f"/v1/fb/threads/{thread}/versions",
                     {"files": [fb.declare_file(video), fb.declare_file(still, "a.png", "image")],
                      "layout": {"order": [0, 1]}, "source": "timeline"}, idem="v-1")
        self.assertEqual((decl["n"], [u["index"] for u in decl["uploads"]]), (1, [0, 1]))
        grant = decl["uploads"][0]
        self.assertEqual((grant["method"], grant["sha256"], list(grant["headers"])),
                         ("PUT", hashlib.sha256(video).hexdigest(), ["x-fb-grant"]))
        self.assertTrue(grant["url"].startswith(f"https://maker.test:{self.peer.port()}/fb-store/"))
        self.assertGreater(grant["expires_at"], fb.clock(0))
        # Bob sees nothing before the commit.
        self.assertEqual(fb.inbox("kb")["threads"][0]["versions"], [])
        fb.store(decl["uploads"], [video, still])
        vid = decl["version_id"]
        self.assertEqual(fb.ok("ka", "POST", f"/v1/fb/versions/{vid}/commit")["status"], "waiting")
        [seen_by_bob] = fb.inbox("kb")["threads"]
        self.assertEqual({k: seen_by_bob[k] for k in ("thread_id", "direction", "status", "title",
                                                      "link_id", "unread_versions",
                                                      "waiting_on")},
                         {"thread_id": thread, "direction": "in", "status": "open",
                          "title": "Ролик", "link_id": link["link_id"], "unread_versions": 1,
                          "waiting_on": "me"})
        [v] = seen_by_bob["versions"]
        self.assertEqual((v["version_id"], v["n"], v["status"], v["can_reupload"]),
                         (vid, 1, "waiting", False))
        self.assertNotIn("answer", v)

        listing = fb.ok("kb", "GET", f"/v1/fb/versions/{vid}/files")
        self.assertEqual(listing["layout"], {"order": [0, 1]})
        first = listing["files"][0]
        self.assertEqual((first["name"], first["size"], first["role"], first["expires_at"]),
                         ("cut.mp4", len(video), "video", v["expires_at"]))
        status, headers, got = fb.get(first["url"], {"Range": "bytes=1000-"})
        self.assertEqual((status, headers["content-range"], got),
                         (206, f"bytes 1000-{len(video) - 1}/{len(video)}", video[1000:]))
        status, _, got = fb.get(listing["files"][1]["url"])
        self.assertEqual((status, got), (200, still))
        fb.ok("kb", "POST", f"/v1/fb/versions/{vid}/downloaded")
        self.assertEqual(fb.inbox("ka")["threads"][0]["versions"][0]["status"], "downloaded")

        note = b"%PDF notes"
        answer = fb.ok("kb", "POST", f"/v1/fb/versions/{vid}/answer",
                       {"files": [fb.declare_file(note, "notes.pdf", "doc")],
                        "share_effect_settings": True, "addition": {"seconds": 30}}, idem="a-1")
        fb.store(answer["uploads"], [note])
        aid = answer["answer_id"]
        self.assertEqual(fb.ok("kb", "POST", f"/v1/fb/answers/{aid}/commit")["status"], "sent")
        [seen_by_ann] = fb.inbox("ka")["threads"]
        self.assertEqual((seen_by_ann["direction"], seen_by_ann["unread_answers"],
                          seen_by_ann["waiting_on"]), ("out", 1, "me"))
        [v] = seen_by_ann["versions"]
        self.assertEqual((v["status"], v["answer"]["answer_id"], v["answer"]["status"]),
                         ("answered", aid, "sent"))
        got_answer = fb.ok("ka", "GET", f"/v1/fb/answers/{aid}/files")
        self.assertEqual((got_answer["share_effect_settings"], got_answer["addition"]),
                         (True, {"seconds": 30}))
        self.assertEqual(fb.get(got_answer["files"][0]["url"])[2], note)
        fb.ok("ka", "POST", f"/v1/fb/answers/{aid}/downloaded")
        self.assertEqual(fb.inbox("kb")["threads"][0]["versions"][0]["answer"]["status"],
                         "downloaded")

        m1 = fb.ok("ka", "POST", f"/v1/fb/threads/{thread}/messages",
                   {"text": "Посмотри начало", "version_id": vid, "anchor": {"t": 1.5}},
                   idem="m-1")["id"]
        m2 = fb.ok("kb", "POST", f"/v1/fb/threads/{thread}/messages", {"text": "Смотрю"},
                   idem="m-2")["id"]
        self.assertEqual(fb.inbox("kb")["threads"][0]["unread_messages"], 1)
        said = fb.ok("kb", "GET", f"/v1/fb/threads/{thread}/messages")
        self.assertEqual([(m["id"], m["from"], m["mine"], m["text"], m["anchor"])
                          for m in said["messages"]],
                         [(m1, "Ann", False, "Посмотри начало", {"t": 1.5}),
                          (m2, "Bob", True, "Смотрю", None)])
        self.assertIn("👍", said["reactions_allowed"])
        since = fb.clock(10)
        fb.ok("kb", "POST", f"/v1/fb/messages/{m1}/react", {"emoji": "👍"})
        fb.ok("ka", "POST", f"/v1/fb/threads/{thread}/read", {"upto": m2})
        fb.ok("kb", "POST", f"/v1/fb/threads/{thread}/read", {"upto": m1})
        fb.ok("kb", "POST", f"/v1/fb/threads/{thread}/seen", {"upto": said["server_time"]})
        [after] = fb.inbox("kb")["threads"]
        self.assertEqual((after["unread_versions"], after["unread_messages"]), (0, 0))
        # What changed after Ann's last look: Bob's reaction on her message.
        later = fb.ok("ka", "GET",
                      f"/v1/fb/threads/{thread}/messages?after={m2}&changes_since={since}")
        self.assertEqual([(m["id"], m["reactions"]) for m in later["messages"]],
                         [(m1, [{"emoji": "👍", "mine": False}])])
        self.assertEqual((later["read_upto_me"], later["read_upto_peer"]), (m2, m1))
        fb.ok("ka", "POST", f"/v1/fb/messages/{m1}/delete")
        fb.ok("kb", "POST", f"/v1/fb/messages/{m1}/react", {"emoji": None})
        [gone, _] = fb.ok("kb", "GET", f"/v1/fb/threads/{thread}/messages")["messages"]
        self.assertEqual((gone["deleted"], gone["text"], gone["reactions"]), (True, "", []))

    def test_refusals(self):
        fb = self.fb
        junk = os.urandom(1000)

        def declared(f):
            return fb.declare("ka", f["thread"], [junk, b"second"])

        def committed(f):
            return fb.send_version("ka", f["thread"], [junk])["version_id"]

        def incomplete(f):
            d = declared(f)
            fb.store(d["uploads"][:1], [junk])
            return fb.call("ka", "POST", f"/v1/fb/versions/{d['version_id']}/commit")

        def other_bytes(f):
            d = declared(f)
            fb.store(d["uploads"], [junk, b"SECOND"])  # the declared length, other bytes
            return fb.call("ka", "POST", f"/v1/fb/versions/{d['version_id']}/commit")

        def disabled(f):
            fb.account("kb", "Bob", disabled=True)
            return fb.call("kb", "GET", "/v1/fb/inbox")

        def expired_listing(f):
            vid = committed(f)
            self.peer.ctl("POST", "/fb/expire", {"version_id": vid})
            return fb.call("kb", "GET", f"/v1/fb/versions/{vid}/files")

        def second_ask(f):
            fb.ok("ka", "POST", f"/v1/fb/links/{f['link']}/ask-extend")
            fb.clock(3600)
            return fb.call("ka", "POST", f"/v1/fb/links/{f['link']}/ask-extend")

        def expired_grant(f):
            grant = declared(f)["uploads"][0]
            fb.clock(grant["expires_at"] - fb.clock(0))
            return fb.put(grant, junk)

        def closed_thread(f):
            fb.ok("kb", "POST", f"/v1/fb/threads/{f['thread']}/close")
            return fb.call("ka", "POST", f"/v1/fb/threads/{f['thread']}/messages",
                           {"text": "ещё"})

        def requests_off(f):
            fb.ok("kb", "POST", "/v1/fb/me", {"requests_enabled": False})
            return fb.call("kc", "POST", "/v1/fb/links/request",
                           {"code": f["bob"], "share_email": False})

        def strange_emoji(f):
            mid = fb.ok("ka", "POST", f"/v1/fb/threads/{f['thread']}/messages",
                        {"text": "моё"})["id"]
            return fb.call("kb", "POST", f"/v1/fb/messages/{mid}/react", {"emoji": "🦄"})

        def others_message(f):
            mid = fb.ok("ka", "POST", f"/v1/fb/threads/{f['thread']}/messages",
                        {"text": "моё"})["id"]
            return fb.call("kb", "POST", f"/v1/fb/messages/{mid}/delete")

        t = "/v1/fb/threads/{thread}"
        cases = [
            # (what, request or function of the fixture, status, code, members of the refusal)
            ("no key", (None, "GET", "/v1/fb/me"), 401, "unauthorized", {}),
            ("unknown key", ("kx", "GET", "/v1/fb/me"), 401, "unauthorized", {}),
            ("disabled account", disabled, 403, "fb_disabled", {}),
            ("close by the sender", ("ka", "POST", t + "/close"), 409, "not_receiver", {}),
            ("a stranger's thread", ("kc", "GET", t + "/messages"), 404, "not_found", {}),
            ("a stranger opens a thread", ("kc", "POST", "/v1/fb/threads",
                                           {"link_id": "{link}", "title": "x", "kind": "video"}),
             403, "not_linked", {}),
            ("the receiver opens a thread", ("kb", "POST", "/v1/fb/threads",
                                             {"link_id": "{link}", "title": "x", "kind": "video"}),
             403, "not_linked", {}),
            ("a file never stored", incomplete, 409, "upload_incomplete", {"missing": 1}),
            ("bytes other than declared", other_bytes, 409, "size_mismatch", {"file_id": 1}),
            ("an expired listing", expired_listing, 410, "expired", {}),
            ("another id's listing", ("kb", "GET", "/v1/fb/versions/999/files"), 404,
             "not_found", {}),
            ("a second ask-extend", second_ask, 429, "rate_limited", {"retry_after": 86400 - 3600}),
            ("an expired grant", expired_grant, 403, "grant_expired", {}),
            ("a PUT of the wrong length",
             lambda f: fb.put(declared(f)["uploads"][0], junk + b"!"), 400, "length_mismatch",
             {"expected": len(junk)}),
            ("a PUT without the grant",
             lambda f: fb.put(declared(f)["uploads"][0], junk, headers={}), 403, "bad_grant", {}),
            ("an unknown code", ("kc", "POST", "/v1/fb/links/request",
                                 {"code": "NONE-SUCH", "share_email": False}),
             404, "not_found", {}),
            ("requests switched off", requests_off, 403, "requests_disabled", {}),
            ("a closed thread", closed_thread, 409, "thread_closed", {}),
            ("another's message deleted", others_message, 409, "not_author", {}),
            ("an emoji not offered", strange_emoji, 400, "bad_emoji", {}),
            ("a body that is not an object", ("ka", "POST", "/v1/fb/me", [1]), 400,
             "bad_request", {}),
        ]
        for what, how, want_status, want_code, members in cases:
            with self.subTest(what):
                fb.fresh()
                link, thread = fb.linked()
                f = {"link": link, "thread": thread,
                     "bob": fb.ok("kb", "GET", "/v1/fb/me")["code"]}
                if callable(how):
                    status, value = how(f)
                else:
                    key, method, path, *body = how
                    body = [json.loads(json.dumps(b).replace('"{link}"', str(link)))
                            for b in body]
                    status, value = fb.call(key, method, path.format(**f), *body)
                self.assertEqual((status, value["error"]), (want_status, want_code), value)
                for k, want in members.items():
                    got = value[k]
                    # Ids are checked by their kind: a list of one file id, or one file id.
                    if k == "missing":
                        self.assertEqual(len(got), want)
                    elif k == "file_id":
                        self.assertIsInstance(got, int)
                    else:
                        self.assertEqual(got, want)

    def test_a_repeated_declaration_makes_one_version(self):
        fb = self.fb
        _, thread = fb.linked()
        data = b"frame"
        body = {"files": [fb.declare_file(data)], "layout": None}
        path = f"/v1/fb/threads/{thread}/versions"
        first = fb.ok("ka", "POST", path, body, idem="job-1.version")
        again = fb.ok("ka", "POST", path, body, idem="job-1.version")
        self.assertEqual(again, first)
        self.assertEqual([e["replayed"] for e in self.peer.requests(path)], [False, True])
        [v] = fb.inbox("ka")["threads"][0]["versions"]
        self.assertEqual((v["version_id"], v["status"]), (first["version_id"], "uploading"))
        # The grant of the repeat is the one that works.
        fb.store(again["uploads"], [data])
        fb.ok("ka", "POST", f"/v1/fb/versions/{first['version_id']}/commit")
        other = fb.ok("ka", "POST", path, body, idem="job-2.version")
        self.assertEqual(other["n"], 2)

    def test_since_gives_the_threads_changed_from_then_on(self):
        fb = self.fb
        link, quiet = fb.linked()
        busy = fb.ok("ka", "POST", "/v1/fb/threads",
                     {"link_id": link, "title": "Второй", "kind": "images"},
                     idem="t-2")["thread_id"]
        self.peer.ctl("POST", "/fb/config", {"keep_seconds": 1000})
        old = fb.send_version("ka", quiet, [b"one"])["version_id"]
        first = fb.inbox("kb")
        self.assertEqual([t["thread_id"] for t in first["threads"]], [quiet, busy])

        fb.clock(100)
        fb.ok("ka", "POST", f"/v1/fb/threads/{busy}/messages", {"text": "новое"})
        since = first["server_time"] + 50
        self.assertEqual([t["thread_id"] for t in fb.inbox("kb", since)["threads"]], [busy])
        self.assertEqual([t["thread_id"] for t in fb.inbox("ka", since)["threads"]], [busy])

        # An expiry noticed late is dated when it fell due, so a poll since then still sees it.
        expired_at = first["server_time"] + 1000
        now = fb.clock(2000)
        [t] = fb.inbox("kb", expired_at - 5)["threads"]
        self.assertEqual((t["thread_id"], t["versions"][0]["status"], t["waiting_on"]),
                         (quiet, "expired", None))
        self.assertEqual(fb.inbox("kb", expired_at + 1)["threads"], [])
        self.assertEqual(fb.inbox("kb", now)["server_time"], now)
        [mine] = [t for t in fb.inbox("ka")["threads"] if t["thread_id"] == quiet]
        self.assertEqual((mine["versions"][0]["version_id"], mine["versions"][0]["can_reupload"]),
                         (old, True))

    def test_expiry_reupload_and_withdrawal(self):
        fb = self.fb
        _, thread = fb.linked()
        data = os.urandom(5000)
        vid = fb.send_version("ka", thread, [data])["version_id"]
        url = fb.ok("kb", "GET", f"/v1/fb/versions/{vid}/files")["files"][0]["url"]
        # Bob's answer is still uploading when the files' time is over.
        late = fb.ok("kb", "POST", f"/v1/fb/versions/{vid}/answer",
                     {"files": [fb.declare_file(b"late")]}, idem="a-late")["answer_id"]
        self.peer.ctl("POST", "/fb/expire", {"version_id": vid})
        self.assertEqual(fb.get(url)[0], 410)
        self.assertEqual(fb.inbox("kb")["threads"][0]["versions"][0]["can_reupload"], False)
        self.assertEqual(fb.inbox("ka")["threads"][0]["versions"][0]["can_reupload"], True)

        again = fb.ok("ka", "POST", f"/v1/fb/versions/{vid}/reupload",
                      {"files": [fb.declare_file(data)], "layout": None}, idem="r-1")
        self.assertEqual((again["version_id"], again["n"]), (vid, 1))
        self.assertEqual(fb.inbox("ka")["threads"][0]["versions"][0]["status"], "uploading")
        self.assertEqual(fb.inbox("kb")["threads"][0]["versions"], [])
        self.assertEqual(fb.refused("kb", "POST", f"/v1/fb/answers/{late}/commit"),
                         (404, "not_found"))  # it answered the files that went
        fb.store(again["uploads"], [data])
        fb.ok("ka", "POST", f"/v1/fb/versions/{vid}/commit")
        listing = fb.ok("kb", "GET", f"/v1/fb/versions/{vid}/files")
        self.assertEqual(fb.get(listing["files"][0]["url"])[2], data)
        self.assertEqual(fb.get(url)[0], 404)  # the old address went with the old files
        # A repeated commit (its answer lost) is answered again; a renewed grant is refused now.
        self.assertEqual(fb.ok("ka", "POST", f"/v1/fb/versions/{vid}/commit")["status"],
                         "waiting")
        renew = f"/v1/fb/files/{again['uploads'][0]['file_id']}/upload-url"
        self.assertEqual(fb.refused("ka", "POST", renew), (409, "not_uploading"))

        fb.ok("ka", "POST", f"/v1/fb/versions/{vid}/withdraw")
        self.assertEqual(fb.inbox("kb")["threads"][0]["versions"][0]["status"], "withdrawn")
        self.assertEqual(fb.refused("kb", "GET", f"/v1/fb/versions/{vid}/files"),
                         (404, "not_found"))

    def test_grant_renewal_and_a_second_upload(self):
        fb = self.fb
        _, thread = fb.linked()
        data = os.urandom(4000)
        decl = fb.declare("ka", thread, [data])
        old = decl["uploads"][0]
        fb.clock(old["expires_at"] - fb.clock(0))  # the grant is over
        fresh = fb.ok("ka", "POST", f"/v1/fb/files/{old['file_id']}/upload-url")
        self.assertEqual((fresh["file_id"], fresh["url"]), (old["file_id"], old["url"]))
        self.assertNotEqual(fresh["headers"], old["headers"])
        self.assertGreater(fresh["expires_at"], old["expires_at"])
        self.assertEqual(fb.put(old, data)[0], 403)
        # Other bytes of the declared length first, then the right ones: the last copy counts.
        self.assertEqual(fb.put(fresh, os.urandom(4000))[0], 200)
        self.assertEqual(fb.refused("ka", "POST", f"/v1/fb/versions/{decl['version_id']}/commit"),
                         (409, "size_mismatch"))
        self.assertEqual(fb.put(fresh, data)[0], 200)
        fb.ok("ka", "POST", f"/v1/fb/versions/{decl['version_id']}/commit")
        self.assertEqual(fb.refused("kb", "POST", f"/v1/fb/files/{old['file_id']}/upload-url"),
                         (404, "not_found"))

    def test_storage_faults_and_corruption(self):
        fb = self.fb
        _, thread = fb.linked()
        data = os.urandom(10000)
        vid = fb.send_version("ka", thread, [data])["version_id"]
        [f] = fb.ok("kb", "GET", f"/v1/fb/versions/{vid}/files")["files"]
        path = urllib.parse.urlsplit(f["url"]).path
        self.peer.fault(path, "cut", method="GET", after=3000)
        with self.assertRaises(http.client.IncompleteRead) as cut:
            fb.get(f["url"])
        self.assertEqual(cut.exception.partial, data[:3000])
        self.peer.fault(path, "wrong_offset", method="GET", offset=2000)
        status, headers, got = fb.get(f["url"], {"Range": "bytes=5000-"})
        self.assertEqual((status, headers["content-range"], got),
                         (206, "bytes 2000-9999/10000", data[2000:]))
        self.peer.fault(path, "status", method="GET", status=503)
        self.assertEqual(fb.get(f["url"])[0], 503)
        self.assertEqual(fb.get(f["url"], {"Range": "bytes=10000-"})[0], 416)
        self.assertEqual(fb.get(f["url"].split("?")[0] + "?t=guess")[0], 403)

        self.peer.ctl("POST", "/fb/corrupt", {"file_id": f["file_id"]})
        status, _, got = fb.get(f["url"])
        self.assertEqual((status, len(got)), (200, len(data)))
        self.assertNotEqual(hashlib.sha256(got).hexdigest(), f["sha256"])
        # What a PUT sent is logged by its size; the bytes are the stored file's.
        [put] = [e for e in self.peer.requests() if e["method"] == "PUT"]
        self.assertEqual((put["body_size"], put["body_b64"]), (len(data), ""))

    def test_links_from_both_sides(self):
        fb = self.fb
        bob = fb.account("kb", "Bob")
        ann = fb.account("ka", "Ann")
        pre = fb.ok("kb", "POST", "/v1/fb/links/preapprove",
                    {"code": ann, "label": "Ann (студия)", "until": "2000-01-01T00:00:00+03:00"})
        self.assertEqual(pre["status"], "expired")  # that end lies in the past
        lid = pre["link_id"]
        self.assertEqual(fb.refused("ka", "POST", "/v1/fb/threads",
                                    {"link_id": lid, "title": "x", "kind": "video"}),
                         (403, "not_linked"))
        self.assertEqual(fb.ok("ka", "POST", "/v1/fb/links/request",
                               {"code": bob, "share_email": False}),
                         {"link_id": lid, "status": "expired"})
        asked = fb.ok("ka", "POST", f"/v1/fb/links/{lid}/ask-extend")["asked_at"]
        [seen] = fb.ok("kb", "GET", "/v1/fb/links")["accept_from"]
        self.assertEqual((seen["extend_asked_at"], seen["label"], seen["name"]),
                         (asked, "Ann (студия)", "Ann"))
        self.assertNotIn("email", seen)
        fb.ok("kb", "POST", f"/v1/fb/links/{lid}/until", {"until": None})
        fb.ok("kb", "POST", f"/v1/fb/links/{lid}/alias", {"alias": "Аня"})
        fb.ok("ka", "POST", f"/v1/fb/links/{lid}/alias", {"alias": "Боб"})
        [b_side] = fb.ok("kb", "GET", "/v1/fb/links")["accept_from"]
        [a_side] = fb.ok("ka", "GET", "/v1/fb/links")["send_to"]
        self.assertEqual((b_side["status"], b_side["extend_asked_at"], b_side["until"],
                          b_side["alias"], a_side["alias"]),
                         ("allowed", None, None, "Аня", "Боб"))
        fb.ok("ka", "POST", "/v1/fb/threads", {"link_id": lid, "title": "x", "kind": "video"})
        self.assertEqual(fb.refused("ka", "POST", f"/v1/fb/links/{lid}/decide",
                                    {"allow": True, "until": None}), (409, "not_receiver"))
        fb.ok("kb", "POST", f"/v1/fb/links/{lid}/remove")
        self.assertEqual(fb.ok("ka", "GET", "/v1/fb/links"), {"accept_from": [], "send_to": []})

        # Refused, then asked again: pending once more.
        lid = fb.ok("kb", "POST", "/v1/fb/links/request", {"code": ann,
                                                          "share_email": False})["link_id"]
        fb.ok("ka", "POST", f"/v1/fb/links/{lid}/decide", {"allow": False})
        self.assertEqual(fb.ok("kb", "GET", "/v1/fb/links")["send_to"][0]["status"], "refused")
        self.assertEqual(fb.ok("kb", "POST", "/v1/fb/links/request",
                               {"code": ann, "share_email": False})["status"], "pending")

    def test_the_account_record_its_code_and_its_deletion(self):
        fb = self.fb
        link, thread = fb.linked()
        fb.account("ka", "Ann", limits={"video_bytes": 5 << 30, "keep_days": 2})
        me = fb.ok("ka", "GET", "/v1/fb/me")
        self.assertEqual((me["name"], me["email"], me["requests_enabled"],
                          me["limits"]["keep_days"], me["limits"]["images_max"]),
                         ("Ann", "ann@example.test", True, 2, None))
        self.assertEqual(sorted(me), ["code", "email", "folder_hint", "limits", "name",
                                      "requests_enabled", "server_time"])
        saved = fb.ok("ka", "POST", "/v1/fb/me", {"name": "Анна", "requests_enabled": False})
        self.assertEqual((saved["name"], saved["requests_enabled"]), ("Анна", False))
        new = fb.ok("ka", "POST", "/v1/fb/me/rotate-code")["code"]
        self.assertNotEqual(new, me["code"])
        self.assertEqual(fb.refused("kc", "POST", "/v1/fb/links/request",
                                    {"code": me["code"], "share_email": False}), (404, "not_found"))
        # Kept days of the sender's account set the end of a version.
        vid = fb.send_version("ka", thread, [b"x"])["version_id"]
        [v] = fb.inbox("kb")["threads"][0]["versions"]
        self.assertEqual(v["expires_at"] - fb.clock(0), 2 * 86400)

        # Cid's thread with Ann goes with her; Bob keeps his.
        cid_link = fb.ok("ka", "POST", "/v1/fb/links/preapprove",
                         {"code": fb.ok("kc", "GET", "/v1/fb/me")["code"], "until": None})
        fb.ok("kc", "POST", "/v1/fb/threads", {"link_id": cid_link["link_id"], "title": "c",
                                               "kind": "images"})
        fb.ok("kc", "DELETE", "/v1/fb/me")
        self.assertEqual(fb.ok("ka", "DELETE", "/v1/fb/me"),
                         {"threads_deleted": 1, "threads_kept_by_peer": 1})
        self.assertEqual(fb.call("ka", "GET", "/v1/fb/me")[0], 401)
        [kept] = fb.inbox("kb")["threads"]
        self.assertEqual((kept["thread_id"], kept["name"]), (thread, "Анна"))
        self.assertEqual(fb.ok("kb", "GET", "/v1/fb/links"), {"accept_from": [], "send_to": []})
        self.assertEqual(fb.refused("kb", "POST", f"/v1/fb/versions/{vid}/answer",
                                    {"files": [fb.declare_file(b"a")]}), (409, "peer_gone"))


class ReviewStorageMemory(unittest.TestCase):
    """A file far larger than the peer's memory goes through its storage in both directions."""

    def test_one_gib_in_and_out_keeps_the_peer_small(self):
        root = tempfile.mkdtemp(prefix="vorn-peer-")
        self.addCleanup(shutil.rmtree, root, True)
        peer = client.start(os.path.join(root, "peer"))
        self.addCleanup(peer.stop)
        fb = Review(peer)
        _, thread = fb.linked()
        size, digest = 1024 * MIB, hashlib.sha256()
        for piece in pieces(1024):
            digest.update(piece)
        decl = fb.ok("ka", "POST", f"/v1/fb/threads/{thread}/versions",
                     {"files": [{"name": "big.mp4", "mime": "video/mp4", "size": size,
                                 "sha256": digest.hexdigest(), "role": "video"}]}, idem="v")
        status, value = fb.put(decl["uploads"][0], pieces(1024), length=size)
        self.assertEqual((status, value["sha256"]), (200, digest.hexdigest()))
        fb.ok("ka", "POST", f"/v1/fb/versions/{decl['version_id']}/commit")
        [f] = fb.ok("kb", "GET", f"/v1/fb/versions/{decl['version_id']}/files")["files"]
        conn, u = fb.connect(f["url"])
        conn.request("GET", u.path + "?" + u.query)
        r = conn.getresponse()
        back = hashlib.sha256()
        while block := r.read(MIB):
            back.update(block)
        conn.close()
        self.assertEqual((r.status, back.hexdigest()), (200, digest.hexdigest()))
        with open(f"/proc/{peer.proc.pid}/status") as st:
            peak = [int(line.split()[1]) for line in st if line.startswith("VmHWM:")][0]
        self.assertLess(peak, 100 * 1024, "peak resident KiB of the peer")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
