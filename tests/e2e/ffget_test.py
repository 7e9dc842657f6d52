#!/usr/bin/env python3
"""ffmpeg_offer and ffmpeg_fetch in the real program against the local peer, with archives made
by Python's zipfile around Debian's real ffmpeg and ffprobe: the installed ffmpeg runs, a cut
download resumes with Range, and every failure ends in its code with the old install still
working and nothing written outside the staging folder.

usage: ffget_test.py VORN_EXECUTABLE"""
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import threading
import unittest
import zipfile

import harness
from harness import Base, Headless

ASK = "/v1/ffmpeg/linux/x86_64"
FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def zip_of(members):
    """members: (name, bytes); the programs keep their executable bits."""
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vorn-ffget-%d.zip" % os.getpid())
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    data = read(path)
    os.unlink(path)
    return data


def bomb():
    """A build whose ffmpeg unpacks to 256 MiB of zeros from well under 1 MiB."""
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vorn-ffbomb-%d.zip" % os.getpid())
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ffmpeg-8/bin/ffprobe", read(FFPROBE))
        with z.open("ffmpeg-8/bin/ffmpeg", "w", force_zip64=True) as member:
            for _ in range(256):
                member.write(bytes(1 << 20))
    data = read(path)
    os.unlink(path)
    return data


def build(ffmpeg=None, ffprobe=True, extra=()):
    members = [("ffmpeg-8/bin/ffmpeg", read(FFMPEG) if ffmpeg is None else ffmpeg)]
    if ffprobe:
        members.append(("ffmpeg-8/bin/ffprobe", read(FFPROBE)))
    members += [("ffmpeg-8/LICENSE", b"text"), ("ffmpeg-8/doc/README.txt", b"docs")]
    members += list(extra)
    return zip_of(members)


