#!/usr/bin/env python3
"""The terms state as the real executable keeps it in legal.json, and its delivery to the local
peer playing the maker's server."""
import json
import os
import subprocess
import threading
import time

import harness

KEY = "key-1234567890"
WAIT = 120


def sha256sum(text):
    out = subprocess.run(["sha256sum"], input=text.encode(), capture_output=True, check=True)
    return out.stdout.split()[0].decode()


class Base(harness.Base, harness.Calls):
    def setUp(self):
        super().setUp()
        self.legal = os.path.join(self.data, "legal.json")
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        super().tearDown()

    def put_key(self, key=KEY):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "account.key")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, key.encode())
        os.close(fd)

    def put_legal(self, text):
        os.makedirs(self.data, exist_ok=True)
        with open(self.legal, "w", encoding="utf-8") as f:
            f.write(text)

    def read_legal(self):
        with open(self.legal, encoding="utf-8") as f:
            return f.read()

    def start(self, env=None):
        self.app = harness.Headless(env or self.env)
        return self.app

    def assert_file_form(self):
        text = self.read_legal()
        self.assertEqual(text, json.dumps(json.loads(text), indent=2, ensure_ascii=False))
        return json.loads(text)


ACC = {"version": "1.1", "ui_text_sha256": "0" * 64, "lang": "ru", "at": "2026-01-01T00:00:00+00:00"}


