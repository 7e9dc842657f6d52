#!/usr/bin/env python3
"""Sending versions in the real program under --headless, against the local peer's review
service: two instances on two accounts, a video and an images version from A to B (and once to
Debian's nginx as the storage), a kill -9 during a large PUT, the storage's and the service's
refusals, grants the program must not follow, and the checks of fb_send_version.

usage: review_upload_test.py VORN_EXECUTABLE"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import uuid

import harness
from harness import Base
from review_engine_test import KEY_A, KEY_B, WAIT, Instance, PeerBase, Service, headers_of

STORE_HOST = "store.test"
# The engine's waits pass this many times faster; the 45 s stall limit (15 s then) stays well
# above what a busy machine takes to answer a PUT.
SCALE = 3
OFF_PREFS = {"files_dir": None, "moving": None, "off_at": 1700000000, "notice_at": None}


def sha_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def make_mp4(path, seconds=1):
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size=160x120:rate=10:duration={seconds}",
           "-pix_fmt", "yuv420p", path)


def make_png(path, colour):
    ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:size=32x24", "-frames:v", "1", path)


def make_bytes(path, size, seed=1):
    piece = hashlib.sha256(str(seed).encode()).digest() * (1 << 15)  # 1 MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(piece[:min(left, len(piece))])
            left -= len(piece)


def source(path, role, mime, **over):
    src = {"path": path, "name": os.path.basename(path), "mime": mime,
           "size": os.path.getsize(path), "sha256": sha_of(path), "role": role, "item_id": None,
           "group_id": None,
           "up": {"file_id": 0, "url": "", "headers": [], "expires_at": 0, "done": False,
                  "renew": False}}
    src.update(over)
    return src


def up_job(files, **over):
    job_id = str(uuid.uuid4())
    job = {"id": job_id, "idem": job_id, "kind": "version", "session": "s-" + job_id[:8],
           "link_id": 0, "title": "Ролик", "thread_kind": "video", "version_id": None,
           "share_effect_settings": False, "addition": None, "source": None, "preset": None,
           "layout": None, "thread_id": None, "declared_id": None, "n": None, "files": files,
           "committed": False, "created_at": 1700000000, "fails": 0, "last_err": "",
           "stuck": False, "new_thread": False, "reupload": None, "prep": None}
    job.update(over)
    return job


class UploadBase(PeerBase):
    def setUp(self):
        super().setUp()
        self.link = self.make_link(KEY_A, KEY_B)

    def make_link(self, sender, receiver):
        code = self.svc.account(receiver, name="Получатель")["code"]
        self.svc.account(sender, name="Отправитель")
        status, link = self.svc.call(sender, "POST", "/v1/fb/links/request", {"code": code})
        self.assertEqual(status, 200, link)
        status, decided = self.svc.call(receiver, "POST",
                                        f"/v1/fb/links/{link['link_id']}/decide",
                                        {"allow": True, "until": None})
        self.assertEqual(decided["status"], "allowed")
        return link["link_id"]

    def instance(self, name="a", key=KEY_A, off=False, **net):
        a = Instance(self, name, key, time_scale=SCALE, **net)
        if off:
            # Switched off, the engine leaves queued jobs alone.
            a.write("prefs.json", OFF_PREFS)
        a.start()
        self.store = os.path.join(a.root, "store")
        os.makedirs(self.store, exist_ok=True)
        a.ok("init_storage_root", {"path": self.store})
        return a

    def declared(self, paths, roles=None, mimes=None, key=KEY_A):
        """A version declared through the service as the program would have, and its job with
        the grants in place; the job, the thread and the version's answer."""
        status, t = self.svc.call(key, "POST", "/v1/fb/threads",
                                  {"link_id": self.link, "title": "Ролик", "kind": "images"})
        self.assertEqual(status, 200, t)
        files = [source(p, (roles or ["image"] * len(paths))[i],
                        (mimes or ["image/png"] * len(paths))[i]) for i, p in enumerate(paths)]
        decl = [{k: f[k] for k in ("name", "mime", "size", "sha256", "role", "item_id",
                                   "group_id")} for f in files]
        status, made = self.svc.call(key, "POST", f"/v1/fb/threads/{t['thread_id']}/versions",
                                     {"files": decl, "layout": None})
        self.assertEqual(status, 200, made)
        for g in made["uploads"]:
            files[g["index"]]["up"].update(
                file_id=g["file_id"], url=g["url"], expires_at=g["expires_at"],
                headers=[[k, v] for k, v in g["headers"].items()])
        job = up_job(files, link_id=self.link, thread_id=t["thread_id"],
                     declared_id=made["version_id"], n=made["n"], thread_kind="images")
        return job, t["thread_id"], made

    def queue(self, a, *jobs):
        # In place at once, as the program writes it: the running engine never reads half of it.
        path = os.path.join(a.engine, "journal.json")
        harness.write(path + ".part", json.dumps({"v": 1, "ups": list(jobs), "dls": [],
                                                  "msgs": []}, indent=2, ensure_ascii=False))
        os.replace(path + ".part", path)

    def ended(self, a, job_id):
        """The job's last up-done or up-fail event."""
        a.events.wait_for("fb-event", lambda ds: any(
            d["type"] in ("up-done", "up-fail") and d["job"] == job_id for d in ds),
            f"the end of {job_id}", WAIT)

    def job_of(self, a, job_id):
        for job in (a.file("journal.json") or {"ups": []})["ups"]:
            if job["id"] == job_id:
                return job
        return None

    def until_stuck(self, a, job_id):
        return harness.wait_for(f"{job_id} stuck", lambda: (lambda j: j if j and j["stuck"]
                                                            else None)(self.job_of(a, job_id)),
                                timeout=WAIT)

    def events_of(self, a, job_id, kind):
        return [d for d in a.events.of("fb-event") if d["type"] == kind and
                d.get("job", job_id) == job_id]

    def puts(self, fid):
        return [r for r in self.peer.requests(f"/fb-store/{fid}") if r["method"] == "PUT"]

    def grants_asked(self, fid):
        return self.peer.requests(f"/v1/fb/files/{fid}/upload-url")


