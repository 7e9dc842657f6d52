#!/usr/bin/env python3
"""The review exchange's server calls, rules and transfers through the review API driver:
every endpoint against the local peer's scripted answers and request log (method, filled path,
query, account key, idempotency key, body bytes), refusals and transport failures as the page
receives them with what the action log notes, the client without a stored key, file names that
Python then creates, staging on a real tree (hard links, another volume, missing entries, a link
back up the tree), and the streamed upload body against the peer over TLS and nginx's WebDAV.

usage: review_api_test.py VORN_REVIEW_API_DRIVER"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

import harness
from harness import Base

KEY = "sk-review-5150"

# The exchange's endpoints as the service defines them: method, path, takes a body, carries an
# idempotency key, its query keys.
B, I = True, True
ROWS = [
    ("GET", "/v1/fb/me", False, False, ()),
    ("POST", "/v1/fb/me", B, False, ()),
    ("DELETE", "/v1/fb/me", False, False, ()),
    ("POST", "/v1/fb/me/rotate-code", False, False, ()),
    ("GET", "/v1/fb/links", False, False, ()),
    ("POST", "/v1/fb/links/request", B, False, ()),
    ("POST", "/v1/fb/links/preapprove", B, False, ()),
    ("POST", "/v1/fb/links/{id}/decide", B, False, ()),
    ("POST", "/v1/fb/links/{id}/until", B, False, ()),
    ("POST", "/v1/fb/links/{id}/alias", B, False, ()),
    ("POST", "/v1/fb/links/{id}/ask-extend", False, False, ()),
    ("POST", "/v1/fb/links/{id}/remove", False, False, ()),
    ("POST", "/v1/fb/threads/{id}/close", False, False, ()),
    ("POST", "/v1/fb/threads/{id}/reopen", False, False, ()),
    ("POST", "/v1/fb/threads", B, I, ()),
    ("POST", "/v1/fb/threads/{id}/versions", B, I, ()),
    ("POST", "/v1/fb/versions/{id}/reupload", B, I, ()),
    ("POST", "/v1/fb/files/{file_id}/upload-url", False, False, ()),
    ("POST", "/v1/fb/versions/{id}/commit", False, False, ()),
    ("POST", "/v1/fb/versions/{id}/withdraw", False, False, ()),
    ("GET", "/v1/fb/inbox", False, False, ("since",)),
    ("POST", "/v1/fb/threads/{id}/seen", B, False, ()),
    ("GET", "/v1/fb/versions/{id}/files", False, False, ()),
    ("POST", "/v1/fb/versions/{id}/downloaded", False, False, ()),
    ("POST", "/v1/fb/versions/{id}/answer", B, I, ()),
    ("POST", "/v1/fb/answers/{id}/commit", False, False, ()),
    ("GET", "/v1/fb/answers/{id}/files", False, False, ()),
    ("POST", "/v1/fb/answers/{id}/downloaded", False, False, ()),
    ("GET", "/v1/fb/threads/{id}/messages", False, False, ("after", "changes_since")),
    ("POST", "/v1/fb/threads/{id}/messages", B, I, ()),
    ("POST", "/v1/fb/threads/{id}/read", B, False, ()),
    ("POST", "/v1/fb/messages/{id}/delete", False, False, ()),
    ("POST", "/v1/fb/messages/{id}/react", B, False, ()),
]
# Values for the query keys, given in the reverse of the table's order.
QUERY = {"since": "2025-03-04T10:00:00+03:00", "after": "Ж 1&2=3", "changes_since": "17"}


class Driver(harness.LineDriver):
    def fails(self):
        return [e["detail"] for e in self(op="actions")["entries"] if e["name"] == "fb.req.fail"]


def headers_of(entry):
    return {k.lower(): v for k, v in entry["headers"]}


def sorted_body(value):
    """The bytes of a body whose keys go out in ascending byte order."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Calls(Base):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vorn-review-peer-")
        if harness.PEERS_DIR not in sys.path:
            sys.path.insert(0, harness.PEERS_DIR)
        import client
        cls.peer = client.start(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.peer.reset()
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            d.close()
        super().tearDown()

    def driver(self, key=KEY, **net):
        if key is not None:
            harness.write_account_key(self.env, key)
        d = Driver(self.peer.env(self.env, **net))
        self.drivers.append(d)
        return d

    def test_every_endpoint_goes_out_as_its_row_says(self):
        d = self.driver()
        seen_lines = set()
        for n, (method, template, body, idem, query) in enumerate(ROWS, start=1):
            for id_ in (42, -7):
                with self.subTest(row=n, id=id_):
                    path = template.replace("{id}", str(id_)).replace("{file_id}", str(id_))
                    self.peer.answer(path, method=method, json={"row": n, "id": id_}, times=1)
                    step = {"op": "call", "row": n, "id": id_}
                    pairs = [[k, QUERY[k]] for k in reversed(query)]
                    if pairs:
                        step["query"] = pairs
                    sent = None
                    if body:
                        sent = {"z": 1, "é": None, "A": "ё", "b": {"y": [{"d": 1, "c": 2}], "a": 0},
                                "row": n}
                        step["body"] = sent
                    if idem:
                        step["idem"] = f"idem-{n}{id_}"
                    got = d(**step)
                    self.assertEqual(got, {"ok": True, "value": {"row": n, "id": id_}})
                    req = self.peer.requests(path)[-1]
                    h = headers_of(req)
                    self.assertEqual(req["method"], method)
                    self.assertEqual(req["target"],
                                     path + ("?" + urllib.parse.urlencode([tuple(p) for p in pairs])
                                            if pairs else ""))
                    self.assertEqual(h["x-vorn-key"], KEY)
                    self.assertEqual(h.get("idempotency-key"), step.get("idem"))
                    raw = base64.b64decode(req["body_b64"])
                    if body:
                        self.assertEqual(raw, sorted_body(sent))
                        self.assertEqual(h["content-type"], "application/json")
                    else:
                        self.assertEqual(raw, b"")
                        self.assertNotIn("content-type", h)
                    seen_lines.add(d(op="log")["lines"][-1].split(" ", 2)[2].split(":", 1)[0])
        # The network log names each call by its template, never by the filled path.
        self.assertEqual(seen_lines, {f"фидбэк {m} {t}" for m, t, *_ in ROWS})
        self.assertEqual(sum(1 for r in ROWS if r[3]), 5)
        # The key appears in no log line and no note.
        everything = json.dumps([d(op="log"), d(op="actions")], ensure_ascii=False)
        self.assertNotIn(KEY, everything)

    def test_refusals_and_failures_as_the_page_receives_them(self):
        cyrillic = "ж" * 500
        long_code = "a" * 60
        cases = [
            # (status, body, the error, what the action log notes or None)
            (404, {"error": "not_found", "message": "нет такой", "thread": 4},
             {"http": 404, "code": "not_found", "message": "нет такой", "data": {"thread": 4}},
             "code=not_found http=404"),
            (403, {"error": 17}, {"http": 403, "code": "http:403", "message": "", "data": {}},
             "code=http:403 http=403"),
            (502, b"<html>bad gateway</html>",
             {"http": 502, "code": "server_error", "message": "", "data": {}},
             "code=server_error http=502"),
            (400, {"error": "x", "message": cyrillic},
             {"http": 400, "code": "x", "message": cyrillic[:400], "data": {}}, "code=x http=400"),
            (403, {"error": "fb_disabled", "message": "выключено"},
             {"http": 403, "code": "fb_disabled", "message": "выключено", "data": {}}, None),
            (429, {"error": "rate_limited", "retry_after_seconds": 30},
             {"http": 429, "code": "rate_limited", "message": "",
              "data": {"retry_after_seconds": 30}}, "code=rate_limited http=429"),
            (409, {"error": "Ошибка сервера"},
             {"http": 409, "code": "Ошибка сервера", "message": "", "data": {}},
             "code=other http=409"),
            (400, {"error": long_code},
             {"http": 400, "code": long_code, "message": "", "data": {}},
             "code=" + "a" * 40 + " http=400"),
            (200, b"", None, None),
            (200, b" \r\n\t ", None, None),
            (200, b"ok", {"http": 200, "code": "net:parse", "message": "", "data": None},
             "code=net:parse http=200"),
        ]
        d = self.driver()
        for status, body, error, note in cases:
            with self.subTest(status=status, body=body):
                raw = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.peer.answer("/v1/fb/inbox", method="GET", status=status, times=1,
                                 body_b64=base64.b64encode(raw).decode())
                before = d.fails()
                got = d(op="call", row=21)
                if error is None:
                    self.assertEqual(got, {"ok": True, "value": None})
                else:
                    self.assertEqual(got["error"], error)
                    self.assertEqual(list(got["error"]), ["http", "code", "message", "data"])
                    self.assertEqual(len(got["error"]["message"].encode()),
                                     len(error["message"].encode()))
                self.assertEqual(d.fails()[len(before):], [note] if note else [])

        # No server on the port: the connection fails, then the sender waits and says for how
        # long; the wait is noted without its seconds.
        port = harness.free_port()
        closed = self.driver(server_port=port,
                             resolve=self.peer.resolve() + [f"maker.test:{port}:127.0.0.1"])
        got = closed(op="call", row=21)
        self.assertEqual(got["error"], {"http": 0, "code": "net:connect", "message": "",
                                        "data": None})
        waiting = closed(op="call", row=21)
        self.assertTrue(waiting["error"]["code"].startswith("net:cooldown:"), waiting)
        self.assertEqual(waiting["error"]["http"], 0)
        self.assertEqual(closed.fails()[-1], "code=net:cooldown http=0")
        everything = json.dumps([closed(op="log"), closed(op="actions"), d(op="log")],
                                ensure_ascii=False)
        self.assertNotIn(KEY, everything)

    def test_without_a_stored_key_nothing_is_sent(self):
        no_key = {"http": 0, "code": "fb:no_key", "message": "", "data": None}
        d = self.driver(key=None)
        self.assertEqual(d(op="from_env"), {"ok": False, "error": no_key})
        self.assertEqual(d(op="call", row=1), {"error": no_key})
        self.assertEqual(self.peer.requests("/v1/fb/me"), [])
        self.assertNotIn("fb.req.fail", json.dumps(d(op="actions")))
        # A key file others can read is no stored key.
        harness.write_account_key(self.env, KEY)
        os.chmod(os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp", "account.key"),
                 0o644)
        readable = Driver(self.peer.env(self.env))
        self.drivers.append(readable)
        self.assertEqual(readable(op="from_env")["error"], no_key)
        harness.write_account_key(self.env, KEY)
        os.chmod(os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp", "account.key"),
                 0o600)
        self.assertEqual(d(op="from_env"), {"ok": True})


class Names(Base):
    def test_every_safe_name_can_be_created(self):
        names = ["../x/a:b?.txt", "C:\\dir\\con.txt", "Lpt1", "COM10.txt", " name. . ", "...",
                 "", "dir/", "a\tb", "é<é>", "a" * 200 + ".mp4", "a" * 200 + ".0123456789",
                 "\x00\x01zero", "line\nbreak\r", "\x7f\u0085\u009f", "/", "\\", ".", "..",
                 " ", "\u00a0\u3000", "aux", "nul.txt", "prn.", "\u202eevil\u202d.exe",
                 "ж" * 130, "\U0001F600" * 130 + ".png", "x" * 119 + "\U0001F600.jpg",
                 "trailing space .", "CON .txt", "a" + "." * 300, "\\\\server\\share\\f.txt"]
        d = Driver(self.env)
        self.addCleanup(d.close)
        got = d(op="safe_names", names=names)["names"]
        self.assertEqual(len(got), len(names))
        folder = os.path.join(self.root, "made")
        os.makedirs(folder)
        for name, safe in zip(names, got):
            with self.subTest(name=name):
                self.assertTrue(safe)
                self.assertLessEqual(len(safe.encode()), 240)
                self.assertLessEqual(len(safe), 120)
                self.assertNotIn(safe, (".", ".."))
                with open(os.path.join(folder, safe), "x") as f:
                    f.write(name)
                self.assertEqual(os.listdir(folder), [safe])
                os.unlink(os.path.join(folder, safe))
        self.assertEqual(got[:4], ["a_b_.txt", "_con.txt", "_Lpt1", "COM10.txt"])


def stat_h_i(path):
    """(links, inode) as `stat -c '%h %i'` tells them."""
    out = subprocess.run(["stat", "-c", "%h %i", path], capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]), int(out[1])


