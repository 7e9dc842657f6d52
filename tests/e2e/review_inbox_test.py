#!/usr/bin/env python3
"""The review inbox in the real program under --headless, against the local peer's review
service: what a poll queues and records (a sender played through the service's API), its
faults, the links refresh and the link commands' bodies, the thread commands' local checks, and
drafts kept under parallel saves.

usage: review_inbox_test.py VORN_EXECUTABLE"""
import hashlib
import http.client
import json
import os
import threading
from urllib.parse import urlparse

import harness
from review_engine_test import KEY_A, KEY_B, Instance, PeerBase

OFF_PREFS = {"files_dir": None, "moving": None, "off_at": 1700000000, "notice_at": None}


def cache_doc(**over):
    doc = {"me": None, "links": None, "threads": {}, "since": 0, "saved_at": 0, "asks": {},
           "seen": {}}
    doc.update(over)
    return doc


class InboxTest(PeerBase):
    @staticmethod
    def read(instance, name):
        with open(os.path.join(instance.engine, name), "rb") as f:
            return f.read()

    def send_version(self, thread, data):
        """The sender's side: declare one file, put it and commit; the version id."""
        sha = hashlib.sha256(data).hexdigest()
        status, made = self.svc.call(KEY_B, "POST", f"/v1/fb/threads/{thread}/versions", {
            "files": [{"name": "cut.mp4", "mime": "video/mp4", "size": len(data), "sha256": sha}]})
        self.assertEqual(status, 200, made)
        for grant in made["uploads"]:
            c = http.client.HTTPConnection("127.0.0.1", self.peer.port("plain"), timeout=60)
            c.request("PUT", urlparse(grant["url"]).path, body=data,
                      headers={"Host": "maker.test", **grant["headers"]})
            r = c.getresponse()
            r.read()
            c.close()
            self.assertLess(r.status, 300)
        status, done = self.svc.call(KEY_B, "POST", f"/v1/fb/versions/{made['version_id']}/commit")
        self.assertEqual(status, 200, done)
        return made["version_id"]

    def test_polls_queue_each_version_once_and_record_expiry(self):
        thread = self.svc.thread(KEY_B, KEY_A)
        version = self.send_version(thread, b"frames" * 100)
        self.peer.ctl("POST", "/fb/clock", {"offset": 10_000, "hold": True})
        a = Instance(self, "a", KEY_A)
        # Two received entries of older versions: one lost after expiry, one intact.
        files = os.path.join(a.engine, "files")
        kept = os.path.join(files, "kept.bin")
        harness.write(kept, "1234")

        def entry(vid, path, size):
            return {"kind": "version", "id": vid, "thread_id": thread, "n": 0, "dir": "",
                    "files": [{"name": "f", "path": path, "size": size, "sha256": "",
                               "role": "", "item_id": None, "group_id": None}],
                    "layout": None, "expires_at": None, "server_expired": False, "local": "ok",
                    "downloaded_at": 1}
        a.write("registry.json", {"v": 1, "items": {
            "v:900001": entry(900001, os.path.join(files, "lost.bin"), 4),
            "v:900002": entry(900002, kept, 4)}, "session_threads": {}, "sent": {}})
        a.start(events=False)
        first = a.ok("fb_inbox")
        [got] = [t for t in first["threads"] if t["thread_id"] == thread]
        self.assertEqual(got["direction"], "in")
        # The waiting version through the plan; the lost file of an entry still "ok" through
        # the sweep.
        dls = a.file("journal.json")["dls"]
        self.assertEqual(sorted((j["kind"], j["id"], j["thread_id"]) for j in dls),
                         [("version", version, thread), ("version", 900001, thread)])
        second = a.ok("fb_inbox")
        self.assertEqual(second["server_time"], first["server_time"])
        self.assertEqual(len(a.file("journal.json")["dls"]), 2)
        details = [e["detail"] for e in a.notes("fb.inbox")]
        self.assertEqual([d.split()[1] for d in details], ["queued=2", "queued=0"])
        targets = [r["target"] for r in self.peer.requests("/v1/fb/inbox")]
        self.assertEqual(targets[0], "/v1/fb/inbox")
        self.assertEqual(targets[1], f"/v1/fb/inbox?since={first['server_time'] - 5}")
        self.assertGreater(first["server_time"], 10_000)
        self.assertEqual(a.file("cache.json")["since"], first["server_time"] - 5)

        # The server lets both older versions expire: the lost copy is gone, the intact one
        # only learns it expired.
        cache = a.file("cache.json")
        cache["threads"]["990"] = {"thread_id": 990, "direction": "in", "versions": [
            {"version_id": 900001, "status": "expired", "n": 1},
            {"version_id": 900002, "status": "expired", "n": 2}]}
        a.stop()
        a.write("cache.json", cache)
        a.start(events=False)
        a.ok("fb_inbox")
        items = a.file("registry.json")["items"]
        self.assertEqual(items["v:900001"]["local"], "gone")
        self.assertEqual(items["v:900002"]["local"], "ok")
        self.assertTrue(items["v:900002"]["server_expired"])

    def test_refused_or_cut_polls_touch_nothing(self):
        a = Instance(self, "a", KEY_A)
        a.write("cache.json", cache_doc(since=77))
        a.write("registry.json", {"v": 1, "items": {}, "session_threads": {}, "sent": {}})
        a.start(events=False)
        before = {n: self.read(a, n) for n in ("cache.json", "registry.json")}
        for what, fault in [("refused", dict(fault="status", status=503)),
                            ("cut", dict(fault="cut", after=3))]:
            with self.subTest(what):
                self.peer.answer("/v1/fb/inbox", method="GET", json={
                    "server_time": 5000, "threads": [{"thread_id": 1, "direction": "in",
                                                      "versions": [{"version_id": 3, "status": "waiting"}]}]})
                self.peer.fault("/v1/fb/inbox", method="GET", **fault)
                a.err("fb_inbox")
                for name, data in before.items():
                    self.assertEqual(self.read(a, name), data, name)
                self.assertIsNone(a.file("journal.json"))
        self.assertEqual(a.notes("fb.inbox"), [])

    def test_an_unsaveable_cache_still_answers(self):
        a = Instance(self, "a", KEY_A)
        a.start(events=False)
        a.ok("fb_drafts")
        os.makedirs(a.engine, exist_ok=True)
        self.peer.answer("/v1/fb/inbox", method="GET",
                         json={"server_time": 50, "threads": [{"thread_id": 4, "status": "archived"}]})
        os.chmod(a.engine, 0o555)
        try:
            got = a.ok("fb_inbox")
        finally:
            os.chmod(a.engine, 0o755)
        self.assertEqual(got["server_time"], 50)
        self.assertEqual([t["thread_id"] for t in got["threads"]], [4])
        self.assertEqual([e["detail"] for e in a.notes("fb.status.unknown")], ["field=thread"])