class SendTest(UploadBase):
    def test_a_video_and_an_images_version_reach_b(self):
        a = self.instance()
        video = os.path.join(self.store, "cut.mp4")
        make_mp4(video)
        # Images staged in the exchange's own tmp folder move into the version's folder.
        tmp = os.path.join(a.engine, "tmp", "img-" + uuid.uuid4().hex)
        os.makedirs(tmp)
        images = [os.path.join(tmp, n) for n in ("one.png", "two.png")]
        make_png(images[0], "red")
        make_png(images[1], "blue")
        shas = {p: sha_of(p) for p in [video, *images]}
        first = a.ok("fb_send_version", {"req": {
            "kind": "video", "session": "ролик-1", "link_id": self.link, "title": "Ролик",
            "layout": {"b": 1, "a": [2]}, "source": "монтаж",
            "files": [{"path": video, "role": "video"}]}})
        self.ended(a, first)
        second = a.ok("fb_send_version", {"req": {
            "kind": "images", "session": "ролик-1", "link_id": self.link, "title": "Ролик",
            "files": [[images[0], "image"], {"path": images[1], "role": "image",
                                              "item_id": "i2"}]}})
        self.ended(a, second)
        for job in (first, second):
            [done] = self.events_of(a, job, "up-done")
            self.assertEqual(done["kind"], "version")
            self.assertIsNotNone(done["id"])
        [thread_req] = self.peer.requests("/v1/fb/threads")
        self.assertEqual(headers_of(thread_req)["idempotency-key"], first + ".thread")
        thread = self.events_of(a, first, "thread")[0]["thread_id"]
        self.assertEqual([e["thread_id"] for e in a.events.of("fb-event") if e["type"] == "thread"],
                         [thread, thread])
        decls = self.peer.requests(f"/v1/fb/threads/{thread}/versions")
        self.assertEqual([headers_of(r)["idempotency-key"] for r in decls],
                         [first + ".version", second + ".version"])
        for r in decls:
            keys = [k for k, _ in json.loads(r["body"], object_pairs_hook=lambda p: p)]
            self.assertEqual(keys, sorted(keys))
        body = json.loads(decls[0]["body"])
        self.assertEqual((body["layout"], body["source"]), ({"b": 1, "a": [2]}, "монтаж"))
        versions = [e for e in a.events.of("fb-event") if e["type"] == "version"]
        self.assertEqual([v["n"] for v in versions], [1, 2])
        for job, paths in ((first, [video]), (second, images)):
            pct = [p["pct"] for p in self.events_of(a, job, "progress")]
            self.assertEqual(pct, sorted(pct))
            self.assertEqual(pct[-1], 100)
            done = self.events_of(a, job, "up-done")[0]
            status, listing = self.svc.call(KEY_B, "GET", f"/v1/fb/versions/{done['id']}/files")
            self.assertEqual(status, 200, listing)
            self.assertEqual([f["sha256"] for f in listing["files"]], [shas[p] for p in paths])
            self.assertEqual(len(self.peer.requests(f"/v1/fb/versions/{done['id']}/commit")), 1)
            for f in listing["files"]:
                [put] = self.puts(f["file_id"])
                h = headers_of(put)
                self.assertEqual(int(h["content-length"]), f["size"])
                self.assertIn("x-fb-grant", h)
                self.assertNotIn("x-vorn-key", h)
        # The staged images now lie in the version's "sent" folder; the video stays where it was.
        n = versions[1]["n"]
        sent = os.path.join(a.engine, "files", str(thread), f"v{n}", "sent")
        self.assertEqual(sorted(os.listdir(sent)), ["one.png", "two.png"])
        self.assertEqual(sha_of(os.path.join(sent, "one.png")), shas[images[0]])
        self.assertTrue(os.path.exists(video))
        registry = a.file("registry.json")
        self.assertEqual(sorted(registry["sent"]), sorted(str(v["version_id"]) for v in versions))
        self.assertEqual(registry["session_threads"], {"ролик-1": thread})
        status, inbox = self.svc.call(KEY_B, "GET", "/v1/fb/inbox")
        [t] = [t for t in inbox["threads"] if t["thread_id"] == thread]
        self.assertEqual([v["status"] for v in t["versions"]], ["waiting", "waiting"])
        self.assertEqual(a.file("journal.json")["ups"], [])

    def test_a_prepared_video_goes_once_it_is_rendered(self):
        a = self.instance()
        clip = os.path.join(self.store, "clip.mp4")
        make_mp4(clip, seconds=2)
        job = a.ok("fb_send_version", {"req": {
            "kind": "video", "session": "prep", "link_id": self.link, "title": "Ролик",
            "files": [], "prep": {"kind": "transcode", "dur": 2, "snapshot": {
                "input": clip, "w": 160, "h": 120, "kbps": 300, "akbps": 64}}}})
        self.ended(a, job)
        [done] = self.events_of(a, job, "up-done")
        status, listing = self.svc.call(KEY_B, "GET", f"/v1/fb/versions/{done['id']}/files")
        [f] = listing["files"]
        self.assertEqual((f["role"], f["mime"]), ("video", "video/mp4"))
        [entry] = a.file("registry.json")["sent"].values()
        [sent] = entry["files"]
        self.assertEqual(os.path.dirname(sent["path"]), os.path.join(
            a.engine, "files", str(done["thread_id"]), f"v{entry['n']}", "sent"))
        self.assertEqual(sha_of(sent["path"]), f["sha256"])
        self.assertEqual([n for n in os.listdir(os.path.join(a.engine, "tmp"))
                          if n.endswith(".mp4")], [])

    def test_kill_during_a_large_put_then_resume(self):
        a = self.instance()
        big = os.path.join(self.store, "big.mp4")
        make_bytes(big, 300 << 20)
        # The storage takes 64 MiB of the first PUT, then stops reading until released.
        self.peer.fault("/fb-store/*", "stall_read", method="PUT", after=64 << 20, seconds=600)
        job = a.ok("fb_send_version", {"req": {
            "kind": "video", "session": "big", "link_id": self.link, "title": "Ролик",
            "files": [{"path": big, "role": "video"}]}})
        fid = harness.wait_for("the grant", lambda: (self.job_of(a, job) or {"files": [{"up": {}}]})
                               ["files"][0]["up"].get("file_id"), timeout=WAIT)
        harness.wait_for("the PUT under way", lambda: [e for e in a.events.of("fb-event")
                                                       if e["type"] == "progress"
                                                       and e["pct"] >= 10], timeout=WAIT)
        a.app.proc.send_signal(signal.SIGKILL)
        a.stop()
        self.peer.ctl("POST", "/release_stalls")
        a.start()
        self.ended(a, job)
        self.assertTrue(self.events_of(a, job, "up-done"), a.events.of("fb-event"))
        self.assertEqual(len([r for r in self.peer.requests("/v1/fb/threads")
                              if not r["replayed"]]), 1)
        [thread] = a.file("registry.json")["session_threads"].values()
        decls = self.peer.requests(f"/v1/fb/threads/{thread}/versions")
        self.assertEqual(len([r for r in decls if not r["replayed"]]), 1)
        self.assertGreaterEqual(len(self.puts(fid)), 2)
        self.assertTrue(self.grants_asked(fid))
        vid = self.events_of(a, job, "up-done")[0]["id"]
        self.assertEqual(len(self.peer.requests(f"/v1/fb/versions/{vid}/commit")), 1)
        status, listing = self.svc.call(KEY_B, "GET", f"/v1/fb/versions/{vid}/files")
        self.assertEqual(listing["files"][0]["sha256"], sha_of(big))