class FileTest(Base):
    def test_fixtures_read_or_start_empty_and_the_next_change_writes_the_whole_form(self):
        cases = [
            ("missing keys", json.dumps({"accepted": {"offer": ACC}}), True),
            ("empty object", "{}", True),
            ("a key twice", '{"accepted": {}, "accepted": {"offer": %s}}' % json.dumps(ACC), False),
            ("versions_at null", json.dumps({"accepted": {"offer": ACC}, "versions_at": None}), False),
            ("acceptance without lang",
             json.dumps({"accepted": {"offer": {k: v for k, v in ACC.items() if k != "lang"}}}), False),
        ]
        for i, (what, text, usable) in enumerate(cases):
            with self.subTest(what):
                self.env = harness.env_for(os.path.join(self.root, str(i)))
                self.data = os.path.join(self.env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
                self.legal = os.path.join(self.data, "legal.json")
                self.put_legal(text)
                self.start()
                view = self.ok("legal_state")
                self.assertEqual(view["needs_offer"], not (usable and "offer" in text))
                self.ok("legal_set_crash_anon", {"on": False})
                on_disk = self.assert_file_form()
                self.assertEqual(list(on_disk), ["accepted", "models", "queue", "versions", "urls",
                                                 "versions_at", "crash_anon", "asked"])
                self.assertIs(on_disk["crash_anon"], False)
                asides = [n for n in os.listdir(self.data) if n.startswith("legal.unreadable-")]
                if usable:
                    self.assertEqual(asides, [])
                else:
                    # The damaged file is kept aside, byte for byte.
                    self.assertEqual(len(asides), 1)
                    with open(os.path.join(self.data, asides[0]), encoding="utf-8") as f:
                        self.assertEqual(f.read(), text)
                self.app.stop()
                self.app = None

    def test_accept_records_the_digest_of_the_shown_text(self):
        self.start()
        text = "Публичная оферта\n  with blanks  \n"
        view = self.ok("legal_accept", {"doc": "offer", "text": text, "lang": "ru"})
        self.assertFalse(view["needs_offer"])
        self.assertEqual(view["pending"], 1)
        on_disk = self.assert_file_form()
        self.assertEqual(on_disk["accepted"]["offer"]["ui_text_sha256"], sha256sum(text))
        [entry] = on_disk["queue"]
        self.assertEqual(list(entry), ["action", "doc", "version", "ui_text_sha256", "lang",
                                       "app_version", "at", "email"])
        self.assertTrue(entry["at"].endswith("+00:00"))
        self.assertEqual(self.err("legal_accept", {"doc": "License", "text": "", "lang": "ru"}),
                         "неизвестный документ: License")

    def test_notices_file_lies_beside_the_program(self):
        self.start()
        path = self.ok("notices_path")
        self.assertEqual(os.path.dirname(path), os.path.dirname(harness.EXE))
        self.assertTrue(os.path.isfile(path))


class DeliveryTest(Base):
    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.net_env = self.peer.env(self.env)

    def accepting(self, paths=("/v1/legal/accept", "/v1/legal/revoke")):
        # Scripted answers queue up: a test puts its refusals first.
        for path in paths:
            self.peer.answer(path, method="POST", json={"ok": True})

    def posts(self):
        return [(r["path"], json.loads(r["body"])) for r in self.peer.requests()
                if r["path"].startswith("/v1/legal/")]

    def wait_posts(self, n):
        end = time.monotonic() + WAIT
        while len(self.posts()) < n:
            self.assertLess(time.monotonic(), end, f"waited for {n} requests: {self.posts()}")
            time.sleep(0.05)

    def test_no_key_sends_nothing(self):
        self.start(self.net_env)
        for doc in ("offer", "privacy", "license"):
            self.ok("legal_accept", {"doc": doc, "text": doc, "lang": "ru"})
        self.assertEqual(self.ok("legal_flush"), 3)
        self.assertEqual(self.posts(), [])

    def test_a_pass_delivers_in_order_and_tells_the_page(self):
        self.put_key()
        self.accepting()
        # Accepted before this run, delivered now.
        self.put_legal(json.dumps({"queue": [
            {"action": "accept", "doc": "offer", "version": "1.1", "ui_text_sha256": "ab" * 32,
             "lang": "ru", "app_version": "0.9.296", "at": "t1", "email": ""},
            {"action": "revoke", "doc": "consent_mailing", "version": "1.0", "lang": "ru",
             "at": "t2"},
            {"action": "accept", "doc": "consent_mailing", "version": "1.1",
             "ui_text_sha256": "cd" * 32, "lang": "en", "app_version": "0.9.296", "at": "t3",
             "email": " a@b.c "}]}))
        app = self.start(self.net_env)
        events = harness.Events(app)
        self.addCleanup(events.close)
        self.assertEqual(self.ok("legal_flush"), 0)
        self.assertEqual(self.posts(), [
            ("/v1/legal/accept", {"docs": [{"doc": "offer", "version": "1.1"}],
                                  "license_key": KEY,
                                  "meta": {"app_version": "0.9.296", "lang": "ru", "ui": "ab" * 32},
                                  "source": "app"}),
            ("/v1/legal/revoke", {"doc": "consent_mailing", "license_key": KEY}),
            ("/v1/legal/accept", {"docs": [{"doc": "consent_mailing", "version": "1.1"}],
                                  "license_key": KEY,
                                  "meta": {"app_version": "0.9.296", "email": "a@b.c", "lang": "en",
                                           "ui": "cd" * 32},
                                  "source": "app"})])
        # Bodies go with their keys in byte order, compact, and carry no key header.
        for r in self.peer.requests():
            if r["path"].startswith("/v1/legal/"):
                self.assertEqual(r["body"], json.dumps(json.loads(r["body"]), sort_keys=True,
                                                       separators=(",", ":"), ensure_ascii=False))
                self.assertNotIn("x-vorn-key", [h[0].lower() for h in r["headers"]])
        events.wait_for("legal-sent", lambda e: e, "the delivered acceptances")
        self.assertEqual(events.of("legal-sent"), [{"docs": ["offer", "consent_mailing"]}])
        self.assertEqual(self.assert_file_form()["queue"], [])

    def test_a_refused_entry_waits_for_the_next_pass(self):
        self.peer.answer("/v1/legal/accept", method="POST", status=409, json={"error": "x"}, times=1)
        self.accepting()
        self.start(self.net_env)
        # Queued without a key, then delivered in one pass with the key in place. The passes the
        # acceptances start may run late on a busy machine; a new run leaves none of them to meet
        # the key and turn the test's own pass away.
        self.ok("legal_accept", {"doc": "offer", "text": "o", "lang": "ru"})
        self.ok("legal_accept", {"doc": "privacy", "text": "p", "lang": "ru"})
        self.app.stop()
        self.app = None
        self.put_key()
        app = self.start(self.net_env)
        events = harness.Events(app)
        self.addCleanup(events.close)
        self.assertEqual(self.ok("legal_flush"), 1)
        events.wait_for("legal-sent", lambda e: e, "the second acceptance")
        self.assertEqual(events.of("legal-sent"), [{"docs": ["privacy"]}])
        [left] = self.assert_file_form()["queue"]
        self.assertEqual(left["doc"], "offer")
        self.assertEqual(self.ok("legal_flush"), 0)

    def stall_first_accept(self):
        # Held until the test releases it, so its own calls land while the pass waits for its
        # answer however slow the machine (the program's own request limit is 15 s).
        self.peer.fault("/v1/legal/accept", "stall_head", method="POST", seconds=3600)

    def test_two_passes_at_once_and_a_revocation_during_a_pass(self):
        self.put_key()
        self.stall_first_accept()
        self.accepting()
        app = self.start(self.net_env)
        # The acceptance starts a pass of its own, which stalls at the peer.
        self.ok("legal_accept", {"doc": "offer", "text": "o", "lang": "ru"})
        self.wait_posts(1)
        # A second pass meanwhile answers the queue at once and sends nothing.
        self.assertEqual(self.ok("legal_flush"), 1)
        # The revocation meets an acceptance that may already be on its way: it is queued.
        view = self.ok("legal_revoke", {"doc": "offer", "lang": "ru"})
        self.assertEqual(view["pending"], 1)
        self.peer.ctl("POST", "/release_stalls", {})
        # Once the stalled pass is over, the revocation goes too.
        end = time.monotonic() + WAIT
        while self.ok("legal_flush") != 0:
            self.assertLess(time.monotonic(), end)
            time.sleep(0.1)
        paths = [p for p, _ in self.posts()]
        self.assertEqual(paths[0], "/v1/legal/accept")
        self.assertEqual(paths[-1], "/v1/legal/revoke")
        on_disk = self.assert_file_form()
        self.assertEqual(on_disk["queue"], [])
        self.assertNotIn("offer", on_disk["accepted"])

    def test_an_acceptance_given_during_a_pass_is_sent_by_that_pass(self):
        self.put_key()
        self.stall_first_accept()
        self.accepting()
        app = self.start(self.net_env)
        events = harness.Events(app)
        self.addCleanup(events.close)
        self.ok("legal_accept", {"doc": "license", "text": "l", "lang": "ru"})
        self.wait_posts(1)
        # Its own pass is turned away while the first one waits at the peer.
        self.ok("legal_accept", {"doc": "consent_telemetry", "text": "t", "lang": "ru"})
        self.peer.ctl("POST", "/release_stalls", {})
        # Nothing else asks for a pass: the running one takes another turn.
        self.wait_posts(2)
        self.assertEqual([b["docs"][0]["doc"] for _, b in self.posts()],
                         ["license", "consent_telemetry"])
        events.wait_for("legal-sent", lambda e: {"docs": ["consent_telemetry"]} in e,
                        "the second turn's acceptance")
        self.assertEqual(events.of("legal-sent"),
                         [{"docs": ["license"]}, {"docs": ["consent_telemetry"]}])
        self.assertEqual(self.assert_file_form()["queue"], [])

    def test_revoking_after_a_delivered_acceptance_reaches_the_server(self):
        self.put_key()
        self.peer.answer("/v1/legal/accept", method="POST", json={"ok": True}, times=1)
        self.peer.answer("/v1/legal/accept", method="POST", status=503, json={})
        self.accepting(["/v1/legal/revoke"])
        self.start(self.net_env)
        self.ok("legal_accept", {"doc": "privacy", "text": "p", "lang": "ru"})
        end = time.monotonic() + WAIT
        while self.ok("legal_flush") != 0 or not self.posts():
            self.assertLess(time.monotonic(), end)
            time.sleep(0.1)
        # A newer acceptance that never reached the server (503 from now on), then a revocation.
        self.ok("legal_accept", {"doc": "privacy", "text": "p2", "lang": "ru"})
        self.ok("legal_revoke", {"doc": "privacy", "lang": "ru"})
        self.app.stop()
        self.app = None
        # Across a restart as well.
        self.start(self.net_env)
        self.assertEqual(self.ok("legal_flush"), 0)
        self.assertEqual(self.posts()[-1], ("/v1/legal/revoke", {"doc": "privacy", "license_key": KEY}))

    def test_document_versions(self):
        self.start(self.net_env)
        self.peer.answer("/legal/versions.json", method="GET", json={"documents": {
            "offer": {"version": " 2.0 ", "url": "https://maker.test/offer"}, "privacy": {}}}, times=1)
        view = self.ok("legal_versions")
        self.assertEqual(view["versions"], {"offer": "2.0", "privacy": None})
        self.assertEqual(view["urls"], {"offer": "https://maker.test/offer"})
        self.assertTrue(view["needs_offer"])
        on_disk = self.assert_file_form()
        self.assertTrue(on_disk["versions_at"].endswith("+00:00"))
        for answer, code in [({"status": 500, "json": {}}, "http:500"),
                             ({"status": 200, "body": "not json"}, "net:parse")]:
            with self.subTest(code):
                self.peer.answer("/legal/versions.json", method="GET", times=1, **answer)
                self.assertEqual(self.err("legal_versions"), code)
                self.assertEqual(self.assert_file_form()["versions"], {"offer": "2.0", "privacy": None})
        [r] = self.peer.requests("/legal/versions.json")[:1]
        self.assertEqual(r["method"], "GET")


if __name__ == "__main__":
    harness.main()