class LinksTest(PeerBase):
    def test_refresh_reports_news_once(self):
        links = {"accept_from": [
            {"link_id": 1, "status": "pending", "name": "Аня"},
            {"link_id": 2, "status": "pending"},
            {"link_id": 3, "status": "allowed", "extend_asked_at": 1700000000, "name": "Боря"}],
            "send_to": []}
        self.peer.answer("/v1/fb/links", method="GET", json=links)
        a = Instance(self, "a", KEY_A).start()
        self.assertEqual(a.ok("fb_links"), links)
        self.assertEqual(a.ok("fb_links"), links)
        self.assertEqual([e["detail"] for e in a.notes("fb.link.request")], ["new=2"])
        self.assertEqual([e["detail"] for e in a.notes("fb.link.extend_ask")], ["new=1"])
        a.events.wait_for("fb-event", lambda ds: len([d for d in ds if d["type"] == "links"]) >= 2,
                          "two links events", 60)
        news = [(len(d["new_requests"]), len(d["new_extend_asks"]))
                for d in a.events.of("fb-event") if d["type"] == "links"]
        self.assertEqual(news, [(2, 1), (0, 0)])
        self.assertEqual(a.file("cache.json")["links"], links)

    def test_ask_extend_keeps_both_marks(self):
        path = "/v1/fb/links/3/ask-extend"
        self.peer.answer(path, method="POST", json={"asked_at": 1700000000}, times=1)
        self.peer.answer(path, method="POST", status=429,
                         json={"error": "rate_limited", "retry_after": 3600})
        a = Instance(self, "a", KEY_A).start(events=False)
        a.ok("fb_link_ask_extend", {"linkId": 3})
        self.assertEqual(a.err("fb_link_ask_extend", {"linkId": 3})["code"], "rate_limited")
        entry = a.file("cache.json")["asks"]["3"]
        self.assertEqual(entry["asked_at"], 1700000000)
        self.assertGreater(entry["retry_at"], 1700000000 + 3600)
        self.assertEqual([e["ok"] for e in a.notes("fb.link.ask_extend")], [True, False])

    def test_link_command_bodies(self):
        a = Instance(self, "a", KEY_A).start(events=False)
        cases = [
            ("fb_link_decide", {"linkId": 5, "allow": False, "until": "2030-01-01", "label": "x"},
             "/v1/fb/links/5/decide", {"allow": False}),
            ("fb_link_decide", {"linkId": 5, "allow": True, "until": "   "},
             "/v1/fb/links/5/decide", {"allow": True, "until": None}),
            ("fb_link_preapprove", {"code": " ABC ", "label": "  "},
             "/v1/fb/links/preapprove", {"code": "ABC", "until": None}),
            ("fb_link_request", {"code": "ABC", "shareEmail": True, "email": " "},
             "/v1/fb/links/request", {"code": "ABC", "share_email": False}),
            ("fb_link_request", {"code": "ABC", "shareEmail": False, "email": "a@b.test"},
             "/v1/fb/links/request", {"code": "ABC", "share_email": False}),
            ("fb_link_until", {"linkId": -4, "until": " 2031-02-02 ", "label": " Клиент "},
             "/v1/fb/links/-4/until", {"until": "2031-02-02", "label": "Клиент"}),
            ("fb_link_alias", {"linkId": 6, "alias": "я" * 41},
             "/v1/fb/links/6/alias", {"alias": "я" * 40}),
            ("fb_link_alias", {"linkId": 6, "alias": "  "}, "/v1/fb/links/6/alias", {"alias": None}),
        ]
        for name, args, path, body in cases:
            with self.subTest(name=name, args=args):
                self.peer.answer(path, method="POST", json={"ok": True})
                before = len(self.peer.requests(path))
                self.assertEqual(a.ok(name, args), {"ok": True})
                reqs = self.peer.requests(path)
                self.assertEqual(len(reqs), before + 1)
                self.assertEqual(json.loads(reqs[-1]["body"]), body)


