#!/usr/bin/env python3
"""Receiving versions in the real program under --headless, against the local peer's review
service: A sends, B's engine downloads into the entry folder with the same sha256sum; B's part
files against the storage's faults (a range ignored, a 416, a wrong offset, a refusal, a stall, a
corrupt body) and against Debian's nginx as the storage; listings whose addresses the program must
not follow.

usage: review_download_test.py VORN_EXECUTABLE"""
import os
import signal
import uuid

import harness
from review_engine_test import KEY_A, KEY_B, WAIT, Instance
from review_upload_test import SCALE, STORE_HOST, NginxBase, UploadBase, make_bytes, sha_of

SIZE = 3_000_000


def dl_job(vid, thread, n, **over):
    job = {"kind": "version", "id": vid, "thread_id": thread, "n": n, "files": [],
           "expires_at": None, "layout": None, "created_at": 1700000000, "fails": 0,
           "last_err": "", "no_space": False}
    job.update(over)
    return job


def put_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class DownloadBase(UploadBase):
    def send(self, a, paths):
        """An images version of these files sent by A: its version event and B's listing."""
        job = a.ok("fb_send_version", {"req": {
            "kind": "images", "session": "s-" + uuid.uuid4().hex, "link_id": self.link,
            "title": "Ролик", "files": [{"path": p, "role": "image"} for p in paths]}})
        self.ended(a, job)
        [done] = self.events_of(a, job, "up-done")
        [version] = [e for e in a.events.of("fb-event")
                     if e["type"] == "version" and e["version_id"] == done["id"]]
        status, listing = self.svc.call(KEY_B, "GET", f"/v1/fb/versions/{done['id']}/files")
        self.assertEqual(status, 200, listing)
        return version, listing["files"]

    def receiver(self, name, jobs=None, **net):
        b = Instance(self, name, KEY_B, time_scale=SCALE, **net)
        if jobs is not None:
            b.write("journal.json", {"v": 1, "ups": [], "dls": jobs, "msgs": []})
        return b

    def events_for(self, b, vid, kinds):
        return [d for d in b.events.of("fb-event") if d["type"] in kinds and d.get("id") == vid]

    def wait_dl(self, b, vid, kinds=("dl-done",)):
        b.events.wait_for("fb-event", lambda ds: any(
            d["type"] in kinds and d.get("id") == vid for d in ds), f"{kinds} of {vid}", WAIT)
        return self.events_for(b, vid, kinds)

    def entry_dir(self, b, version):
        return os.path.join(b.engine, "files", str(version["thread_id"]), f"v{version['n']}")


class RoundTripTest(DownloadBase):
    def test_a_version_reaches_b_whole(self):
        a = self.instance()
        paths = [os.path.join(self.store, "x", "a.png"), os.path.join(self.store, "y", "a.png"),
                 os.path.join(self.store, "b.png")]
        for seed, p in enumerate(paths):
            os.makedirs(os.path.dirname(p), exist_ok=True)
            make_bytes(p, 200_000 * (seed + 1), seed=seed + 5)
        version, listing = self.send(a, paths)
        vid = version["version_id"]
        b = self.receiver("b")
        b.start()
        b.ok("fb_inbox")
        [done] = self.wait_dl(b, vid)
        self.assertEqual(done, {"type": "dl-done", "kind": "version", "id": vid,
                                "thread_id": version["thread_id"], "n": version["n"]})
        folder = self.entry_dir(b, version)
        ids = [f["file_id"] for f in listing]
        names = [f"{ids[0]}-a.png", f"{ids[1]}-a.png", "b.png"]
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))
        for name, p in zip(names, paths):
            self.assertEqual(harness.sha256sum(os.path.join(folder, name)), sha_of(p))
        entry = b.file("registry.json")["items"][f"v:{vid}"]
        self.assertEqual((entry["local"], entry["dir"], entry["server_expired"]),
                         ("ok", folder, False))
        self.assertEqual([f["path"] for f in entry["files"]],
                         [os.path.join(folder, n) for n in names])
        self.assertGreater(entry["downloaded_at"], 0)
        self.assertEqual(b.file("journal.json")["dls"], [])
        self.assertEqual(len(self.peer.requests(f"/v1/fb/versions/{vid}/downloaded")), 1)
        pct = [e["pct"] for e in self.events_for(b, vid, ("progress",))]
        self.assertEqual(pct, sorted(pct))
        self.assertEqual(pct[-1], 100)
        status, inbox = self.svc.call(KEY_A, "GET", "/v1/fb/inbox")
        [t] = [t for t in inbox["threads"] if t["thread_id"] == version["thread_id"]]
        self.assertEqual(t["versions"][0]["status"], "downloaded")


