#!/usr/bin/env python3
"""The resumable download through the download driver, against the local peer over TLS and
against Debian's nginx for real byte ranges: resume with Range to the same sha256sum as
`curl -C -`, a 200 to a Range request, 416 on a complete part, a 206 at the wrong offset, a wrong
digest, a stall on a sped-up clock, a cancel, a full tmpfs; and the flat unpackers against
archives made with Python's zipfile and tarfile.

usage: dl_test.py VORN_DL_DRIVER"""
import hashlib
import io
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

import harness
from harness import Base

SIZE = 3_000_000
LABEL = "models/x.bin"


class Driver(harness.LineDriver):
    send = harness.LineDriver.write_step
    answer = harness.LineDriver.read_answer

    def log(self):
        return [line.split(" ", 2)[2] for line in self(op="log")["lines"]]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def payload(n=SIZE, seed=3):
    # Not a repeating pattern: a resume at the wrong offset changes the digest.
    return hashlib.shake_256(str(seed).encode()).digest(n)


class PeerDownloads(Base):
    """dl::fetch against the local peer's file route and its faults."""

    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.data = payload()
        self.peer.file("/assets/x.bin", self.data, host="releases.test")
        self.url = self.peer.url("releases.test", "/assets/x.bin")
        self.part = os.path.join(self.root, "dl", "sub", "x.bin.part")
        self.drv = Driver(self.peer.env(self.env))
        self.addCleanup(self.drv.close)

    def fetch(self, drv=None, **kw):
        step = dict(op="fetch", url=self.url, part=self.part, label=LABEL)
        step.update(kw)
        return (drv or self.drv)(**step)

    def ranges(self):
        return [dict(r["headers"]).get("Range") for r in self.peer.requests("/assets/x.bin")]

    def put_part(self, data):
        os.makedirs(os.path.dirname(self.part), exist_ok=True)
        with open(self.part, "wb") as f:
            f.write(data)

    def part_bytes(self):
        with open(self.part, "rb") as f:
            return f.read()

    def test_fresh_download_has_no_range_and_the_right_digest(self):
        got = self.fetch(size=SIZE, sha256=sha(self.data).upper())
        self.assertTrue(got["ok"], got)
        self.assertEqual((got["done"], got["total"], got["sha256"]), (SIZE, SIZE, sha(self.data)))
        self.assertEqual(got["first_progress"], 0)
        self.assertEqual(self.ranges(), [None])
        self.assertEqual(harness.sha256sum(self.part), sha(self.data))

    def test_cut_transfer_resumes_with_range_to_the_same_sum_as_curl(self):
        self.peer.fault("/assets/x.bin", "cut", after=1_234_567)
        first = self.fetch(size=SIZE, sha256=sha(self.data))
        self.assertFalse(first["ok"])
        self.assertTrue(first["code"].startswith("net:"), first)
        self.assertEqual(os.path.getsize(self.part), 1_234_567)
        again = self.fetch(size=SIZE, sha256=sha(self.data))
        self.assertTrue(again["ok"], again)
        self.assertEqual(again["first_progress"], 1_234_567)
        self.assertEqual(self.ranges(), [None, "bytes=1234567-"])
        self.assertIn(LABEL + ": докачка с 1234567 байт (206)", self.drv.log())
        # curl cut at the same place and continued with -C - ends with the same bytes.
        out = os.path.join(self.root, "curl.bin")
        self.peer.fault("/assets/x.bin", "cut", after=1_234_567)
        base = ["curl", "-s", "--cacert", self.peer.ca_file, "-o", out]
        for entry in self.peer.resolve():
            base += ["--resolve", entry]
        cut = subprocess.run(base + [self.url])
        self.assertNotEqual(cut.returncode, 0)
        subprocess.run(base + ["-C", "-", self.url], check=True)
        self.assertEqual(harness.sha256sum(out), harness.sha256sum(self.part))
        self.assertEqual(harness.sha256sum(out), sha(self.data))

    def test_answers_to_a_resume(self):
        """Each server answer to a part of half the file: what the fetch ends with."""
        half = SIZE // 2
        cases = [
            # fault, params, expected Range requests, a log line that must be there
            ("ignore_range", {}, ["bytes=%d-" % half],
             LABEL + ": сервер не продолжает (200) — с нуля, хвост %d байт убран" % half),
            ("wrong_offset", {"offset": 1000}, ["bytes=%d-" % half, None],
             LABEL + ": сервер продолжил не с %d байт" % half),
            ("status_416", {}, ["bytes=%d-" % half, None],
             LABEL + ": сервер не продолжает с %d байт (416) — с нуля" % half),
        ]
        for fault, params, ranges, line in cases:
            with self.subTest(fault=fault):
                self.peer.reset()
                self.peer.file("/assets/x.bin", self.data, host="releases.test")
                self.put_part(self.data[:half])
                self.peer.fault("/assets/x.bin", fault, **params)
                got = self.fetch(size=SIZE, sha256=sha(self.data))
                self.assertTrue(got["ok"], got)
                self.assertEqual(got["sha256"], sha(self.data))
                self.assertEqual(self.part_bytes(), self.data)
                self.assertEqual(self.ranges(), ranges)
                self.assertTrue(any(l.startswith(line) for l in self.drv.log()), self.drv.log())

    def test_complete_part(self):
        # Known size: judged without asking the server at all.
        self.put_part(self.data)
        got = self.fetch(size=SIZE, sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual(self.ranges(), [])
        # Unknown size: the server's 416 with the part's own length means complete.
        got = self.fetch(sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual((got["done"], got["total"]), (SIZE, SIZE))
        self.assertEqual(self.ranges(), ["bytes=%d-" % SIZE])
        self.assertEqual(self.part_bytes(), self.data)

    def test_part_longer_than_the_file_starts_again(self):
        self.put_part(self.data + b"tail")
        got = self.fetch(sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual(self.ranges(), ["bytes=%d-" % (SIZE + 4), None])
        self.assertEqual(self.part_bytes(), self.data)

    def test_verdicts_on_the_body(self):
        """What a finished stream is judged to be, and whether the part stays for a resume."""
        cases = [
            # fault, params, expected size, code, part kept
            ("wrong_digest", {}, SIZE, "dl:sum:" + LABEL, False),
            ("wrong_length", {"delta": 5}, SIZE, "dl:size", False),
            ("status", {"status": 404}, SIZE, "http:404", False),
            ("status", {"status": 503}, SIZE, "http:503", False),
        ]
        for fault, params, size, code, kept in cases:
            with self.subTest(fault=fault, params=params):
                if os.path.exists(self.part):
                    os.unlink(self.part)
                self.peer.fault("/assets/x.bin", fault, **params)
                got = self.fetch(size=size, sha256=sha(self.data))
                self.assertFalse(got["ok"], got)
                self.assertEqual(got["code"], code)
                self.assertEqual(os.path.exists(self.part), kept)
        # A wrong digest gives back what was computed; the next fetch starts from zero.
        self.peer.fault("/assets/x.bin", "wrong_digest")
        got = self.fetch(size=SIZE, sha256=sha(self.data))
        self.assertNotEqual(got["got_sha256"], sha(self.data))
        self.assertEqual(len(got["got_sha256"]), 64)
        self.assertTrue(self.fetch(size=SIZE, sha256=sha(self.data))["ok"])
        self.assertEqual(self.ranges()[-1], None)

    def test_an_endless_body_stops_at_its_bound(self):
        """A host that sends on and on: the fetch stops at the first byte past what it expects
        (the expected size, else the caller's cap) and drops the part file."""
        limit = 256 << 20  # the peer gives up here; a fetch that never stops takes all of it
        cases = [("expected size", {"size": SIZE}), ("cap", {"cap": SIZE})]
        for name, bound in cases:
            with self.subTest(name):
                self.peer.reset()
                self.peer.file("/assets/x.bin", self.data, host="releases.test")
                self.peer.fault("/assets/x.bin", "endless", limit=limit)
                got = self.fetch(**bound)
                self.assertEqual((got["ok"], got["code"]), (False, "dl:size"), got)
                self.assertFalse(os.path.exists(self.part))
                [entry] = self.peer.requests("/assets/x.bin")
                # What the sockets held when the fetch let go, besides the bound itself.
                self.assertLess(entry["sent"], SIZE + (32 << 20))
                self.assertIn(LABEL + ": больше %d байт — загрузка остановлена, скачанное удалено"
                              % SIZE, self.drv.log())

    def test_untouched_part_on_a_refusal(self):
        self.put_part(self.data[:1000])
        self.peer.fault("/assets/x.bin", "status", status=500)
        got = self.fetch(size=SIZE)
        self.assertEqual(got["code"], "http:500")
        self.assertEqual(self.part_bytes(), self.data[:1000])

    def test_stall_keeps_the_bytes_for_the_next_fetch(self):
        # 60 s of silence on the program's clock, which the test network runs 20 times faster.
        fast = Driver(self.peer.env(self.env, time_scale=20))
        self.addCleanup(fast.close)
        self.peer.fault("/assets/x.bin", "stall_body", after=700_000, seconds=3600)
        got = self.fetch(drv=fast, size=SIZE, sha256=sha(self.data))
        self.assertEqual(got["code"], "net:timeout")
        self.assertEqual(os.path.getsize(self.part), 700_000)
        self.assertIn(LABEL + ": 60 с без единого байта — обрыв, докачается с 700000", fast.log())
        got = self.fetch(size=SIZE, sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual(self.ranges()[-1], "bytes=700000-")

    def test_the_wait_for_bytes_runs_from_the_connection_on(self):
        # The waits' clock is the test's own. Two minutes pass on it while the TLS handshake is
        # held, past the 60 s wait for bytes, which does not count connecting; once connected, a
        # silent head does count.
        clock = os.path.join(self.root, "clock")

        def set_clock(ms):
            harness.write(clock + ".tmp", str(ms))
            os.replace(clock + ".tmp", clock)

        def seen(ms):
            return os.path.exists(clock + ".seen") and harness.read(clock + ".seen") == str(ms)

        set_clock(0)
        self.peer.ctl("POST", "/hold_handshakes", {"hold": True})
        self.drv.send(op="fetch", url=self.url, part=self.part, label=LABEL, clock=clock)
        harness.wait_for("a held handshake", lambda: self.peer.log(kind="handshake_held"))
        set_clock(120_000)
        harness.wait_for("the fetch looking at the clock while connecting",
                         lambda: seen(120_000))
        self.peer.ctl("POST", "/hold_handshakes", {"hold": False})
        got = self.drv.answer()
        self.assertEqual((got["ok"], got.get("sha256"), got.get("code")), (True, sha(self.data), None))

        os.remove(self.part)
        self.peer.fault("/assets/x.bin", "stall_head", seconds=3600)
        since = self.peer.log()[-1]["id"]
        self.drv.send(op="fetch", url=self.url, part=self.part, label=LABEL, clock=clock)
        # Logged once connected, so the wait has started at 120 s.
        harness.wait_for("the request", lambda: self.peer.log(path="/assets/x.bin", since=since))
        set_clock(120_000 + 61_000)
        got = self.drv.answer()
        self.assertEqual((got["ok"], got["code"]), (False, "net:timeout"))
        self.assertIn(f"{LABEL}: 60 с без единого байта — обрыв, докачается с 0", self.drv.log())

    def test_cancel_keeps_the_part(self):
        self.peer.fault("/assets/x.bin", "drip", bytes=65536, interval=0.01)
        got = self.fetch(size=SIZE, cancel_at=200_000)
        self.assertEqual(got["code"], "dl:cancelled")
        kept = os.path.getsize(self.part)
        self.assertGreaterEqual(kept, 200_000)
        self.assertLess(kept, SIZE)
        self.assertEqual(self.part_bytes(), self.data[:kept])

    def test_unstated_length(self):
        self.peer.fault("/assets/x.bin", "chunked", chunk=40_000)
        got = self.fetch(sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual((got["done"], got["total"]), (SIZE, 0))
        # A short answer of unstated length, with the size known, is resumable.
        os.unlink(self.part)
        self.peer.reset()
        self.peer.file("/assets/x.bin", self.data[:100_000], host="releases.test")
        self.peer.fault("/assets/x.bin", "chunked", chunk=40_000)
        got = self.fetch(size=SIZE)
        self.assertEqual(got["code"], "dl:cut")
        self.assertEqual(os.path.getsize(self.part), 100_000)

    def test_headers_stay_with_their_host(self):
        self.peer.answer("/hub/file", host="hub.test", status=302,
                         headers={"Location": self.peer.url("other.test", "/cdn/file")})
        self.peer.file("/cdn/file", self.data, host="other.test")
        got = self.fetch(url=self.peer.url("hub.test", "/hub/file"),
                         headers=["Authorization: Bearer hub-secret", "X-Hub-Token: hub-secret"],
                         size=SIZE, sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        [hub] = self.peer.requests("/hub/file")
        [cdn] = self.peer.requests("/cdn/file")
        self.assertIn(["X-Hub-Token", "hub-secret"], hub["headers"])
        names = [h[0].lower() for h in cdn["headers"]]
        self.assertNotIn("x-hub-token", names)
        self.assertNotIn("authorization", names)

    def test_part_folder_cannot_be_made(self):
        blocker = os.path.join(self.root, "file")
        with open(blocker, "w") as f:
            f.write("x")
        got = self.fetch(part=os.path.join(blocker, "x.part"))
        self.assertEqual(got["code"], "dl:io:File exists (os error 17)")
        self.assertEqual(self.ranges(), [])

    def test_per_mille_progress(self):
        calls = [[0, 1000], [0, 1000], [1, 1000], [1, 1000], [999, 1000], [1000, 1000], [5, 0]]
        got = self.drv(op="per_mille", calls=calls, model="m1", asset="a/b.onnx", index=2,
                       count=4)["events"]
        self.assertEqual([e["ratio"] for e in got], [0.001, 0.999, 1.0])
        self.assertEqual(list(got[0].keys()), ["model", "asset", "ratio", "done", "total", "error"])
        self.assertEqual((got[0]["model"], got[0]["asset"], got[0]["done"], got[0]["total"],
                          got[0]["error"]), ("m1", "a/b.onnx", 2, 4, None))


class FullDisk(Base):
    """A part file on a 1 MiB tmpfs in a private mount namespace."""

    def test_full_disk(self):
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        peer = harness.start_peer(self)
        data = payload(3_000_000)
        peer.file("/assets/big.bin", data, host="releases.test")
        small = os.path.join(self.root, "small")
        os.makedirs(small)
        wrap = ["unshare", "-rm", "sh", "-c",
                'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', small]
        probe = subprocess.run(wrap + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode())
        drv = Driver(peer.env(self.env), wrap=wrap)
        self.addCleanup(drv.close)
        got = drv(op="fetch", url=peer.url("releases.test", "/assets/big.bin"),
                  part=os.path.join(small, "big.part"), size=len(data), label="big")
        self.assertEqual(got["code"], "dl:io:No space left on device (os error 28)")
        self.assertTrue(got["disk_full"])


class Nginx(Base):
    """Real byte ranges from Debian's nginx serving the same file."""

    def setUp(self):
        super().setUp()
        if not os.path.exists("/usr/sbin/nginx"):
            self.skipTest("no nginx")
        self.www = os.path.join(self.root, "www")
        os.makedirs(self.www)
        self.data = payload(5_000_000, seed=9)
        with open(os.path.join(self.www, "f.bin"), "wb") as f:
            f.write(self.data)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
user {pwd.getpwuid(os.getuid()).pw_name};
worker_processes 1;
pid {self.root}/nginx.pid;
error_log {self.root}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log {self.root}/nginx-access.log;
  client_body_temp_path {self.root}/t1; proxy_temp_path {self.root}/t2;
  fastcgi_temp_path {self.root}/t3; uwsgi_temp_path {self.root}/t4; scgi_temp_path {self.root}/t5;
  server {{ listen 127.0.0.1:{self.port}; root {self.www}; }}
}}
""")
        self.nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", self.root],
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_nginx)
        self.url = f"http://127.0.0.1:{self.port}/f.bin"
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.nginx.poll() is not None:
                    raise
                time.sleep(0.05)
        self.drv = Driver(self.env)
        self.addCleanup(self.drv.close)

    def stop_nginx(self):
        self.nginx.terminate()
        self.nginx.wait(timeout=60)

    def test_resume_and_complete_part_against_nginx(self):
        part = os.path.join(self.root, "out", "f.part")
        os.makedirs(os.path.dirname(part))
        with open(part, "wb") as f:
            f.write(self.data[:1_000_001])
        got = self.drv(op="fetch", url=self.url, part=part, label="f", sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["first_progress"], 1_000_001)
        self.assertEqual(harness.sha256sum(part), sha(self.data))
        # curl -C - over the same cut ends with the same bytes.
        out = os.path.join(self.root, "curl.bin")
        with open(out, "wb") as f:
            f.write(self.data[:1_000_001])
        subprocess.run(["curl", "-s", "-C", "-", "-o", out, self.url], check=True)
        self.assertEqual(harness.sha256sum(out), harness.sha256sum(part))
        # nginx's real 416 on the complete part.
        got = self.drv(op="fetch", url=self.url, part=part, label="f", sha256=sha(self.data))
        self.assertTrue(got["ok"], got)
        self.assertEqual((got["done"], got["total"]), (5_000_000, 5_000_000))
        # nginx logs a request after its answer has gone out: the last line may come a little later.
        deadline = time.monotonic() + 60
        while True:
            with open(os.path.join(self.root, "nginx-access.log")) as f:
                statuses = [line.split('"')[2].split()[0] for line in f if "f.bin" in line]
            if "416" in statuses or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(statuses[:1], ["206"])
        self.assertEqual(statuses[-1], "416")


def make_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)


class Unpack(Base):
    """The flat unpackers against Python's zipfile and tarfile."""

    def setUp(self):
        super().setUp()
        self.drv = Driver(self.env)
        self.addCleanup(self.drv.close)
        self.box = os.path.join(self.root, "box")  # holds dest; nothing may appear beside it
        self.dest = os.path.join(self.box, "dest")
        os.makedirs(self.dest)

    def listing(self):
        return sorted(os.listdir(self.dest))

    def test_keep_rule(self):
        libraries = ["libggml.dylib", "libbar.so", "libfoo.so.1", "libggml-base.so.0.0.1",
                     "libstdc++.so.6.0.30"]
        names = libraries + [
            "llama-server", "llama-cli", "ffprobe", "license", "readme.md", "changelog", "notice",
            "ffmpeg.exe", "libstdc++.so.6.0.30-gdb.py", "libx.so.1a", "libx.so.", "libx.so.1..2",
            "notes.so.txt", "greet.h"]
        without = self.drv(op="keep", names=names)
        self.assertEqual(sorted(n for n in names if without[n]),
                         sorted(libraries + ["ffprobe", "llama-cli", "llama-server"]))
        # A wanted program keeps the libraries it ships, and nothing else.
        wanted = self.drv(op="keep", names=names, wanted="Llama-Server")
        self.assertEqual(sorted(n for n in names if wanted[n]), sorted(libraries + ["llama-server"]))

    def test_zip_flat(self):
        archive = os.path.join(self.root, "a.zip")
        make_zip(archive, [("build/bin/", b""), ("build/bin/Llama-Server", b"srv"),
                           ("build/bin/libggml.dylib", b"lib"), ("build/bin/llama-cli", b"cli"),
                           ("build/LICENSE", b"text"), ("../evil", b"x"), ("/etc/evil", b"x"),
                           ("build/../../evil2", b"x"), ("docs/README.md", b"r")])
        cases = [({"wanted": "llama-server"}, ["Llama-Server", "libggml.dylib"]),
                 ({}, ["Llama-Server", "libggml.dylib", "llama-cli"])]
        for extra, files in cases:
            with self.subTest(**extra):
                shutil.rmtree(self.dest)
                os.makedirs(self.dest)
                got = self.drv(op="unzip", archive=archive, dest=self.dest, **extra)
                self.assertEqual(got, {"ok": True, "count": len(files)})
                self.assertEqual(self.listing(), sorted(files))
                self.assertEqual(os.listdir(self.box), ["dest"])
                self.assertFalse(os.path.exists(os.path.join(self.root, "evil")))
                mode = os.stat(os.path.join(self.dest, "Llama-Server")).st_mode & 0o777
                self.assertEqual(mode, 0o755)

    def test_zip_does_not_write_through_a_planted_link(self):
        outside = os.path.join(self.root, "outside")
        with open(outside, "w") as f:
            f.write("keep")
        os.symlink(outside, os.path.join(self.dest, "tool"))
        archive = os.path.join(self.root, "a.zip")
        make_zip(archive, [("bin/tool", b"new")])
        self.assertEqual(self.drv(op="unzip", archive=archive, dest=self.dest)["count"], 1)
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.islink(os.path.join(self.dest, "tool")))

    def test_zip_errors(self):
        bad = os.path.join(self.root, "bad.zip")
        with open(bad, "wb") as f:
            f.write(b"PK\x03\x04 not really")
        got = self.drv(op="unzip", archive=bad, dest=self.dest)
        self.assertTrue(got["error"].startswith("архив не читается ("), got)
        got = self.drv(op="unzip", archive=os.path.join(self.root, "none.zip"), dest=self.dest)
        self.assertEqual(got["error"], "No such file or directory (os error 2)")
        docs = os.path.join(self.root, "docs.zip")
        make_zip(docs, [("a/README", b"r"), ("a/LICENSE", b"l")])
        self.assertEqual(self.drv(op="unzip", archive=docs, dest=self.dest),
                         {"ok": True, "count": 0})

    def test_tar_flat_and_links(self):
        archive = os.path.join(self.root, "a.tar.gz")
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)

        def add(t, name, data=None, link=None, kind=tarfile.REGTYPE):
            info = tarfile.TarInfo(name)
            info.type = kind
            if link is not None:
                info.linkname = link
            if data is not None:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)

        with tarfile.open(archive, "w:gz") as t:
            add(t, "pkg", kind=tarfile.DIRTYPE)
            add(t, "pkg/bin/tool", b"tool")
            add(t, "pkg/lib/libbar.1.dylib", b"bar")
            add(t, "pkg/lib/libbar.dylib", link="libbar.1.dylib", kind=tarfile.SYMTYPE)
            # A link out of the archive's folder, and members written through it.
            add(t, "pkg/out", link=outside, kind=tarfile.SYMTYPE)
            add(t, "pkg/up", link="../../outside", kind=tarfile.SYMTYPE)
            add(t, "pkg/evil.so", link="/etc/passwd", kind=tarfile.SYMTYPE)
            add(t, "../escape", b"x")
            add(t, "/abs/escape2", b"x")
            add(t, "pkg/hard", link="pkg/bin/tool", kind=tarfile.LNKTYPE)
            # Another name of the tool that flattens onto the tool itself.
            add(t, "pkg/tool", link="pkg/bin/tool", kind=tarfile.LNKTYPE)
            add(t, "pkg/README", b"docs")
        got = self.drv(op="untar", archive=archive, dest=self.dest)
        self.assertEqual(got, {"ok": True, "count": 4}, self.listing())
        self.assertEqual(self.listing(), ["hard", "libbar.1.dylib", "libbar.dylib", "tool"])
        self.assertEqual(os.readlink(os.path.join(self.dest, "libbar.dylib")), "libbar.1.dylib")
        for name in ("hard", "tool"):
            with open(os.path.join(self.dest, name), "rb") as f:
                self.assertEqual(f.read(), b"tool", name)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(os.listdir(self.box), ["dest"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "escape")))

    def test_bombs_stop_at_the_cap(self):
        """Archives that unpack to far more than a hundred times their size: the unpacking stops
        at the cap with its refusal, zip and tar.gz alike."""
        bomb = 256 << 20
        zipped = os.path.join(self.root, "bomb.zip")
        with zipfile.ZipFile(zipped, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("bin/tool", "w", force_zip64=True) as member:
                for _ in range(bomb >> 20):
                    member.write(bytes(1 << 20))
        tarred = os.path.join(self.root, "bomb.tar.gz")
        with tarfile.open(tarred, "w:gz") as t:
            info = tarfile.TarInfo("pkg/bin/tool")
            info.size = bomb

            class Zeros(io.RawIOBase):
                def readable(self):
                    return True

                def readinto(self, b):
                    b[:] = bytes(len(b))
                    return len(b)
            t.addfile(info, io.BufferedReader(Zeros()))
        for op, archive in (("unzip", zipped), ("untar", tarred)):
            with self.subTest(op):
                self.assertLess(os.path.getsize(archive), 1 << 20)  # the cap is its floor
                got = self.drv(op=op, archive=archive, dest=self.dest)
                self.assertEqual(got, {"ok": False, "error": "архив разворачивается больше чем в "
                                       "%d байт — распаковка остановлена" % (64 << 20)})
                written = sum(os.path.getsize(os.path.join(self.dest, n)) for n in self.listing())
                self.assertLessEqual(written, 64 << 20)

    def test_a_pipe_is_no_archive(self):
        fifo = os.path.join(self.root, "a.zip")
        os.mkfifo(fifo)
        for op in ("unzip", "untar"):
            with self.subTest(op):
                got = self.drv(op=op, archive=fifo, dest=self.dest)
                self.assertEqual(got, {"ok": False, "error": "это не обычный файл: канал, "
                                       "устройство или сокет не читаются"})

    def test_corrupt_gzip(self):
        archive = os.path.join(self.root, "bad.tar.gz")
        with open(archive, "wb") as f:
            f.write(b"\x1f\x8b\x08\x00garbage" * 10)
        got = self.drv(op="untar", archive=archive, dest=self.dest)
        self.assertTrue(got["error"].startswith("архив не читается (tar: "), got)
        self.assertEqual(os.listdir(self.box), ["dest"])


if __name__ == "__main__":
    harness.main()