@unittest.skipUnless(os.path.exists(FFMPEG) and os.path.exists(FFPROBE), "no ffmpeg")
class FfmpegDownload(Base):
    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.install = os.path.join(self.data, "ffmpeg")
        self.staging = self.install + ".next"
        self.catalogue = os.path.join(self.root, "catalogue.json")
        self.good = build()
        self.serve("/assets/ffmpeg/good.zip", self.good)
        self.set_catalogue("8.0-test", "/assets/ffmpeg/good.zip", self.good)
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        super().tearDown()

    def serve(self, path, data):
        self.peer.file(path, data, host="maker.test")

    def triple(self, version, path, data, **over):
        t = {"version": version, "url": self.peer.url("maker.test", path),
             "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        t.update(over)
        return t

    def set_catalogue(self, version, path, data, **over):
        with open(self.catalogue, "w") as f:
            json.dump({"ffmpeg": self.triple(version, path, data, **over)}, f)

    def start(self, **extra):
        if self.app:
            self.app.stop()
        self.app = Headless(self.peer.env(self.env, catalogue=self.catalogue, **extra))

    def call(self, name):
        return self.app.call(name, {}, timeout=300)

    def net_log(self):
        status, text = self.call("net_report")
        self.assertEqual(status, 200)
        return text

    def assert_runs(self):
        r = subprocess.run([os.path.join(self.install, "ffmpeg"), "-version"],
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"ffmpeg version"))

    def fetch_ok(self):
        status, value = self.call("ffmpeg_fetch")
        self.assertEqual((status, value), (200, os.path.join(self.install, "ffmpeg")))

    def mapped(self):
        with open(f"/proc/{self.app.proc.pid}/maps") as f:
            return {os.path.basename(line.split()[-1]).split(".so")[0] for line in f
                    if ".so" in line}

    def progress_events(self, until):
        """Collects models:progress payloads from the bridge's event stream until `until` holds
        for one; the stream is open when this returns."""
        got, opened = [], threading.Event()

        def read():
            c = http.client.HTTPConnection("127.0.0.1", self.app.port, timeout=300)
            try:
                c.request("GET", "/ipc/events", headers={"x-vorn-ipc-token": self.app.token})
                r = c.getresponse()
                buf = b""
                while True:
                    chunk = r.read1(4096)
                    if not chunk:
                        return
                    opened.set()
                    buf += chunk
                    while b"\n\n" in buf:
                        block, buf = buf.split(b"\n\n", 1)
                        lines = block.decode().split("\n")
                        if "event: models:progress" in lines:
                            at = lines.index("event: models:progress") + 1
                            data = json.loads(lines[at][len("data: "):])
                            got.append(data)
                            if until(data):
                                return
            finally:
                c.close()

        t = threading.Thread(target=read, daemon=True)
        t.start()
        self.assertTrue(opened.wait(60))
        return got, t

    def test_install_offer_and_update_from_the_server(self):
        self.start()
        self.assertEqual(self.app.call("job_pending"), (200, []))
        self.assertFalse({"libvorn-unpack", "libarchive", "libzip"} & self.mapped())
        events, reader = self.progress_events(lambda e: e["ratio"] == 1.0)
        status, offer = self.call("ffmpeg_offer")
        self.assertEqual(status, 200)
        self.assertEqual(list(offer.keys()),
                         ["have", "can_download", "version", "bytes", "have_version", "update"])
        self.assertEqual((offer["can_download"], offer["version"], offer["bytes"],
                          offer["have_version"], offer["update"]),
                         (True, "8.0-test", len(self.good), None, False))
        self.fetch_ok()
        reader.join(120)
        self.assertEqual([e["ratio"] for e in events[:1] + events[-1:]], [0.0, 1.0])
        self.assertEqual([e["ratio"] for e in events], sorted(e["ratio"] for e in events))
        for e in events:
            self.assertEqual(list(e.keys()), ["model", "asset", "ratio", "done", "total", "error"])
            self.assertEqual((e["model"], e["asset"], e["done"], e["total"], e["error"]),
                             ("ffmpeg", "FFmpeg", 0, 1, None))
        self.assertTrue({"libvorn-unpack", "libarchive"} <= self.mapped())
        self.assert_runs()
        self.assertEqual(read(os.path.join(self.install, "version.txt")), b"8.0-test")
        self.assertTrue(read(os.path.join(self.install, "LICENSE.txt")).startswith(b"FFmpeg\n======\n"))
        self.assertEqual(sorted(os.listdir(self.install)),
                         ["LICENSE.txt", "ffmpeg", "ffprobe", "version.txt"])
        self.assertFalse(os.path.exists(self.staging))
        log = self.net_log()
        self.assertIn("ffmpeg: сервер ответил 404", log)
        self.assertIn("ffmpeg: ручка не ответила — берётся встроенная тройка", log)
        _, offer = self.call("ffmpeg_offer")
        self.assertEqual((offer["have"], offer["have_version"], offer["update"]),
                         (True, "8.0-test", False))
        # The server names a newer build ("bytes" for "size", an extra key, upper-case digest).
        newer = build(extra=[("ffmpeg-8/lib/libextra.so", b"\x7fELF")])
        self.serve("/assets/ffmpeg/newer.zip", newer)
        t = self.triple("8.1-test", "/assets/ffmpeg/newer.zip", newer)
        t["bytes"] = t.pop("size")
        t["sha256"] = t["sha256"].upper()
        t["channel"] = "stable"
        self.peer.answer(ASK, method="GET", json=t)
        _, offer = self.call("ffmpeg_offer")
        self.assertEqual((offer["version"], offer["have_version"], offer["update"]),
                         ("8.1-test", "8.0-test", True))
        self.fetch_ok()
        self.assert_runs()
        self.assertEqual(read(os.path.join(self.install, "version.txt")), b"8.1-test")
        self.assertIn("libextra.so", os.listdir(self.install))
        self.assertFalse(os.path.exists(self.install + ".old"))
        [ask] = self.peer.requests(ASK)[-1:]
        self.assertIn(["User-Agent", "Vorn-Rozirari"], ask["headers"])

    def test_cut_download_resumes_with_range(self):
        self.start()
        self.peer.fault("/assets/ffmpeg/good.zip", "cut", after=len(self.good) // 3)
        status, value = self.call("ffmpeg_fetch")
        self.assertEqual(status, 400)
        self.assertTrue(value.startswith("net:"), value)
        self.assertEqual(os.path.getsize(os.path.join(self.staging, "_archive.part")),
                         len(self.good) // 3)
        self.assertEqual(read(os.path.join(self.staging, "_version")), b"8.0-test")
        self.fetch_ok()
        ranges = [dict(r["headers"]).get("Range")
                  for r in self.peer.requests("/assets/ffmpeg/good.zip")]
        self.assertEqual(ranges, [None, "bytes=%d-" % (len(self.good) // 3)])
        self.assert_runs()
        # Another version on the server: the old staging folder is dropped, the fetch starts
        # from zero.
        self.peer.fault("/assets/ffmpeg/good.zip", "cut", after=1000)
        self.call("ffmpeg_fetch")
        self.set_catalogue("8.0-other", "/assets/ffmpeg/good.zip", self.good)
        self.start()
        self.fetch_ok()
        self.assertEqual(dict(self.peer.requests("/assets/ffmpeg/good.zip")[-1]["headers"]).get("Range"),
                         None)

    def test_stall_keeps_the_staging_folder(self):
        self.start(time_scale=20)
        self.peer.fault("/assets/ffmpeg/good.zip", "stall_body", after=5000, seconds=3600)
        status, value = self.call("ffmpeg_fetch")
        self.assertEqual((status, value), (400, "net:timeout"))
        self.assertEqual(os.path.getsize(os.path.join(self.staging, "_archive.part")), 5000)
        self.start()
        self.fetch_ok()

    def test_failures_keep_the_old_install(self):
        self.start()
        self.fetch_ok()
        outside = os.path.dirname(self.data)
        before_outside = sorted(os.listdir(outside))
        script = b"#!/bin/sh\necho 'error while loading shared libraries: libavx.so.61' >&2\nexit 1\n"
        cases = [
            # name, archive, catalogue overrides, code
            ("wrong digest", self.good, {"sha256": "0" * 64}, "ffmpeg:sum"),
            ("no ffprobe", build(ffprobe=False), {}, "ffmpeg:empty"),
            ("does not run", build(ffmpeg=script), {}, "ffmpeg:norun"),
            ("climbing names", zip_of([("../evil", b"x"), ("/etc/evil", b"x"),
                                       ("a/../../evil2", b"x")]), {}, "ffmpeg:empty"),
            ("not a zip", b"PK\x03\x04 broken" * 100, {}, None),
            ("plain http", self.good, {"url": "http://maker.test:%d/x.zip" % self.peer.port("plain")},
             "ffmpeg:sum"),
            ("short digest", self.good, {"sha256": "abc123"}, "ffmpeg:sum"),
            # A host that sends on and on stops at the build's size; a bomb with the right digest
            # stops at the unpacking's cap.
            ("endless body", self.good, {}, "dl:size", {"fault": "endless", "limit": 256 << 20}),
            ("bomb", bomb(), {}, "архив разворачивается больше чем в %d байт — распаковка "
                                 "остановлена" % (64 << 20)),
        ]
        for name, archive, over, code, *fault in cases:
            with self.subTest(name):
                path = "/assets/ffmpeg/%s.zip" % name.replace(" ", "-")
                self.serve(path, archive)
                self.set_catalogue("9-" + name.replace(" ", "-"), path, archive, **over)
                if fault:
                    self.peer.fault(path, **fault[0])
                self.start()
                status, value = self.call("ffmpeg_fetch")
                self.assertEqual(status, 400)
                if code:
                    self.assertEqual(value, code)
                else:
                    self.assertTrue(value.startswith("архив не читается ("), value)
                if fault:
                    [entry] = self.peer.requests(path)
                    self.assertLess(entry["sent"], len(archive) + (32 << 20))
                self.assertFalse(os.path.exists(self.staging))
                self.assertEqual(read(os.path.join(self.install, "version.txt")), b"8.0-test")
                self.assert_runs()
                self.assertEqual(sorted(os.listdir(outside)), before_outside)
                self.assertFalse(os.path.exists("/etc/evil"))
                self.assertFalse(os.path.exists(os.path.join(self.data, "evil")))
                if name == "does not run":
                    log = self.net_log()
                    self.assertIn("ffmpeg: скачанный файл не запускается, убран", log)
                    self.assertIn("libavx.so.61", log)
                if name == "wrong digest":
                    self.assertIn("ffmpeg: сумма не сошлась, скачанное удалено", self.net_log())
                if name == "plain http":
                    _, offer = self.call("ffmpeg_offer")
                    self.assertFalse(offer["can_download"])

    def test_a_build_without_a_digest_offers_no_download(self):
        self.set_catalogue("8.0-test", "/assets/ffmpeg/good.zip", self.good, sha256="")
        self.start()
        _, offer = self.call("ffmpeg_offer")
        self.assertEqual((offer["can_download"], offer["version"]), (False, "8.0-test"))
        self.assertEqual(self.call("ffmpeg_fetch"), (400, "ffmpeg:sum"))
        self.assertEqual(self.peer.requests("/assets/ffmpeg/good.zip"), [])
        self.assertFalse(os.path.exists(self.install))

    def test_a_link_at_the_staging_folder_is_never_followed(self):
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        harness.write(os.path.join(outside, "_version"), "8.0-test")
        os.makedirs(self.data, exist_ok=True)
        os.symlink(outside, self.staging)
        self.start()
        status, value = self.call("ffmpeg_fetch")
        self.assertEqual((status, value), (400, f"ffmpeg:io:{self.staging}: на месте папки стоит "
                                                "ссылка — по ней программа не пишет"))
        self.assertEqual(os.listdir(outside), ["_version"])
        self.assertTrue(os.path.islink(self.staging))
        self.assertEqual(self.peer.requests("/assets/ffmpeg/good.zip"), [])
        self.assertFalse(os.path.exists(self.install))

    def test_full_disk(self):
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        small = os.path.join(self.root, "small")
        os.makedirs(small)
        wrap = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"',
                small]
        probe = subprocess.run(wrap + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here")
        env = self.peer.env(self.env, catalogue=self.catalogue)
        env["XDG_DATA_HOME"] = small
        r = subprocess.run(wrap + [harness.EXE, "--invoke", "ffmpeg_fetch", "{}"], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(json.loads(r.stdout.strip().splitlines()[-1]), {"err": "ffmpeg:disk"})


if __name__ == "__main__":
    harness.main()