class ThreadsTest(PeerBase):
    def test_local_checks_before_the_server(self):
        a = Instance(self, "a", KEY_A)
        a.write("cache.json", cache_doc(
            threads={"50": {"thread_id": 50, "direction": "out"},
                     "51": {"thread_id": 51, "direction": "in", "unread_versions": 2}},
            seen={"51": 10}))
        a.start(events=False)
        for name in ("fb_thread_close", "fb_thread_reopen"):
            self.assertEqual(a.err(name, {"threadId": 50}),
                             {"http": 409, "code": "not_receiver", "message": "", "data": None})
        self.assertEqual(self.peer.requests("/v1/fb/threads/50/close"), [])
        self.peer.answer("/v1/fb/threads/51/seen", method="POST", json={"ok": True})
        a.ok("fb_thread_seen", {"threadId": 51, "upto": 4})
        [req] = self.peer.requests("/v1/fb/threads/51/seen")
        self.assertEqual(json.loads(req["body"]), {"upto": 4})
        cache = a.file("cache.json")
        self.assertEqual(cache["seen"]["51"], 10)
        self.assertEqual(cache["threads"]["51"]["unread_versions"], 0)

    def test_switched_off_sends_nothing(self):
        a = Instance(self, "a", KEY_A)
        a.write("prefs.json", OFF_PREFS)
        a.start(events=False)
        calls = [("fb_thread_seen", {"threadId": 1, "upto": 1}),
                 ("fb_thread_read", {"threadId": 1, "upto": 1}),
                 ("fb_thread_close", {"threadId": 1}), ("fb_thread_reopen", {"threadId": 1}),
                 ("fb_version_withdraw", {"versionId": 0}), ("fb_inbox", None),
                 ("fb_links", None), ("fb_link_remove", {"linkId": 1}),
                 ("fb_link_ask_extend", {"linkId": 1})]
        for name, args in calls:
            with self.subTest(name):
                self.assertEqual(a.err(name, args)["code"], "fb_off")
        self.assertEqual([r for r in self.peer.requests() if r["target"].startswith("/v1/fb/")], [])


class DraftsTest(PeerBase):
    def test_parallel_saves_all_kept(self):
        a = Instance(self, "a", KEY_A)
        harness.write(os.path.join(a.engine, "drafts.json"), "{not json")
        a.start(events=False)
        self.assertEqual(a.ok("fb_drafts"), {})
        self.assertTrue(any(n.startswith("drafts.json.bad-") for n in os.listdir(a.engine)))
        results = []

        def save(i):
            results.append(a.call("fb_draft_save", {"threadId": i - 25, "text": f"черновик {i}"}))

        workers = [threading.Thread(target=save, args=(i,)) for i in range(50)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual([r[0] for r in results], [200] * 50)
        doc = a.file("drafts.json")
        self.assertEqual(doc, {str(i - 25): f"черновик {i}" for i in range(50)})
        self.assertEqual(a.ok("fb_drafts"), doc)


if __name__ == "__main__":
    harness.main()
