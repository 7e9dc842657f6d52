#!/usr/bin/env python3
"""The review exchange's engine and its message and account commands in the real program under
--headless, against the local peer's review service: a journal written by Python is worked off
and the engine ends once idle; every outcome of a message as the page and the journal see it;
the account commands with what they send and keep; the journal under kill -9 while callers queue
messages; and two instances on two accounts writing to each other through one thread.

usage: review_engine_test.py VORN_EXECUTABLE"""
import http.client
import json
import os
import random
import signal
import threading
import uuid

import harness
from harness import Base

KEY_A = "sk-review-a-7001"
KEY_B = "sk-review-b-7002"
# The engine's waits (10 s doubling) pass this many times faster.
SCALE = 100
WAIT = 120


def headers_of(entry):
    return {k.lower(): v for k, v in entry["headers"]}


def msg_job(thread_id, text, **over):
    job_id = str(uuid.uuid4())
    job = {"id": job_id, "idem": job_id, "thread_id": thread_id, "text": text,
           "version_id": None, "anchor": None, "created_at": 1700000000, "fails": 0,
           "last_err": "", "stuck": False}
    job.update(over)
    return job


class Service:
    """The peer's review service as another program of the user's peers calls it."""

    def __init__(self, peer):
        self.peer = peer

    def call(self, key, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.peer.port("plain"), timeout=60)
        data = None if body is None else json.dumps(body)
        c.request(method, path, body=data, headers={"Host": "maker.test", "x-vorn-key": key,
                                                    "Content-Type": "application/json"})
        r = c.getresponse()
        out = json.loads(r.read() or b"null")
        c.close()
        return r.status, out

    def account(self, key, **desc):
        return self.peer.ctl("POST", "/fb/account", {"key": key, **desc})

    def thread(self, sender, receiver):
        """A thread from sender to receiver over an allowed link."""
        code = self.account(receiver, name="Получатель")["code"]
        self.account(sender, name="Отправитель")
        status, link = self.call(sender, "POST", "/v1/fb/links/request", {"code": code})
        assert status == 200, link
        status, decided = self.call(receiver, "POST", f"/v1/fb/links/{link['link_id']}/decide",
                                    {"allow": True, "until": None})
        assert status == 200 and decided["status"] == "allowed", decided
        status, t = self.call(sender, "POST", "/v1/fb/threads",
                              {"link_id": link["link_id"], "title": "Ролик", "kind": "video"})
        assert status == 200, t
        return t["thread_id"]


