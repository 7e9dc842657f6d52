#!/usr/bin/env python3
"""Generation requests to the maker's AI service through the real program's bridge, against the
local peer over TLS: what is sent and what never is, every refusal's code, message and retry
hint, transport faults, four download slots shared by six image answers, cancellation, and image
requests sent again after the program was killed or from a journal written here.

usage: agg_test.py VORN_EXECUTABLE"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import harness

sys.path.insert(0, harness.PEERS_DIR)
import client  # noqa: E402  (the local peer)

KEY = "sk-agg-5150"
GEN = "/v1/ai/generate"
WAIT = 120  # seconds an awaited condition may take on a loaded machine
SCALE = 5  # the test network's time_scale for the fault tests: a 45 s silence lasts 9 s here, still
# well past what a busy machine takes for an answer that does come
HOUR_MS = 3_600_000
ACCEPTED = {"accepted": {"offer": {"version": "1.1", "ui_text_sha256": "0" * 64, "lang": "ru",
                                   "at": "2026-01-01T00:00:00+00:00"}}}


def put_key(env, key=KEY):
    folder = os.path.join(env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "account.key")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, key.encode())
    os.close(fd)
    return path


def accept_offer(env):
    harness.write(os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "legal.json"),
                  json.dumps(ACCEPTED))


def journal_path(env):
    return os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "gen_waiting.json")


def journal(env):
    path = journal_path(env)
    return json.loads(harness.read(path)) if os.path.exists(path) else []


def req(key, kind="text", **extra):
    return {"req": {"idempotency_key": key, "kind": kind, "model": "m-1", **extra}}


def answer(result=None, **numbers):
    return {"result": result if result is not None else {"text": "готово"}, **numbers}


def picture_answer(size):
    """A successful image answer whose body is about `size` bytes."""
    return answer({"data": [{"b64_json": "A" * size, "seed": 7}]}, credits_charged=2,
                  credits_left=40)


class Running:
    """One page call running on a thread of its own: its (status, answer) once it is over."""

    def __init__(self, app, name, args):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(app, name, args), daemon=True)
        self.thread.start()

    def _run(self, app, name, args):
        try:
            self.result = app.call(name, args, timeout=600)
        except OSError as e:  # the program was killed under the call
            self.error = e

    def wait(self):
        self.thread.join(600)
        assert self.result is not None, f"the call never answered ({self.error})"
        return self.result


class Service(unittest.TestCase, harness.Calls):
    """One peer and one program for the class, on the peer's test network; each test resets the
    peer and uses keys of its own."""

    scale = SCALE

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        cls.peer = client.start(os.path.join(cls.root, "peer"))
        cls.env = harness.env_for(os.path.join(cls.root, "home"))
        put_key(cls.env)
        accept_offer(cls.env)
        cls.app = harness.Headless(cls.peer.env(cls.env, time_scale=cls.scale))
        cls.events = harness.Events(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.events.close()
        cls.app.stop()
        cls.peer.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.peer.reset()
        # A stall a test left running ends with it.
        self.addCleanup(self.peer.ctl, "POST", "/release_stalls")

    def sent(self, key=None):
        """The bodies the peer got on the generate path (for one idempotency key)."""
        out = [json.loads(e["body"]) for e in self.peer.requests(GEN)]
        return [b for b in out if key is None or b.get("idempotency_key") == key]

    def progress(self, key):
        return [(d["phase"], d["got"], d["total"]) for d in self.events.of("agg-progress")
                if d["key"] == key]

    def wait_events(self, what, pred):
        self.events.wait_for("agg-progress", pred, what, WAIT)

    def wait_sent(self, key, n=1):
        harness.wait_for(f"{n} requests for {key}", lambda: len(self.sent(key)) >= n, WAIT)


class Requests(Service):
    def test_the_body_holds_five_keys_and_the_account_key_goes_nowhere_else(self):
        self.peer.answer(GEN, method="POST", json=answer(credits_charged=1), times=1)
        got = self.ok("agg_generate", req("k-body", params=None, timeout_sec=5000, page="стр",
                                          extra_key={"ignored": True}))
        self.assertEqual(list(got), ["result", "credits_charged", "credits_left", "tokens_in",
                                     "tokens_out", "tokens_charged", "token_rate_kopecks"])
        [entry] = self.peer.requests(GEN)
        self.assertEqual(json.loads(entry["body"]), {"key": KEY, "idempotency_key": "k-body",
                                                     "kind": "text", "model": "m-1",
                                                     "params": {}})
        headers = {k.lower() for k, _ in entry["headers"]}
        self.assertFalse(headers & {"idempotency-key", "x-vorn-key", "authorization"}, headers)
        # An empty job cannot be cancelled, and the outcome still waits under the key.
        self.assertEqual(self.ok("job_peek", {"key": "k-body"}), {"ok": got})
        self.assertEqual(self.progress("k-body"), [("draw", 0, 0)])
        # The idempotency key is sent as given, blanks and all; only "image" is an image.
        self.peer.answer(GEN, method="POST", json=answer(), times=1)
        self.ok("agg_generate", req(" k-Image ", kind="Image", params={"n": 1}))
        self.assertEqual(self.sent(" k-Image ")[0]["params"], {"n": 1})
        self.assertEqual(self.progress(" k-Image "), [("draw", 0, 0)])
        self.assertEqual(journal(self.env), [])
        # An image request waits in the journal with its whole request, never the account key.
        self.peer.answer(GEN, method="POST", json=answer({"data": [{"b64_json": "QUJD"}]}),
                         times=1)
        self.ok("agg_generate", req("k-pic", kind="image", job="j-pic", page="холст",
                                    params={"prompt": "кот"}))
        [record] = journal(self.env)
        self.assertEqual(record["key"], "k-pic")
        self.assertEqual(record["job"], "j-pic")
        self.assertEqual(record["model"], "m-1")
        self.assertEqual(record["req"], {"idempotency_key": "k-pic", "timeout_sec": None,
                                         "kind": "image", "model": "m-1",
                                         "params": {"prompt": "кот"}, "job": "j-pic",
                                         "page": "холст"})
        self.assertNotIn(KEY, harness.read(journal_path(self.env)))
        report = self.ok("net_report")
        self.assertIn("агрегатор: https://maker.test/v1/ai/generate -> 200", report)
        for secret in (KEY, "кот", "QUJD"):
            self.assertNotIn(secret, report)
        self.ok("job_ack", {"key": "k-pic"})
        self.assertEqual(journal(self.env), [])

    def test_answers_are_read_leniently_and_reduced_to_what_the_page_needs(self):
        full = {"data": [{"b64_json": "A", "seed": 1}, {"url": "u"}, 5, {"b64_json": 7},
                         {"b64_json": "B"}], "text": "hi", "extra": True}
        zeros = {"credits_charged": 0, "credits_left": 0, "tokens_in": 0, "tokens_out": 0,
                 "tokens_charged": None, "token_rate_kopecks": None}
        cases = [
            ("reduced", answer(full, credits_charged=-2, credits_left=9, tokens_in=3,
                               tokens_out=4, tokens_charged=12, token_rate_kopecks=15),
             {"result": {"data": [{"b64_json": "A"}, {"b64_json": "B"}], "text": "hi"},
              "credits_charged": -2, "credits_left": 9, "tokens_in": 3, "tokens_out": 4,
              "tokens_charged": 12.0, "token_rate_kopecks": 15}),
            ("numbers that do not count", answer({"data": []}, credits_charged=3.5,
                                                 credits_left="5", tokens_in=2 ** 63,
                                                 tokens_charged="1", token_rate_kopecks=1.5),
             {"result": {}, **zeros}),
            ("no result", {"credits_left": 1, "tokens_charged": 0.25},
             {"result": {}, **zeros, "credits_left": 1, "tokens_charged": 0.25}),
            ("an array", [1, {"result": {"text": "x"}}], {"result": {}, **zeros}),
        ]
        for what, body, want in cases:
            with self.subTest(what):
                self.peer.answer(GEN, method="POST", json=body, times=1)
                self.assertEqual(self.ok("agg_generate", req("k-lenient " + what)), want)


class Refusals(Service):
    def test_refusals_read_as_code_message_and_retry_hint(self):
        fixed_5xx = "не получилось сгенерировать, попробуйте ещё раз"
        relogin = "ключ аккаунта не принят — войдите в аккаунт заново"
        rows = [
            # (status, json or text body, headers) -> (code, message, retry), network-log line
            (400, {"detail": "плохой промпт"}, {}, (400, "запрос не принят сервером: плохой промпт", 0)),
            (401, "", {}, (401, relogin, 0), "агрегатор: 401 от сервера — (тело пустое)"),
            (401, "ключ\u0007 от\u0085озван", {}, (401, relogin + ": ключ\u0007 от\u0085озван", 0),
             "агрегатор: 401 от сервера — ключ отозван"),
            (401, {"message": "я" * 170}, {}, (401, relogin + ": " + "я" * 170, 0),
             "агрегатор: 401 от сервера — " + "я" * 160),
            (402, {"detail": "  мало кредитов \n"}, {}, (402, "недостаточно средств: мало кредитов", 0)),
            (402, {"detail": {"message": "нужно 5"}}, {}, (402, "недостаточно средств: нужно 5", 0)),
            (402, {"detail": {"code": 3}, "message": "сверху"}, {},
             (402, "недостаточно средств: сверху", 0)),
            (409, "", {}, (409, "этот запрос уже выполняется", 0)),
            (413, {"error": "too big", "reason": "ignored"}, {}, (413, "запрос слишком большой: too big", 0)),
            (500, "упал воркер", {}, (500, fixed_5xx + ": упал воркер", 0)),
            (500, "<html>oops</html>", {}, (500, fixed_5xx, 0)),
            (500, "{not json", {}, (500, fixed_5xx, 0)),
            (500, "ы" * 201, {}, (500, fixed_5xx, 0)),
            (500, "ы" * 200, {}, (500, fixed_5xx + ": " + "ы" * 200, 0)),
            (502, "", {"Retry-After": "+7"}, (502, fixed_5xx, 7)),
            (503, {"retry_after_seconds": 0}, {"Retry-After": "30"}, (503, fixed_5xx, 30)),
            (504, {"retry_after_seconds": 12}, {"Retry-After": "30"}, (504, fixed_5xx, 12)),
            (404, {"error": "нет такого"}, {}, (404, "сервер отказал: нет такого", 0)),
            (451, {"error": "rkn_pending", "message": "  ждём решения ", "retry_after_seconds": 9},
             {}, (451, "rkn_pending:ждём решения", 0)),
            (451, {"error": "blocked", "message": "по закону", "retry_after_seconds": 30},
             {"Retry-After": "30"}, (451, "сервер отказал: по закону", 0)),
            (429, {"error": "hourly_limit_reached", "limit": 20, "kind": "ImaGe-Video"}, {},
             (429, "hourly_limit_reached:20:maeideo", 0)),
            (429, {"error": "hourly_limit_reached", "limit": 2.5, "kind": 5}, {},
             (429, "hourly_limit_reached:0:", 0)),
            (429, {"error": "hourly_limit_reached", "kind": "abcdefghijklmnopqrstuvwxyz"},
             {"Retry-After": "60"}, (429, "hourly_limit_reached:0:abcdefghijklmnop", 60)),
            (429, {"error": "slow down"}, {"Retry-After": "-3"}, (429, "лимит генераций достигнут: slow down", 0)),
            (429, {"error": "slow down"}, {"Retry-After": "1e3"}, (429, "лимит генераций достигнут: slow down", 0)),
            (429, {"error": "slow down"}, {"Retry-After": "Wed, 21 Oct 2026 07:28:00 GMT"},
             (429, "лимит генераций достигнут: slow down", 0)),
            (429, {"retry_after_seconds": 12.5}, {"Retry-After": " 5 "}, (429, "лимит генераций достигнут", 5)),
        ]
        for row in rows:
            status, body, headers, (code, message, retry) = row[:4]
            with self.subTest(status=status, body=str(body)[:40], headers=headers):
                desc = {"json": body} if isinstance(body, dict) else {"body": body}
                self.peer.answer(GEN, method="POST", status=status, headers=headers, times=1,
                                 **desc)
                got = self.err("agg_generate", req("k-refused", job="j-refused"))
                self.assertEqual(got, {"code": code, "message": message,
                                       "retry_after_seconds": retry})
                # The registry holds the same failure.
                self.assertEqual(self.ok("job_peek", {"key": "k-refused"}), {"err": got})
                if len(row) > 4:
                    self.assertEqual(self.ok("net_report").count(row[4] + "\n"), 1, row[4])
        self.assertEqual(len(self.sent("k-refused")), len(rows))

    def test_transport_faults_and_unreadable_answers(self):
        cases = [
            ("a head past the deadline", {"fault": "stall_head", "seconds": 600},
             {"timeout_sec": 10}, "сервер не ответил за 30 с"),
            ("a body gone silent", {"fault": "stall_body", "seconds": 600}, {},
             "связь замолчала: 45 с без новых данных"),
            ("a cut body", {"fault": "cut"}, {}, "связь оборвалась: "),
            ("a closed connection", {"fault": "close"}, {}, "сервер недоступен: "),
            ("null", {"fault": "bad_body", "kind": "null"}, {}, "ответ сервера не разбирается"),
            ("empty", {"fault": "bad_body", "kind": "empty"}, {}, "ответ сервера не разбирается"),
            ("a word", {"fault": "bad_body", "kind": "not_json"}, {}, "ответ сервера не разбирается"),
        ]
        for what, fault, extra, want in cases:
            with self.subTest(what):
                self.peer.ctl("POST", "/fault", {"path": GEN, **fault})
                # A key of its own: the service answers a repeated key with its stored answer.
                got = self.err("agg_generate", req("k-fault " + what, **extra))
                self.assertEqual(got["code"], 0, got)
                self.assertEqual(got["retry_after_seconds"], 0, got)
                if want.endswith(": "):
                    self.assertTrue(got["message"].startswith(want), got)
                    self.assertGreater(len(got["message"]), len(want), got)
                else:
                    self.assertEqual(got["message"], want)
                self.peer.ctl("POST", "/release_stalls")
        # A JSON array is an answer: nothing in it counts.
        self.peer.fault(GEN, "bad_body", kind="wrong_shape")
        self.assertEqual(self.ok("agg_generate", req("k-fault array"))["result"], {})

    def test_nothing_is_sent_without_a_key_an_accepted_offer_or_an_idempotency_key(self):
        key_file = put_key(self.env)
        os.remove(key_file)
        try:
            got = self.err("agg_generate", req("k-nokey", kind="image", job="j-nokey"))
        finally:
            put_key(self.env)
        self.assertEqual(got, {"code": 401, "retry_after_seconds": 0,
                               "message": "ключ аккаунта не сохранён — войдите в аккаунт"})
        self.assertEqual(self.ok("job_peek", {"key": "k-nokey"}), {"err": got})
        # Blank: the internal-error text, and no entry to wait on.
        got = self.err("agg_generate", req(" \t", kind="image", job="j-blank"))
        self.assertEqual(got, {"code": 0, "retry_after_seconds": 0,
                               "message": "внутренняя ошибка: запрос без ключа идемпотентности"})
        self.assertEqual([p["key"] for p in self.ok("job_pending")].count(" \t"), 0)
        # A deadline below zero or with a fraction is refused before the command runs.
        for bad, cause in ((-5, "invalid value: integer `-5`, expected u64"),
                           (2.5, "invalid type: floating point `2.5`, expected u64")):
            self.assertEqual(self.err("agg_generate", req("k-bad", kind="image", timeout_sec=bad)),
                             "invalid args `req` for command `agg_generate`: " + cause)
        self.assertEqual(self.ok("job_peek", {"key": "k-bad"}), None)
        self.assertEqual(self.sent(), [])
        self.ok("job_ack", {"key": "k-nokey"})
        self.assertEqual(journal(self.env), [])

        # The offer not accepted: refused before anything happens.
        env = harness.env_for(os.path.join(self.root, "no-offer"))
        put_key(env)
        app = harness.Headless(self.peer.env(env))
        try:
            status, got = app.call("agg_generate", req("k-offer", kind="image", job="j-offer"))
            self.assertEqual((status, got), (400, {"code": 451, "message": "legal:offer",
                                                   "retry_after_seconds": 0}))
            self.assertEqual(app.call("job_pending")[1], [])
            self.assertEqual(journal(env), [])
        finally:
            app.stop()
        self.assertEqual(self.sent(), [])


class Downloads(Service):
    """Stalls held until the test releases them: the body's silence limit stays at its 45 s."""

    scale = 1

    def loading(self, keys):
        """Keys of `keys` whose answer has begun loading."""
        return {d["key"] for d in self.events.of("agg-progress")
                if d["key"] in keys and d["phase"] == "load"}

    def start_images(self, keys, job_prefix):
        return {k: Running(self.app, "agg_generate", req(k, kind="image", job=job_prefix + k))
                for k in keys}

    def test_six_image_answers_share_four_download_slots(self):
        body = picture_answer(300_000)
        total = len(json.dumps(body))
        self.peer.answer(GEN, method="POST", json=body)
        self.peer.fault(GEN, "stall_body", count=6, seconds=600)
        keys = [f"k-six-{i}" for i in range(6)]
        calls = self.start_images(keys, "j-")
        self.wait_events("four loading, two queued", lambda ds: (
            len({d["key"] for d in ds if d["key"] in keys and d["phase"] == "load"}) == 4 and
            len({d["key"] for d in ds if d["key"] in keys and d["phase"] == "queue"}) == 2))
        queued = {d["key"] for d in self.events.of("agg-progress") if d["phase"] == "queue"}
        self.assertFalse(queued & self.loading(keys))
        self.peer.ctl("POST", "/release_stalls")
        for k, call in calls.items():
            status, got = call.wait()
            self.assertEqual(status, 200, got)
            self.assertEqual(got["result"], {"data": [{"b64_json": "A" * 300_000}]})
        # In the order the events went out, at most four answers load at once.
        loading, most = set(), 0
        for d in self.events.of("agg-progress"):
            if d["key"] not in keys or d["phase"] != "load":
                continue
            if d["got"] == 0:
                loading.add(d["key"])
            if d["got"] == d["total"]:
                loading.discard(d["key"])
            most = max(most, len(loading))
        self.assertEqual(most, 4)
        for k in keys:
            phases = self.progress(k)
            self.assertEqual([p for p, _, _ in phases].count("draw"), 1, k)
            self.assertEqual(phases[0], ("draw", 0, 0), k)
            loads = [p for p in phases if p[0] == "load"]
            first = 2 if k in queued else 1
            if k in queued:
                self.assertEqual(phases[1], ("queue", 0, total), k)
            self.assertEqual(phases[first], ("load", 0, total), k)
            self.assertEqual(loads[-1], ("load", total, total), k)
            self.assertEqual(len(phases), first + len(loads), k)
            self.assertEqual([g for _, g, _ in loads], sorted(g for _, g, _ in loads), k)

    def test_a_cancel_while_the_service_works_frees_the_slot(self):
        body = picture_answer(100_000)
        self.peer.answer(GEN, method="POST", json=body)
        for fault, seen in (("stall_head", "the request at the peer"),
                            ("stall_body", "the answer loading")):
            with self.subTest(fault):
                key = "k-cancel-" + fault
                self.peer.fault(GEN, fault, seconds=600)
                call = Running(self.app, "agg_generate", req(key, kind="image", job="j-" + key))
                if fault == "stall_head":
                    self.wait_sent(key)
                else:
                    self.wait_events(seen, lambda ds: any(d["key"] == key and d["phase"] == "load"
                                                          for d in ds))
                self.assertTrue(self.ok("abort_job", {"key": "j-" + key}))
                cancelled = {"code": 0, "message": "Запрос отменён", "retry_after_seconds": 0}
                self.assertEqual(call.wait(), (400, cancelled))
                self.assertEqual(self.ok("job_peek", {"key": key}), {"err": cancelled})
                self.assertIn(key, [r["key"] for r in journal(self.env)])
        # A second request under the same job cancels the first.
        self.peer.fault(GEN, "stall_head", seconds=600)
        first = Running(self.app, "agg_generate", req("k-same-1", job="j-same"))
        self.wait_sent("k-same-1")
        self.assertEqual(self.ok("agg_generate", req("k-same-2", job="j-same"))["result"],
                         {"data": [{"b64_json": "A" * 100_000}]})
        self.assertEqual(first.wait()[1]["message"], "Запрос отменён")
        # Four more answers load at once: the cancelled ones hold no slot.
        self.peer.fault(GEN, "stall_body", count=4, seconds=600)
        keys = [f"k-after-{i}" for i in range(4)]
        calls = self.start_images(keys, "j-")
        self.wait_events("four loading", lambda ds: len(
            {d["key"] for d in ds if d["key"] in keys and d["phase"] == "load"}) == 4)
        self.assertEqual([d for d in self.events.of("agg-progress")
                          if d["key"] in keys and d["phase"] == "queue"], [])
        self.peer.ctl("POST", "/release_stalls")
        for call in calls.values():
            self.assertEqual(call.wait()[0], 200)