class NginxBase(UploadBase):
    """The peer's review service with Debian's nginx over TLS as its storage."""

    def setUp(self):
        Base.setUp(self)
        if harness.PEERS_DIR not in sys.path:
            sys.path.insert(0, harness.PEERS_DIR)
        import maker
        self.peer = harness.start_peer(self, hosts=[*maker.DEFAULT_HOSTS, STORE_HOST])
        self.svc = Service(self.peer)
        self.link = self.make_link(KEY_A, KEY_B)

    def start_storage(self, extra=""):
        """nginx taking PUTs into www and serving them back: (www, the programs' resolve list)."""
        www = os.path.join(self.root, "www")
        os.makedirs(www)
        certs = os.path.join(self.root, "peer", "certs")
        nginx, port = harness.start_nginx(
            self.root, www, dav=True, tls=True,
            server=f"ssl_certificate {certs}/host-{STORE_HOST}.pem; "
                   f"ssl_certificate_key {certs}/host-{STORE_HOST}.key; {extra}")
        self.addCleanup(nginx.wait)
        self.addCleanup(nginx.terminate)
        self.peer.ctl("POST", "/fb/config", {"storage_base": f"https://{STORE_HOST}:{port}",
                                             "storage_dir": www})
        return www, [*self.peer.resolve(), f"{STORE_HOST}:{port}:127.0.0.1"]