class FaultTest(DownloadBase):
    def setUp(self):
        super().setUp()
        self.a = self.instance()
        src = os.path.join(self.store, "big.png")
        make_bytes(src, SIZE, seed=11)
        self.data = read_bytes(src)
        self.version, [self.file] = self.send(self.a, [src])
        self.vid = self.version["version_id"]
        self.fid = self.file["file_id"]

    def job(self, **over):
        return dl_job(self.vid, self.version["thread_id"], self.version["n"], **over)

    def gets(self):
        return [dict((k.lower(), v) for k, v in r["headers"]).get("range")
                for r in self.peer.requests(f"/fb-store/{self.fid}") if r["method"] == "GET"]

    def test_storage_faults(self):
        half = SIZE // 2
        cases = [
            # name, fault, params, part bytes, Range headers asked, a network-log line
            ("range ignored", "ignore_range", {}, half, [f"bytes={half}-"],
             f"фидбэк: файл {{fid}}: сервер не продолжает (200) — с нуля, хвост {half} байт убран"),
            ("wrong offset", "wrong_offset", {"offset": 1000}, half, [f"bytes={half}-", None],
             None),
            ("refused once", "status", {"status": 404}, 0, [None, None], None),
            # Judged on disk: the 416 set up stays unused. Last, since it is still armed then.
            ("complete part", "status_416", {}, SIZE, [], None),
        ]
        for name, fault, params, have, ranges, line in cases:
            with self.subTest(name):
                before = len(self.gets())
                b = self.receiver("b-" + fault, [self.job()])
                folder = self.entry_dir(b, self.version)
                if have:
                    put_bytes(os.path.join(folder, "big.png.part"), self.data[:have])
                self.peer.fault(f"/fb-store/{self.fid}", fault, **params)
                b.start()
                self.wait_dl(b, self.vid)
                self.assertEqual(read_bytes(os.path.join(folder, "big.png")), self.data)
                self.assertFalse(os.path.exists(os.path.join(folder, "big.png.part")))
                self.assertEqual(self.gets()[before:], ranges)
                fails = self.events_for(b, self.vid, ("dl-fail",))
                if fault == "status":
                    self.assertEqual([f["err"]["code"] for f in fails], ["net:other"])
                else:
                    self.assertEqual(fails, [])
                if line:
                    self.assertIn(line.format(fid=self.fid), b.ok("net_report"))
                b.stop()

    def test_a_stall_resumes_on_the_next_pass(self):
        b = self.receiver("b", [self.job()])
        self.peer.fault(f"/fb-store/{self.fid}", "stall_body", after=300_000, seconds=3600)
        b.start()
        [fail] = self.wait_dl(b, self.vid, ("dl-fail",))
        self.assertEqual(fail["err"]["code"], "net:timeout")
        self.wait_dl(b, self.vid)
        self.assertEqual(self.gets(), [None, "bytes=300000-"])
        folder = self.entry_dir(b, self.version)
        self.assertEqual(harness.sha256sum(os.path.join(folder, "big.png")), sha_of(
            os.path.join(self.store, "big.png")))
        self.assertIn(f"фидбэк: файл {self.fid}: 60 с без единого байта — обрыв, докачается с "
                      f"300000", b.ok("net_report"))

    def test_kill_mid_file_then_resume(self):
        b = self.receiver("b", [self.job()])
        self.peer.fault(f"/fb-store/{self.fid}", "stall_body", after=1_000_000, seconds=3600)
        b.start()
        part = os.path.join(self.entry_dir(b, self.version), "big.png.part")
        harness.wait_for("a third of the file on disk", lambda: os.path.exists(part) and
                         os.path.getsize(part) >= 1_000_000, timeout=WAIT)
        b.app.proc.send_signal(signal.SIGKILL)
        b.stop()
        self.peer.ctl("POST", "/release_stalls")
        b.start()
        self.wait_dl(b, self.vid)
        self.assertEqual(self.gets(), [None, "bytes=1000000-"])
        self.assertEqual(read_bytes(os.path.join(self.entry_dir(b, self.version), "big.png")),
                         self.data)
        self.assertEqual([e["detail"] for e in b.notes("fb.dl.resume")],
                         [f"file={self.fid} from=1000000"])

    def test_a_corrupt_file_is_held_after_five_tries(self):
        b = self.receiver("b", [self.job()])
        self.peer.fault(f"/fb-store/{self.fid}", "wrong_digest", count=5)
        b.start()
        held = harness.wait_for("the held job", lambda: [
            j for j in (b.file("journal.json") or {"dls": []})["dls"] if j["fails"] >= 5],
            timeout=WAIT)
        self.assertEqual((held[0]["fails"], held[0]["last_err"]), (5, "sha256"))
        self.assertEqual(len(self.gets()), 5)
        self.assertEqual([e["detail"].split()[1] for e in b.notes("fb.dl.mismatch")],
                         [f"try={n}" for n in range(1, 6)])
        folder = self.entry_dir(b, self.version)
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(self.events_for(b, self.vid, ("dl-fail", "dl-done")), [])

    def test_expired_and_not_found(self):
        # Expired on the server: the entry is marked gone and the job leaves.
        self.peer.ctl("POST", "/fb/clock", {"offset": 10_000_000, "hold": True})
        b = self.receiver("b-expired", [self.job()])
        b.start()
        [gone] = self.wait_dl(b, self.vid, ("dl-gone",))
        self.assertEqual(gone["thread_id"], self.version["thread_id"])
        harness.wait_for("the job dropped", lambda: b.file("journal.json")["dls"] == [],
                         timeout=WAIT)
        self.assertTrue(b.file("registry.json")["items"][f"v:{self.vid}"]["server_expired"])
        b.stop()
        self.peer.ctl("POST", "/fb/clock", {"offset": 0, "hold": False})
        # An id the service does not know: dropped without an event.
        b = self.receiver("b-unknown", [dl_job(987654, self.version["thread_id"], 1)])
        b.start()
        harness.wait_for("the job dropped", lambda: b.file("journal.json")["dls"] == [],
                         timeout=WAIT)
        self.assertEqual(self.events_for(b, 987654, ("dl-fail", "dl-gone", "dl-done")), [])
        self.assertFalse(self.gets())

    def test_scripted_listings(self):
        """Listings the service might send: a file larger than the volume holds, an empty one."""
        empty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"
        huge = 10 ** 15
        cases = [
            # name, size, sha256, the end awaited, passes the listing is given for
            ("empty file", 0, empty, "dl-done", 1),
            # Given for every pass the test can see: the job stays as the check left it.
            ("no room", huge, self.file["sha256"], "dl-fail", 1000),
        ]
        for name, size, sha, end, times in cases:
            with self.subTest(name):
                before = len(self.gets())
                self.peer.answer(f"/v1/fb/versions/{self.vid}/files", method="GET", times=times,
                                 json={"layout": None, "files": [
                                     self.file | {"size": size, "sha256": sha}]})
                b = self.receiver("b-" + str(size), [self.job()])
                b.start()
                got = self.wait_dl(b, self.vid, (end,))[0]
                folder = self.entry_dir(b, self.version)
                if size:
                    err = got["err"]
                    self.assertEqual((err["code"], err["http"]), ("disk:low", 0))
                    self.assertEqual(err["data"]["need_bytes"], huge + (1 << 30))
                    self.assertLess(err["data"]["free_bytes"], huge)
                    [job] = b.file("journal.json")["dls"]
                    self.assertEqual((job["no_space"], job["fails"]), (True, 0))
                    note = b.notes("fb.disk.low")[0]
                    self.assertEqual(note["detail"].split()[0], f"need_mb={huge >> 20}")
                else:
                    self.assertEqual(os.path.getsize(os.path.join(folder, "big.png")), 0)
                self.assertEqual(len(self.gets()), before)
                b.stop()

    def test_addresses_the_program_does_not_follow(self):
        for base in ("http://" + STORE_HOST, "https://10.0.0.1"):
            with self.subTest(base):
                self.peer.ctl("POST", "/fb/config", {"storage_base": base})
                b = self.receiver("b-" + base.split("/")[2], [self.job()])
                b.start()
                [fail] = self.wait_dl(b, self.vid, ("dl-fail",))
                self.assertEqual(fail["err"]["code"], "dl:bad_url")
                self.assertEqual(os.listdir(os.path.join(b.engine, "files")) if os.path.exists(
                    os.path.join(b.engine, "files")) else [], [])
                b.stop()


class NginxTest(NginxBase, DownloadBase):
    def test_resume_from_nginx(self):
        """Debian's nginx as the storage: a part of half the file is resumed with a real 206."""
        access = os.path.join(self.root, "access.log")
        _, resolve = self.start_storage(f"access_log {access};")
        a = self.instance(resolve=resolve)
        src = os.path.join(self.store, "big.png")
        make_bytes(src, SIZE, seed=13)
        data = read_bytes(src)
        version, [f] = self.send(a, [src])
        b = self.receiver("b", [dl_job(version["version_id"], version["thread_id"],
                                       version["n"])], resolve=resolve)
        folder = self.entry_dir(b, version)
        put_bytes(os.path.join(folder, "big.png.part"), data[:1_000_001])
        b.start()
        self.wait_dl(b, version["version_id"])
        self.assertEqual(harness.sha256sum(os.path.join(folder, "big.png")), sha_of(src))
        def statuses():
            with open(access) as log:
                return [line.split('"')[2].split()[0] for line in log
                        if f"GET /{f['file_id']}" in line]
        self.assertEqual(harness.wait_for("nginx's log line", statuses), ["206"])


if __name__ == "__main__":
    harness.main()