class Restarts(unittest.TestCase):
    """A program killed during an image request, and journals written by the test: each start has
    its own folders and peer."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.peer = client.start(os.path.join(self.root, "peer"))
        self.addCleanup(self.peer.stop)
        self.env = harness.env_for(os.path.join(self.root, "home"))
        put_key(self.env)
        accept_offer(self.env)

    def start(self):
        app = harness.Headless(self.peer.env(self.env))
        self.addCleanup(app.stop)
        return app

    def sent(self, key):
        return [e for e in self.peer.requests(GEN) if json.loads(e["body"])["idempotency_key"] == key]

    def test_a_request_killed_mid_answer_is_answered_after_the_restart_with_one_charge(self):
        body = picture_answer(200_000)
        self.peer.answer(GEN, method="POST", json=body)
        self.peer.fault(GEN, "stall_body", seconds=600)
        first = self.start()
        events = harness.Events(first)
        call = Running(first, "agg_generate", req("k-kill", kind="image", job="j-kill",
                                                  page="холст", params={"prompt": "сад"}))
        events.wait_for("agg-progress", lambda ds: any(d["phase"] == "load" for d in ds),
                        "the answer loading", WAIT)
        first.proc.kill()
        first.proc.wait()
        events.close()
        call.thread.join(WAIT)
        [record] = json.loads(harness.read(journal_path(self.env)))
        self.assertEqual(record["key"], "k-kill")

        # The answer is held at the peer until the new program's events are listened to.
        self.peer.fault(GEN, "stall_head", seconds=600)
        second = self.start()
        events = harness.Events(second)
        self.addCleanup(events.close)
        harness.wait_for("the request sent again", lambda: len(self.sent("k-kill")) == 2, WAIT)
        self.peer.ctl("POST", "/release_stalls")
        events.wait_for("agg-progress", lambda ds: any(
            d["phase"] == "load" and d["got"] == d["total"] > 0 for d in ds), "the whole answer",
            WAIT)
        self.assertEqual({(d["key"], d["job"]) for d in events.of("agg-progress")},
                         {("k-kill", "j-kill")})
        once, again = self.sent("k-kill")
        self.assertEqual(json.loads(once["body"]), json.loads(again["body"]))
        self.assertTrue(again["replayed"])
        self.assertEqual(self.peer.ai_charges(), {"k-kill": 1})
        status, pending = second.call("job_pending")
        [entry] = [p for p in pending if p["key"] == "k-kill"]
        self.assertEqual((entry["kind"], entry["page"], entry["job"], entry["started_ms"]),
                         ("agg", "restored", "j-kill", record["started_ms"]))
        status, got = second.call("job_claim", {"key": "k-kill"})
        self.assertEqual(status, 200, got)
        self.assertEqual(got["result"], {"data": [{"b64_json": "A" * 200_000}]})
        self.assertEqual((got["credits_charged"], got["credits_left"]), (2, 40))
        # The record waits for the page's acknowledgement.
        self.assertEqual([r["key"] for r in journal(self.env)], ["k-kill"])

    def test_a_journal_written_here_is_expired_dropped_or_sent_again(self):
        now = int(time.time() * 1000)

        def record(key, started_ms, **req_over):
            request = {"idempotency_key": key, "timeout_sec": None, "kind": "image",
                       "model": "m-2", "params": {"n": key}, "job": "j-" + key, "page": "p"}
            request.update(req_over)
            return {"key": key, "job": "j-" + key, "model": "m-2", "started_ms": started_ms,
                    "req": {k: v for k, v in request.items() if v is not ...}}

        records = [
            record("k-young", now - 2 * HOUR_MS + 60_000),
            record("k-old", now - 2 * HOUR_MS),
            record("k-future", now + 10 * 60_000),
            record("k-nokind", now - 60_000, kind=...),
            {**record("k-array", now - 60_000),
             "req": ["k-array", 45, "text", "m-3", None, "j-k-array", "p"]},
            record("k-wrongtype", now - 60_000, timeout_sec=2.5),
        ]
        harness.write(journal_path(self.env), json.dumps(records))
        self.peer.answer(GEN, method="POST", json=answer())
        app = self.start()
        resent = ["k-young", "k-future", "k-array"]
        harness.wait_for("three requests sent again",
                         lambda: all(self.sent(k) for k in resent), WAIT)
        for key in resent:
            status, got = app.call("job_claim", {"key": key})
            self.assertEqual((status, got["result"]), (200, {"text": "готово"}), key)
        bodies = {json.loads(e["body"])["idempotency_key"]: json.loads(e["body"])
                  for e in self.peer.requests(GEN)}
        self.assertEqual(set(bodies), set(resent))
        self.assertEqual(bodies["k-young"], {"key": KEY, "idempotency_key": "k-young",
                                             "kind": "image", "model": "m-2",
                                             "params": {"n": "k-young"}})
        self.assertEqual(bodies["k-array"]["params"], {})
        self.assertEqual(bodies["k-array"]["kind"], "text")
        status, pending = app.call("job_pending")
        [old] = [p for p in pending if p["key"] == "k-old"]
        self.assertTrue(old["expired"])
        self.assertEqual(app.call("job_peek", {"key": "k-old"})[1],
                         {"err": {"code": 410, "message": "gen:expired", "retry_after_seconds": 0}})
        # The unreadable requests left the journal; the rest wait for the page.
        self.assertEqual([r["key"] for r in journal(self.env)],
                         ["k-young", "k-old", "k-future", "k-array"])


if __name__ == "__main__":
    harness.main()