class NginxTest(NginxBase):
    def test_nginx_as_the_storage(self):
        """Grants that point at Debian's nginx over TLS: what it stored is what was sent."""
        www, resolve = self.start_storage()
        a = self.instance(resolve=resolve)
        video = os.path.join(self.store, "cut.mp4")
        make_mp4(video, seconds=3)
        job = a.ok("fb_send_version", {"req": {
            "kind": "video", "session": "n", "link_id": self.link, "title": "Ролик",
            "files": [{"path": video, "role": "video"}]}})
        self.ended(a, job)
        [done] = self.events_of(a, job, "up-done")
        status, listing = self.svc.call(KEY_B, "GET", f"/v1/fb/versions/{done['id']}/files")
        [f] = listing["files"]
        self.assertEqual(harness.sha256sum(os.path.join(www, str(f["file_id"]))),
                         harness.sha256sum(video))


class RefusalTest(UploadBase):
    def images(self, a, count):
        paths = []
        for i in range(count):
            p = os.path.join(self.store, f"{uuid.uuid4().hex}.png")
            make_png(p, ["red", "green", "blue"][i % 3])
            paths.append(p)
        return paths

    def test_refusals(self):
        a = self.instance()
        commit = "/v1/fb/versions/{}/commit"
        cases = [
            # (what, files, set up the faults (job, made) -> None, check (job, made) -> None)
            # The first and the last file are recorded as sent though the storage never got
            # them: the commit names those two, and only those go again.
            ("upload_incomplete names two files", 3,
             lambda j, m: [j["files"][i]["up"].update(done=True) for i in (0, 2)],
             lambda j, m: (self.assertEqual([len(self.puts(g["file_id"])) for g in m["uploads"]],
                                            [1, 1, 1]),
                           self.assertEqual([len(self.grants_asked(g["file_id"]))
                                             for g in m["uploads"]], [1, 0, 1]),
                           self.assertEqual(len(self.peer.requests(commit.format(
                               m["version_id"]))), 2),
                           self.assertTrue(self.events_of(a, j["id"], "up-done")))),
            # A storage that says yes and keeps nothing: five resends, then the refusal stands.
            ("the sixth upload_incomplete fails", 1,
             lambda j, m: self.peer.fault(f"/fb-store/{m['uploads'][0]['file_id']}", "lose",
                                          method="PUT", count=10),
             lambda j, m: (self.assertEqual(self.until_stuck(a, j["id"])["last_err"],
                                            "upload_incomplete"),
                           self.assertEqual(len(self.puts(m["uploads"][0]["file_id"])), 6),
                           self.assertEqual(len(self.peer.requests(commit.format(
                               m["version_id"]))), 6))),
            ("size_mismatch without a file", 1,
             lambda j, m: self.peer.fault(commit.format(m["version_id"]), "status", count=1,
                                          status=409, json={"error": "size_mismatch"}),
             lambda j, m: (self.assertEqual(self.until_stuck(a, j["id"])["last_err"],
                                            "size_mismatch"),
                           self.assertEqual(len(self.puts(m["uploads"][0]["file_id"])), 1))),
            ("four 403s: three renewals, then net:other", 1,
             lambda j, m: self.peer.fault(f"/fb-store/{m['uploads'][0]['file_id']}", "status",
                                          method="PUT", count=4, status=403),
             lambda j, m: self.check_four_refusals(a, j, m)),
            ("eight 403s in a row: lasting", 1,
             lambda j, m: self.peer.fault(f"/fb-store/{m['uploads'][0]['file_id']}", "status",
                                          method="PUT", count=20, status=403),
             lambda j, m: (self.assertEqual(self.until_stuck(a, j["id"])["last_err"], "http:403"),
                           self.assertEqual(len(self.puts(m["uploads"][0]["file_id"])), 8))),
            ("a storage that stops reading", 1,
             lambda j, m: self.peer.fault(f"/fb-store/{m['uploads'][0]['file_id']}",
                                          "stall_read", method="PUT", count=1, seconds=600),
             lambda j, m: self.check_stall(a, j, m)),
        ]
        for what, count, arrange, check in cases:
            with self.subTest(what):
                a.events.items.clear()
                job, _, made = self.declared(self.images(a, count))
                arrange(job, made)
                self.queue(a, job)
                a.ok("fb_activate")
                self.ended(a, job["id"])
                check(job, made)
                self.peer.ctl("POST", "/release_stalls")
                harness.wait_for("the job settled", lambda: self.job_of(a, job["id"]) is None or
                                 self.job_of(a, job["id"])["stuck"], timeout=WAIT)

    def check_four_refusals(self, a, job, made):
        fid = made["uploads"][0]["file_id"]
        a.events.wait_for("fb-event", lambda ds: any(d["type"] == "up-done" for d in ds),
                          "the send after the refusals", WAIT)
        fails = [e["err"]["code"] for e in self.events_of(a, job["id"], "up-fail")]
        self.assertEqual(fails, ["net:other"])
        # Three renewals before the failure, one more on the next pass.
        self.assertEqual(len(self.grants_asked(fid)), 4)
        self.assertEqual(len(self.puts(fid)), 5)

    def check_stall(self, a, job, made):
        fid = made["uploads"][0]["file_id"]
        a.events.wait_for("fb-event", lambda ds: any(d["type"] == "up-done" for d in ds),
                          "the send after the stall", WAIT)
        fails = [e["err"]["code"] for e in self.events_of(a, job["id"], "up-fail")]
        self.assertEqual(fails, ["net:timeout"])
        self.assertEqual(len(self.grants_asked(fid)), 1)
        self.assertEqual(len(self.puts(fid)), 2)

    def test_mismatched_grants_and_a_changed_source(self):
        a = self.instance()
        for what, reshape in [
            ("one grant short", lambda ups: ups[:-1]),
            ("two grants for one slot", lambda ups: [ups[0], dict(ups[1], index=0)]),
            ("another SHA-256", lambda ups: [ups[0], dict(ups[1], sha256="0" * 64)]),
        ]:
            with self.subTest(what):
                paths = self.images(a, 2)
                status, t = self.svc.call(KEY_A, "POST", "/v1/fb/threads",
                                          {"link_id": self.link, "title": "x", "kind": "images"})
                job = up_job([source(p, "image", "image/png") for p in paths],
                             link_id=self.link, thread_id=t["thread_id"])
                path = f"/v1/fb/threads/{t['thread_id']}/versions"
                ups = [{"file_id": 900 + i, "index": i, "sha256": f["sha256"], "method": "PUT",
                        "url": f"https://maker.test:{self.peer.port('tls')}/fb-store/{900 + i}",
                        "headers": {}, "expires_at": 4102444800} for i, f in
                       enumerate(job["files"])]
                self.peer.answer(path, method="POST",
                                 json={"version_id": 77, "n": 1, "uploads": reshape(ups)})
                self.queue(a, job)
                a.ok("fb_activate")
                stuck = self.until_stuck(a, job["id"])
                self.assertEqual(stuck["last_err"], "upload_mismatch")
                self.assertIsNone(stuck["declared_id"])
                self.assertEqual([f["up"] for f in stuck["files"]], [f["up"] for f in job["files"]])
        with self.subTest("a source edited after queueing"):
            [p] = self.images(a, 1)
            job, _, made = self.declared([p])
            with open(p, "ab") as f:
                f.write(b"more")
            self.queue(a, job)
            a.ok("fb_activate")
            self.assertEqual(self.until_stuck(a, job["id"])["last_err"], "local:changed")
            self.assertEqual(self.puts(made["uploads"][0]["file_id"]), [])

    def test_short_grants_and_a_kept_sent_entry(self):
        a = self.instance()
        with self.subTest("grants that end within 60 s"):
            self.peer.ctl("POST", "/fb/config", {"grant_seconds": 30})
            [p] = self.images(a, 1)
            job, _, made = self.declared([p])
            self.queue(a, job)
            a.ok("fb_activate")
            self.ended(a, job["id"])
            self.assertTrue(self.events_of(a, job["id"], "up-done"))
            # The declaration's grant ends too soon to start on; the fresh one is used at once.
            fid = made["uploads"][0]["file_id"]
            self.assertEqual((len(self.grants_asked(fid)), len(self.puts(fid))), (1, 1))
            self.peer.ctl("POST", "/fb/config", {"grant_seconds": 3600})
        with self.subTest("a sent entry already recorded"):
            tmp = os.path.join(a.engine, "tmp", "img-kept")
            os.makedirs(tmp)
            staged = os.path.join(tmp, "kept.png")
            make_png(staged, "red")
            job, thread, made = self.declared([staged])
            for f in job["files"]:
                f["up"]["done"] = True
            # Committed before a stop: the finish alone is left, and it asks the service nothing.
            job["committed"] = True
            earlier = {"version_id": made["version_id"], "thread_id": thread, "n": made["n"],
                       "session": job["session"], "files": [], "link_id": self.link,
                       "thread_kind": "images", "layout": None, "source": None, "preset": None,
                       "prep": None}
            a.write("registry.json", {"items": {}, "session_threads": {},
                                      "sent": {str(made["version_id"]): earlier}})
            self.queue(a, job)
            a.ok("fb_activate")
            self.ended(a, job["id"])
            self.assertTrue(self.events_of(a, job["id"], "up-done"))
            self.assertEqual(a.file("registry.json")["sent"][str(made["version_id"])], earlier)
            # Nothing moved into the version's folder; the clean-up took the staged copy.
            self.assertFalse(os.path.exists(os.path.join(
                a.engine, "files", str(thread), f"v{made['n']}", "sent")))
            self.assertFalse(os.path.exists(staged))

    def test_grants_the_program_does_not_follow(self):
        a = self.instance()
        tls = self.peer.port("tls")
        for what, change, refused in [
            ("http", dict(url=f"http://maker.test:{self.peer.port('plain')}/fb-store/{{}}"), True),
            ("file", dict(url="file:///etc/passwd"), True),
            ("a private address", dict(url=f"https://10.0.0.1:{tls}/fb-store/{{}}"), True),
            ("an unmapped loopback name", dict(url=f"https://localhost:{tls}/fb-store/{{}}"),
             True),
            ("CR LF in a header", dict(extra=[["x-note", "a\r\nx-vorn-key: stolen"]]), True),
            ("Host", dict(extra=[["Host", "other.test"]]), False),
            ("Cookie", dict(extra=[["Cookie", "session=1"]]), False),
        ]:
            with self.subTest(what):
                [p] = self.images(a, 1)
                job, _, made = self.declared([p])
                fid = made["uploads"][0]["file_id"]
                up = job["files"][0]["up"]
                if "url" in change:
                    up["url"] = change["url"].format(fid)
                up["headers"] += change.get("extra", [])
                self.queue(a, job)
                a.ok("fb_activate")
                if refused:
                    self.assertEqual(self.until_stuck(a, job["id"])["last_err"],
                                     "upload:bad_grant")
                    self.assertEqual(self.puts(fid), [])
                else:
                    self.ended(a, job["id"])
                    self.assertTrue(self.events_of(a, job["id"], "up-done"))
                    [put] = self.puts(fid)
                    h = headers_of(put)
                    self.assertNotIn("cookie", h)
                    self.assertEqual(h["host"].split(":")[0], "maker.test")