class Staging(Base):
    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.root, "src")
        self.stage = os.path.join(self.root, "tmp", "a-1")
        harness.write(os.path.join(self.src, "clip.mp4"), "кадры" * 1000)
        harness.write(os.path.join(self.src, "frames", "f1.png"), "один")
        harness.write(os.path.join(self.src, "frames", "sub", "f2.png"), "два")
        os.symlink("clip.mp4", os.path.join(self.src, "linked.mp4"))
        os.symlink("../clip.mp4", os.path.join(self.src, "frames", "clip-link.mp4"))
        os.makedirs(os.path.join(self.src, "loop", "inner"))
        os.symlink("..", os.path.join(self.src, "loop", "inner", "back"))
        os.mkfifo(os.path.join(self.src, "pipe"))
        self.d = Driver(self.env)
        self.addCleanup(self.d.close)

    def test_links_instead_of_copies_and_texts_rewritten(self):
        s, t = self.src, self.stage
        value = {
            "assets": s,
            "clip": s + "/clip.mp4",
            "list": [s + "/frames/f1.png", s + "/./frames//sub/f2.png", s + "/../outside",
                     "/elsewhere/x", 5, None, True, {"k": s + "//clip.mp4"}, s + "/linked.mp4"],
            "up": s + "/frames/../clip.mp4",
            "relative": "src/clip.mp4",
        }
        got = self.d(op="stage", value=value, source=s, staging=t)
        self.assertIsNone(got["error"])
        self.assertEqual(got["value"], {
            "assets": s,
            "clip": t + "/clip.mp4",
            "list": [t + "/frames/f1.png", t + "/frames/sub/f2.png", s + "/../outside",
                     "/elsewhere/x", 5, None, True, {"k": t + "/clip.mp4"}, t + "/linked.mp4"],
            "up": s + "/frames/../clip.mp4",
            "relative": "src/clip.mp4",
        })
        self.assertEqual(got["staged"], ["clip.mp4", "frames", "linked.mp4"])
        clip = stat_h_i(s + "/clip.mp4")
        # The clip and the two links to it are one file with four names now.
        self.assertEqual(clip[0], 4)
        for staged in ("clip.mp4", "linked.mp4", "frames/clip-link.mp4"):
            self.assertEqual(stat_h_i(os.path.join(t, staged)), clip, staged)
            self.assertFalse(os.path.islink(os.path.join(t, staged)), staged)
        for name in ("frames/f1.png", "frames/sub/f2.png"):
            self.assertEqual(stat_h_i(os.path.join(t, name)), (2, stat_h_i(s + "/" + name)[1]))
        self.assertFalse(os.path.exists(os.path.join(self.root, "outside")))
        # Staged entries are not staged again: the set says so.
        again = self.d(op="stage", value={"a": s + "/frames/new.png"}, source=s, staging=t,
                       staged=["frames"])
        self.assertEqual(again["value"], {"a": t + "/frames/new.png"})
        self.assertFalse(os.path.exists(os.path.join(t, "frames", "new.png")))

    def test_what_cannot_be_staged(self):
        s, t = self.src, self.stage
        cases = [
            ("a missing entry", s + "/gone.mp4", "asset"),
            ("a pipe", s + "/pipe", "asset"),
            ("a link back up the tree", s + "/loop/inner/x", "asset"),
        ]
        for what, text, error in cases:
            with self.subTest(what):
                got = self.d(op="stage", value={"first": s + "/clip.mp4", "then": [text]},
                             source=s, staging=t)
                self.assertEqual(got["error"], error)
                # Texts already rewritten stay rewritten, the failing one as it was.
                self.assertEqual(got["value"], {"first": t + "/clip.mp4", "then": [text]})
        # The loop was cut where it turned back: nothing below it was made twice.
        made = [os.path.relpath(os.path.join(r, n), t) for r, ds, fs in os.walk(t) for n in ds]
        self.assertEqual(sorted(made), ["loop", "loop/inner"])
        # A destination inside the source is not mirrored into itself.
        copy = s + "/frames/sub/copy"
        self.assertIsNone(self.d(op="link_tree", source=s + "/frames", to=copy)["error"])
        inside = sorted(os.path.relpath(os.path.join(r, n), copy)
                        for r, ds, fs in os.walk(copy) for n in ds + fs)
        self.assertEqual(inside, ["clip-link.mp4", "f1.png", "sub", "sub/f2.png"])
        # A link to the source itself from inside it: cut too.
        os.symlink(s, os.path.join(s, "frames", "root"))
        self.assertEqual(self.d(op="link_tree", source=s + "/frames",
                                to=self.root + "/t2")["error"], "asset")

    def test_across_volumes_a_checked_copy(self):
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        wrap = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"', other]
        probe = subprocess.run(wrap + ["true"], capture_output=True) \
            if shutil.which("unshare") else None
        if probe is not None and probe.returncode == 0:
            d = Driver(self.env, wrap=wrap)
            self.addCleanup(d.close)
            d(op="free", path=other)  # the driver is up inside its namespace
            # Its mounts seen from here: the same folder through the driver's own root.
            seen = f"/proc/{d.p.pid}/root{other}"
        else:
            # No private mount namespace: any writable folder on another device will do.
            other = next((f for f in ("/dev/shm", "/run/shm", "/var/tmp")
                          if os.access(f, os.W_OK)
                          and os.stat(f).st_dev != os.stat(self.root).st_dev), None)
            if other is None:
                self.skipTest("no second volume: no private mount namespace and no writable "
                              "folder on another device")
            other = os.path.join(other, os.path.basename(self.root))
            os.makedirs(other)
            self.addCleanup(shutil.rmtree, other, True)
            d, seen = self.d, other
        self.assertNotEqual(os.stat(seen).st_dev, os.stat(self.src).st_dev)
        staging = other + "/stage"
        got = d(op="stage", value=[self.src + "/clip.mp4", self.src + "/frames/f1.png"],
                source=self.src, staging=staging)
        self.assertIsNone(got["error"])
        self.assertEqual(got["value"], [staging + "/clip.mp4", staging + "/frames/f1.png"])
        for name in ("clip.mp4", "frames/f1.png", "frames/sub/f2.png", "frames/clip-link.mp4"):
            copy = os.path.join(seen, "stage", name)
            subprocess.run(["cmp", os.path.join(self.src, name), copy], check=True)
            self.assertEqual(os.stat(copy).st_nlink, 1, name)
            self.assertFalse(os.path.islink(copy), name)
        self.assertEqual(stat_h_i(self.src + "/clip.mp4")[0], 1)
        # No part file of the checked copy is left behind.
        self.assertEqual(sorted(os.listdir(os.path.join(seen, "stage"))), ["clip.mp4", "frames"])
        self.assertIsInstance(d(op="free", path=staging + "/not/yet")["free"], int)