class Instance:
    """One program with its own folders and account key."""

    def __init__(self, test, name, key, **net):
        self.root = os.path.join(test.root, name)
        self.env = harness.env_for(self.root)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
        self.engine = os.path.join(self.data, "feedback")
        if key:
            harness.write_account_key(self.env, key)
        self.net = {"time_scale": SCALE, **net}
        self.test = test
        self.app = None
        self.events = None

    def start(self, events=True):
        self.app = harness.Headless(self.test.peer.env(self.env, **self.net))
        self.test.addCleanup(self.stop)
        self.events = harness.Events(self.app) if events else None
        return self

    def stop(self):
        if self.events:
            self.events.close()
            self.events = None
        if self.app:
            self.app.stop()
            self.app = None

    def call(self, name, args=None):
        return self.app.call(name, args, timeout=WAIT)

    def ok(self, name, args=None):
        status, value = self.call(name, args)
        self.test.assertEqual(status, 200, f"{name} {args}: {value}")
        return value

    def err(self, name, args=None):
        status, value = self.call(name, args)
        self.test.assertEqual(status, 400, f"{name} {args}: {value}")
        return value

    def notes(self, name=None):
        entries = self.ok("actionlog_snapshot")
        return [e for e in entries if e["area"] == "review" and (name is None or e["name"] == name)]

    def file(self, name):
        path = os.path.join(self.engine, name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def write(self, name, doc):
        harness.write(os.path.join(self.engine, name), json.dumps(doc, indent=2, ensure_ascii=False))

    def msgs(self):
        return (self.file("journal.json") or {"msgs": []})["msgs"]

    def engine_ended(self):
        """Whether the engine's last start was followed by its end."""
        names = [e["name"] for e in self.notes() if e["name"] in ("fb.engine.start", "fb.engine.end")]
        return bool(names) and names[-1] == "fb.engine.end"


class PeerBase(Base):
    """A test with its own local peer."""

    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.svc = Service(self.peer)


class EngineTest(PeerBase):
    def test_a_queued_message_leaves_once_and_the_engine_ends(self):
        path = "/v1/fb/threads/42/messages"
        self.peer.answer(path, method="POST", json={"id": 901, "created_at": 5})
        # The engine's send waits at the service until the page listens to the events.
        self.peer.fault(path, "stall_head", method="POST", seconds=600)
        a = Instance(self, "a", KEY_A)
        job = msg_job(42, "Правка на 0:12 — «кадр»", version_id=5, anchor={"t": 12.25, "b": True})
        a.write("journal.json", {"v": 1, "ups": [], "dls": [], "msgs": [job]})
        a.start()
        harness.wait_for("the engine's send", lambda: self.peer.requests(path))
        self.peer.ctl("POST", "/release_stalls")
        a.events.wait_for("fb-event", lambda ds: any(d["type"] == "msg-sent" for d in ds),
                          "msg-sent", WAIT)
        harness.wait_for("the engine's end", a.engine_ended)
        [sent] = [d for d in a.events.of("fb-event") if d["type"] == "msg-sent"]
        self.assertEqual(sent, {"job": job["id"], "thread_id": 42, "id": 901, "type": "msg-sent"})
        [req] = self.peer.requests(path)
        self.assertEqual(headers_of(req)["idempotency-key"], job["idem"] + ".message")
        self.assertEqual(headers_of(req)["x-vorn-key"], KEY_A)
        self.assertEqual(json.loads(req["body"]),
                         {"text": job["text"], "version_id": 5, "anchor": {"t": 12.25, "b": True}})
        self.assertEqual(a.msgs(), [])
        names = [e["name"] for e in a.notes()]
        self.assertIn("fb.resume", names)
        self.assertLess(names.index("fb.msg.sent"), len(names) - 1 - names[::-1].index("fb.engine.end"))
        [note] = a.notes("fb.msg.sent")
        self.assertEqual(note["detail"], "thread=42")

    def test_message_outcomes(self):
        """What the page gets, what the journal keeps and what the page hears, per outcome."""
        a = Instance(self, "a", KEY_A).start()
        cases = [
            # (what, thread, fault on the message path, code)
            ("a rate limit", 101, dict(fault="status", status=429, json={"error": "rate_limited"}),
             "rate_limited"),
            ("a server fault", 102, dict(fault="status", status=503), "server_error"),
        ]
        for what, thread, fault, code in cases:
            with self.subTest(what):
                path = f"/v1/fb/threads/{thread}/messages"
                self.peer.answer(path, method="POST", json={"id": 5000 + thread, "created_at": 1})
                # The command's send and the engine's first two tries fail.
                self.peer.fault(path, method="POST", count=3, **fault)
                value = a.ok("fb_message_send", {"threadId": thread, "text": what})
                self.assertEqual(value["queued"], True)
                self.assertEqual(value["err"]["code"], code)
                self.assertEqual(set(value["err"]), {"http", "code", "message", "data"})
                job = value["job"]
                a.events.wait_for("fb-event", lambda ds: any(d["type"] == "msg-sent" and
                                                             d["job"] == job for d in ds),
                                  f"msg-sent of {what}", WAIT)
                reqs = self.peer.requests(path)
                self.assertEqual(len(reqs), 4)
                self.assertEqual({headers_of(r)["idempotency-key"] for r in reqs},
                                 {job + ".message"})
                self.assertEqual(a.msgs(), [])
                self.assertEqual(a.notes("fb.msg.stuck"), [])
                harness.wait_for("the engine's end", a.engine_ended)

        # A refusal: the page is refused, the job stays stuck and is not tried again.
        path = "/v1/fb/threads/103/messages"
        self.peer.answer(path, method="POST", status=409, json={"error": "thread_closed"})
        value = a.err("fb_message_send", {"threadId": 103, "text": "закрыто"})
        self.assertEqual(value, {"http": 409, "code": "thread_closed", "message": "", "data": {}})
        [job] = a.msgs()
        self.assertTrue(job["stuck"])
        self.assertEqual(job["last_err"], "thread_closed")
        self.assertEqual([e["detail"] for e in a.notes("fb.msg.stuck")], ["thread=103"])
        [fail] = [d for d in a.events.of("fb-event") if d["type"] == "msg-fail"]
        self.assertEqual(fail, {"job": job["id"], "thread_id": 103, "err": value,
                                "type": "msg-fail"})
        # Another message makes the engine run a pass over the journal; the stuck one stays.
        self.peer.answer("/v1/fb/threads/104/messages", method="POST", status=503, times=1,
                         json={"error": "server_error"})
        self.peer.answer("/v1/fb/threads/104/messages", method="POST", json={"id": 1, "created_at": 1})
        later = a.ok("fb_message_send", {"threadId": 104, "text": "ещё"})["job"]
        a.events.wait_for("fb-event", lambda ds: any(d["type"] == "msg-sent" and
                                                     d["job"] == later for d in ds),
                          "msg-sent of the later message", WAIT)
        self.assertEqual(len(self.peer.requests(path)), 1)
        self.assertEqual([j["id"] for j in a.msgs()], [job["id"]])

    def test_messages_that_do_not_fit(self):
        a = Instance(self, "a", KEY_A).start(events=False)
        path = "/v1/fb/threads/7/messages"
        self.peer.answer(path, method="POST", json={"id": 77, "created_at": 1})
        sent = a.ok("fb_message_send", {"threadId": 7, "text": "ё" * 4000})
        self.assertEqual(sent["id"], 77)
        self.assertEqual(json.loads(self.peer.requests(path)[0]["body"])["text"], "ё" * 4000)
        for what, args in [("4001 letters", {"threadId": 7, "text": "ё" * 4001}),
                           ("empty", {"threadId": 7, "text": ""}),
                           ("thread 0", {"threadId": 0, "text": "да"})]:
            with self.subTest(what):
                self.assertEqual(a.err("fb_message_send", args),
                                 {"http": 0, "code": "bad_request", "message": "", "data": None})
        self.assertEqual(len(self.peer.requests(path)), 1)
        self.assertEqual(a.msgs(), [])
        self.assertEqual(len(a.notes("fb.msg.queue")), 1)

    def test_no_connection_keeps_the_message(self):
        """A closed port: the message is queued, the engine counts its tries and never marks it
        stuck."""
        a = Instance(self, "a", KEY_A, server_port=harness.free_port()).start(events=False)
        value = a.ok("fb_message_send", {"threadId": 9, "text": "без сети"})
        self.assertEqual(value["queued"], True)
        self.assertEqual(value["err"]["http"], 0)
        self.assertTrue(value["err"]["code"].startswith("net:"), value)
        job = value["job"]

        def counted():
            [j] = [j for j in a.msgs() if j["id"] == job]
            return j["fails"] >= 3 and j

        j = harness.wait_for("the engine's retries", counted)
        self.assertFalse(j["stuck"])
        self.assertTrue(j["last_err"].startswith("net:"), j)

    def test_switched_off_queues_and_resolves(self):
        """While the exchange is switched off the message stays queued and the page is told it
        is queued, so it is not written again."""
        a = Instance(self, "a", KEY_A)
        a.write("prefs.json", {"files_dir": None, "moving": None, "off_at": 1700000000,
                               "notice_at": None})
        a.start(events=False)
        value = a.ok("fb_message_send", {"threadId": 9, "text": "позже"})
        self.assertEqual(value["queued"], True)
        self.assertEqual(value["err"], {"http": 0, "code": "fb_off", "message": "", "data": None})
        self.assertEqual([j["id"] for j in a.msgs()], [value["job"]])
        self.assertEqual(self.peer.requests("/v1/fb/threads/9/messages"), [])
        self.assertEqual(a.err("fb_messages", {"threadId": 9})["code"], "fb_off")

    def test_reading_reacting_and_deleting(self):
        thread = self.svc.thread(KEY_A, KEY_B)
        a = Instance(self, "a", KEY_A).start(events=False)
        first = a.ok("fb_message_send", {"threadId": thread, "text": "один"})["id"]
        second = a.ok("fb_message_send", {"threadId": thread, "text": "два"})["id"]
        path = f"/v1/fb/threads/{thread}/messages"
        got = a.ok("fb_messages", {"threadId": thread, "after": first, "changesSince": 0})
        self.assertEqual([m["text"] for m in got["messages"]], ["два"])
        a.ok("fb_messages", {"threadId": thread, "after": 0, "changesSince": -5})
        targets = [r["target"] for r in self.peer.requests(path) if r["method"] == "GET"]
        self.assertEqual(targets, [f"{path}?after={first}", path])
        reacted = a.ok("fb_message_react", {"messageId": second, "emoji": " 👍 "})
        self.assertEqual(reacted["reactions"], [{"emoji": "👍", "mine": True}])
        a.ok("fb_message_react", {"messageId": second, "emoji": "x" * 17})
        bodies = [json.loads(r["body"]) for r in self.peer.requests(f"/v1/fb/messages/{second}/react")]
        self.assertEqual(bodies[0], {"emoji": "👍"})
        self.assertEqual(bodies[1], {"emoji": None})
        self.assertEqual(a.ok("fb_message_delete", {"messageId": first}), {"id": first, "deleted": True})
        self.assertEqual([e["ok"] for e in a.notes("fb.msg.react")], [True, True])


class AccountTest(PeerBase):
    def test_disabled_account_starts_nothing(self):
        self.svc.account(KEY_A, disabled=True)
        a = Instance(self, "a", KEY_A).start(events=False)
        self.assertEqual(a.err("fb_activate"), {"http": 403, "code": "fb_disabled", "message": "",
                                                "data": {}})
        self.assertEqual(a.notes("fb.engine.start"), [])
        # Not noted as a failed request either.
        self.assertEqual(a.notes("fb.req.fail"), [])

    def test_activation_and_the_address_kept_locally(self):
        a = Instance(self, "a", KEY_A)
        a.write("cache.json", {"me": {"code": "OLD", "email": "  old@example.test \n"}, "links": None,
                               "threads": {}, "since": 0, "saved_at": 0, "asks": {}, "seen": {}})
        self.svc.account(KEY_A, name="Аня", email=None)
        a.start(events=False)
        first = a.ok("fb_activate")
        self.assertEqual(first["email_local"], "old@example.test")
        self.assertEqual(list(first)[:7], ["code", "name", "email", "requests_enabled",
                                           "folder_hint", "limits", "server_time"])
        self.assertNotIn("email_local", a.ok("fb_activate"))
        self.assertEqual(a.file("cache.json")["me"]["name"], "Аня")
        self.svc.account(KEY_A, email="new@example.test")
        a.write("cache.json", {"me": {"email": "old@example.test"}, "links": None, "threads": {},
                               "since": 0, "saved_at": 0, "asks": {}, "seen": {}})
        self.assertNotIn("email_local", a.ok("fb_activate"))
        self.assertEqual([e["detail"] for e in a.notes("fb.me.load")], ["ok=true"] * 3)
        # Active now: the engine runs and polls on.
        self.assertTrue(a.notes("fb.engine.start"))

    def test_saving_the_name(self):
        self.svc.account(KEY_A, name="Аня")
        a = Instance(self, "a", KEY_A).start(events=False)
        cases = [({"name": "   "}, {"name": ""}),
                 ({"name": "  " + "Я" * 70 + " "}, {"name": "Я" * 60}),
                 ({"requestsEnabled": False}, {"requests_enabled": False}),
                 ({"name": None, "requestsEnabled": None}, {}),
                 ({}, {})]
        for args, body in cases:
            with self.subTest(args=args):
                me = a.ok("fb_me_save", args)
                sent = self.peer.requests("/v1/fb/me")[-1]
                self.assertEqual(sent["method"], "POST")
                self.assertEqual(json.loads(sent["body"]), body)
                self.assertEqual(a.file("cache.json")["me"], me)
        self.assertEqual(a.ok("fb_rotate_code")["code"] != me["code"], True)
        self.assertEqual(a.file("cache.json")["me"]["code"], me["code"])

    def test_deleting_the_account(self):
        # A thread with B, who keeps an account: the service keeps it for B.
        self.svc.thread(KEY_A, KEY_B)
        self.svc.account(KEY_A, name="Аня")
        a = Instance(self, "a", KEY_A)
        # Held after its digest mismatches, the download stays queued until the deletion.
        dl = {"kind": "version", "id": 12, "thread_id": 42, "n": 3, "files": [],
              "expires_at": None, "layout": None, "created_at": 1, "fails": 5,
              "last_err": "sha256", "no_space": False}
        a.write("journal.json", {"v": 1, "ups": [], "dls": [dl],
                                 "msgs": [msg_job(3, "раз", stuck=True), msg_job(3, "два", stuck=True)]})
        a.start()
        a.ok("fb_activate")
        # A deletion the service refuses changes nothing here.
        self.peer.answer("/v1/fb/me", method="DELETE", status=500, times=1,
                         json={"error": "server_error"})
        self.assertEqual(a.err("fb_me_delete")["code"], "server_error")
        self.assertEqual(len(a.msgs()), 2)
        self.assertIsNone(a.file("prefs.json"))
        self.assertEqual(a.file("cache.json")["me"]["name"], "Аня")
        self.assertEqual([d for d in a.events.of("fb-event") if d["type"] == "off"], [])

        reply = a.ok("fb_me_delete")
        self.assertEqual(reply, {"threads_deleted": 0, "threads_kept_by_peer": 1})
        self.assertEqual(a.file("journal.json"), {"v": 0, "ups": [], "dls": [], "msgs": []})
        cache = a.file("cache.json")
        self.assertEqual({k: cache[k] for k in ("me", "links", "threads", "since", "asks", "seen")},
                         {"me": None, "links": None, "threads": {}, "since": 0, "asks": {}, "seen": {}})
        self.assertIsInstance(a.file("prefs.json")["off_at"], int)
        [note] = a.notes("fb.me.delete")
        self.assertEqual((note["detail"], note["ok"]), ("deleted=0 kept=1 dropped=3", True))
        a.events.wait_for("fb-event", lambda ds: {"type": "off", "off": True} in ds, "off", WAIT)
        harness.wait_for("the engine's end", a.engine_ended)
        asked = len(self.peer.requests("/v1/fb/me"))
        self.assertEqual(a.err("fb_activate"), {"http": 0, "code": "fb_off", "message": "",
                                                "data": None})
        self.assertEqual(len(self.peer.requests("/v1/fb/me")), asked)
        key_notes = [e for e in a.notes() if KEY_A in json.dumps(e)]
        self.assertEqual(key_notes, [])


class CrashTest(PeerBase):
    def test_kill_while_callers_queue(self):
        """kill -9 while eight callers queue messages: the journal always reads, and every job
        the program acknowledged is in it."""
        # The service cannot take messages now: every job stays queued.
        self.peer.answer("/v1/fb/threads/5/messages", method="POST", status=503,
                         json={"error": "server_error"})
        a = Instance(self, "a", KEY_A)
        acknowledged = set()
        rng = random.Random(92)
        for round_ in range(4):
            a.start(events=False)
            stop = threading.Event()
            lock = threading.Lock()

            def caller(n):
                i = 0
                while not stop.is_set():
                    i += 1
                    try:
                        status, value = a.app.call("fb_message_send",
                                                   {"threadId": 5, "text": f"{round_}-{n}-{i}"},
                                                   timeout=30)
                    except Exception:
                        return  # the program went away under the call
                    if status == 200 and value.get("queued"):
                        with lock:
                            acknowledged.add(value["job"])

            callers = [threading.Thread(target=caller, args=(n,)) for n in range(8)]
            for t in callers:
                t.start()
            target = len(acknowledged) + 8 + rng.randrange(8)
            harness.wait_for("some queued messages", lambda: len(acknowledged) >= target)
            os.kill(a.app.proc.pid, signal.SIGKILL)
            stop.set()
            for t in callers:
                t.join()
            a.app.proc.wait()
            a.stop()
            with open(os.path.join(a.engine, "journal.json"), encoding="utf-8") as f:
                journal = json.load(f)
            ids = {j["id"] for j in journal["msgs"]}
            self.assertLessEqual(acknowledged, ids)
        self.assertGreater(len(acknowledged), 32)


class TwoInstancesTest(PeerBase):
    def test_messages_between_two_accounts(self):
        thread = self.svc.thread(KEY_A, KEY_B)
        a = Instance(self, "a", KEY_A).start()
        b = Instance(self, "b", KEY_B).start(events=False)
        # B's engine runs; A's only once a message waits, so A's command is the one that
        # meets the service's absence first.
        b.ok("fb_activate")
        sent = a.ok("fb_message_send", {"threadId": thread, "text": "Привет, B"})
        seen = b.ok("fb_messages", {"threadId": thread})["messages"]
        self.assertEqual([(m["text"], m["mine"], m["id"]) for m in seen], [("Привет, B", False, sent["id"])])

        # The service goes away: the first try never gets an answer, nor do the next ones; the
        # message it made is answered again from the service's store once it is back.
        path = f"/v1/fb/threads/{thread}/messages"
        self.peer.fault(path, "close", method="POST", count=3)
        value = a.ok("fb_message_send", {"threadId": thread, "text": "Пока не дошло"})
        self.assertEqual(value["queued"], True)
        self.assertTrue(value["err"]["code"].startswith("net:"), value)
        a.events.wait_for("fb-event", lambda ds: any(d["type"] == "msg-sent" and
                                                     d["job"] == value["job"] for d in ds),
                          "the message after the service came back", WAIT)
        texts = [m["text"] for m in b.ok("fb_messages", {"threadId": thread})["messages"]]
        self.assertEqual(texts, ["Привет, B", "Пока не дошло"])
        posts = [r for r in self.peer.requests(path) if r["method"] == "POST"][1:]
        self.assertGreaterEqual(len(posts), 4)
        self.assertEqual({headers_of(r)["idempotency-key"] for r in posts}, {value["job"] + ".message"})
        # The message the first try made is the one the last try was answered with.
        self.assertEqual([r["replayed"] for r in posts], [False] + [True] * (len(posts) - 1))
        self.assertEqual(a.msgs(), [])
        # B answers; A reads it.
        b.ok("fb_message_send", {"threadId": thread, "text": "Получил"})
        mine = a.ok("fb_messages", {"threadId": thread, "after": sent["id"]})["messages"]
        self.assertEqual([(m["text"], m["mine"]) for m in mine],
                         [("Пока не дошло", True), ("Получил", False)])


if __name__ == "__main__":
    harness.main()