class SendVersionTest(UploadBase):
    def req(self, **over):
        r = {"kind": "images", "session": "s", "link_id": self.link, "title": "Ролик",
             "files": [{"path": self.png, "role": "image"}]}
        r.update(over)
        return {"req": r}

    def limits(self, a, **limits):
        me = {"code": "AAAA-BBBB", "name": "Отправитель", "email": None, "requests_enabled": True,
              "folder_hint": None, "limits": {k: limits.get(k) for k in (
                  "video_bytes", "answer_bytes", "image_bytes", "images_max", "per_day",
                  "video_bytes_high", "keep_days", "keep_days_high")}, "server_time": 1}
        a.write("cache.json", {"me": me, "links": None, "threads": {}, "since": 0,
                               "saved_at": 0, "asks": {}, "seen": {}})

    def test_checks(self):
        a = self.instance(off=True)
        self.png = os.path.join(self.store, "a.png")
        make_png(self.png, "red")
        size = os.path.getsize(self.png)
        outside = os.path.join(self.root, "elsewhere.png")
        make_png(outside, "red")
        folder = os.path.join(self.store, "clips")
        os.makedirs(folder)
        frame = [{"path": self.png, "role": "frame_full", "item_id": "g1", "group_id": "g1"},
                 {"path": self.png, "role": "image", "group_id": "g1"}]
        # A layout whose JSON text is exactly this long: {"t":"…"} is 8 bytes besides the text.
        layout = lambda n: {"t": "x" * (n - 8)}
        cases = [
            ("a blank session", dict(session="   "), "bad_request"),
            ("no files and no preparation", dict(files=[]), "bad_request"),
            ("a preparation of another kind", dict(prep={"kind": "render"}), "bad_request"),
            ("High", dict(preset="High"), "bad_request"),
            ("a layout of 65,536 bytes", dict(layout=layout(65536)), None),
            ("a layout of 65,537 bytes", dict(layout=layout(65537)), "layout_too_large"),
            ("a frame", dict(kind="frame", files=frame), None),
            ("a frame with two full frames",
             dict(kind="frame", files=[frame[0], dict(frame[0])]), "frames:bad"),
            ("a frame without its full frame", dict(kind="frame", files=[frame[1]]),
             "frames:bad"),
            ("a full frame of another item",
             dict(kind="frame", files=[dict(frame[0], item_id="g2"), frame[1]]), "frames:bad"),
            ("a frame file without a group",
             dict(kind="frame", files=[frame[0], {"path": self.png, "role": "image"}]),
             "frames:bad"),
            ("a kind the files do not fit", dict(kind="video"), "kind_mismatch"),
            ("a folder as the transcode input",
             dict(files=[], prep={"kind": "transcode", "snapshot": {"input": folder}}),
             "local:changed"),
            ("a missing file", dict(files=[{"path": self.png + ".gone", "role": "image"}]),
             "local:changed"),
            ("a file outside the allowed places", dict(files=[{"path": outside, "role": "image"}]),
             "local:denied"),
            ("the engine's own files", dict(files=[{"path": os.path.join(a.engine, "prefs.json"),
                                                   "role": "image"}]), "local:denied"),
            ("a transcode input outside the allowed places",
             dict(files=[], prep={"kind": "transcode", "snapshot": {"input": outside}}),
             "local:denied"),
        ]
        for what, over, code in cases:
            with self.subTest(what):
                before = (a.file("journal.json") or {"ups": []})["ups"]
                status, value = a.call("fb_send_version", self.req(**over))
                after = (a.file("journal.json") or {"ups": []})["ups"]
                if code is None:
                    self.assertEqual(status, 200, value)
                    self.assertEqual(after[-1]["id"], value)
                else:
                    self.assertEqual(status, 400, value)
                    self.assertEqual(value, {"http": 0, "code": code, "message": "", "data": None})
                    self.assertEqual(len(after), len(before))
        with self.subTest("a file in a project made in this run"):
            parent = os.path.join(self.root, "projects")
            os.makedirs(parent)
            made = a.ok("vornproject_create", {"parent": parent, "folder": "Клип",
                                               "fileStem": "Клип", "areas": [], "flat": True})
            inside = os.path.join(made["root"], "shot.png")
            make_png(inside, "green")
            a.ok("fb_send_version", self.req(files=[{"path": inside, "role": "image"}]))
            # A link out of the project to a file elsewhere is the file elsewhere.
            os.symlink(outside, os.path.join(made["root"], "link.png"))
            value = a.err("fb_send_version", self.req(files=[
                {"path": os.path.join(made["root"], "link.png"), "role": "image"}]))
            self.assertEqual(value["code"], "local:denied")
        with self.subTest("thread 0 with new_thread, and thread 5"):
            a.ok("fb_send_version", self.req(thread_id=0, new_thread=True, session="t0"))
            a.ok("fb_send_version", self.req(thread_id=5, new_thread=True, session="t5"))
            jobs = {j["session"]: j for j in a.file("journal.json")["ups"]}
            self.assertEqual((jobs["t0"]["thread_id"], jobs["t0"]["new_thread"]), (None, True))
            self.assertEqual((jobs["t5"]["thread_id"], jobs["t5"]["new_thread"]), (5, False))
        with self.subTest("limits at and one over"):
            self.limits(a, image_bytes=size, images_max=2)
            two = [{"path": self.png, "role": "image"}] * 2
            a.ok("fb_send_version", self.req(files=two))
            self.limits(a, image_bytes=size - 1, images_max=1)
            for files, code, data in [
                ([two[0]], "too_large", {"limit_bytes": size - 1, "size_bytes": size}),
                (two, "too_many_images", {"limit_bytes": 1, "size_bytes": 2}),
            ]:
                value = a.err("fb_send_version", self.req(files=files))
                self.assertEqual((value["code"], value["data"]), (code, data))

    def test_montage_pinning_and_parallel_requests(self):
        a = self.instance(off=True)
        self.png = os.path.join(self.store, "a.png")
        make_png(self.png, "red")
        export = os.path.join(self.store, "files", "_export")
        os.makedirs(os.path.join(export, "clips"))
        clip = os.path.join(export, "clips", "c1.mp4")
        make_mp4(clip)
        tmp = os.path.join(a.engine, "tmp")
        snapshot = {"clips": [{"src": clip}, {"src": os.path.join(export, "clips", "c1.mp4")}],
                    "spec": {"w": 160}}
        job_id = a.ok("fb_send_version", self.req(files=[], kind="montage",
                                                 prep={"kind": "montage", "snapshot": snapshot}))
        [job] = [j for j in a.file("journal.json")["ups"] if j["id"] == job_id]
        assets = job["prep"]["snapshot"]["assets"]
        self.assertTrue(os.path.basename(assets).startswith("a-"))
        staged = job["prep"]["snapshot"]["clips"][0]["src"]
        self.assertEqual(staged, os.path.join(assets, "clips", "c1.mp4"))
        self.assertEqual(os.stat(staged).st_ino, os.stat(clip).st_ino)
        self.assertEqual(job["prep"]["out"], os.path.join(tmp, job_id + ".mp4"))
        with self.subTest("a missing entry"):
            before = set(os.listdir(tmp))
            value = a.err("fb_send_version", self.req(files=[], kind="montage", prep={
                "kind": "montage", "snapshot": {"clips": [os.path.join(export, "gone.mp4")]}}))
            self.assertEqual(value["code"], "prep:failed")
            self.assertEqual(set(os.listdir(tmp)), before)
        with self.subTest("refused after pinning"):
            value = a.err("fb_send_version", self.req(session=" ", files=[], kind="montage",
                                                      prep={"kind": "montage",
                                                            "snapshot": {"c": clip}}))
            self.assertEqual(value["code"], "bad_request")
            self.assertEqual(set(os.listdir(tmp)), before)
        with self.subTest("two requests at once"):
            got = []
            calls = [threading.Thread(target=lambda s=s: got.append(
                a.ok("fb_send_version", self.req(session=s)))) for s in ("p1", "p2")]
            for c in calls:
                c.start()
            for c in calls:
                c.join()
            ids = {j["id"] for j in a.file("journal.json")["ups"]}
            self.assertTrue(set(got) <= ids and len(got) == 2)


if __name__ == "__main__":
    harness.main()