class UploadBody(Base):
    def setUp(self):
        super().setUp()
        self.files = {}
        for name, size in (("empty", 0), ("six", 600_000), ("big", 5_000_000)):
            path = os.path.join(self.root, "src", name)
            harness.write(path, os.urandom(size), "wb")
            self.files[name] = path

    def test_put_to_webdav_stores_the_same_bytes(self):
        if not os.path.exists("/usr/sbin/nginx"):
            self.skipTest("no nginx")
        www = os.path.join(self.root, "www")
        os.makedirs(www)
        nginx, port = harness.start_nginx(self.root, www, dav=True)
        self.addCleanup(nginx.wait, 60)
        self.addCleanup(nginx.terminate)
        d = Driver(self.env)
        self.addCleanup(d.close)
        for name, path in self.files.items():
            with self.subTest(name):
                size = os.path.getsize(path)
                got = d(op="put", url=f"http://127.0.0.1:{port}/up/{name}.bin", path=path)
                self.assertTrue(got["ok"], got)
                self.assertIn(got["status"], (201, 204))
                self.assertEqual((got["read"], got["sent"], got["open"]), (size, size, False))
                self.assertEqual(harness.sha256sum(os.path.join(www, "up", name + ".bin")),
                                 harness.sha256sum(path))
        # A read failing halfway fails the request, closes the file and stores nothing.
        got = d(op="put", url=f"http://127.0.0.1:{port}/up/broken.bin", path=self.files["big"],
                fail_at=3)
        self.assertFalse(got["ok"])
        self.assertEqual(got["error"], "Input/output error (os error 5)")
        self.assertEqual((got["read"], got["open"]), (2 * 262_144, False))
        self.assertFalse(os.path.exists(os.path.join(www, "up", "broken.bin")))

    def test_put_over_tls_with_its_length_and_headers(self):
        peer = harness.start_peer(self)
        peer.answer("/storage/one", method="PUT", status=200, json={"stored": True})
        d = Driver(peer.env(self.env))
        self.addCleanup(d.close)
        for name in ("six", "empty"):
            with self.subTest(name):
                got = d(op="put", url=peer.url("maker.test", "/storage/one"),
                        path=self.files[name], headers=["x-amz-meta-a: 1"])
                self.assertTrue(got["ok"], got)
                self.assertEqual(got["body"], '{"stored": true}')
                req = peer.requests("/storage/one")[-1]
                h = headers_of(req)
                data = harness.read(self.files[name], "rb")
                self.assertEqual(h["content-length"], str(len(data)))
                self.assertEqual(h["x-amz-meta-a"], "1")
                self.assertNotIn("transfer-encoding", h)
                self.assertEqual(base64.b64decode(req["body_b64"]), data)
        # Not followed: a redirect's answer is the answer, and nothing goes to the new place.
        peer.answer("/storage/moved", method="PUT", status=307,
                    headers={"Location": "/storage/one"})
        before = len(peer.requests("/storage/one"))
        got = d(op="put", url=peer.url("maker.test", "/storage/moved"), path=self.files["six"])
        self.assertEqual(got["status"], 307)
        self.assertEqual(len(peer.requests("/storage/one")), before)


if __name__ == "__main__":
    harness.main()
