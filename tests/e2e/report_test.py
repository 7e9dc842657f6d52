#!/usr/bin/env python3
"""action_log.json and crash_report.json as the real executable writes them, read back by Python."""
import http.client
import json
import os
import random
import shutil
import signal
import threading
import time

import harness

VERSION = "0.9.296"


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def entry(name, t=1000, area="app", kind="ui", detail=None, ok=None):
    e = {"t": t, "area": area, "kind": kind, "name": name}
    if detail is not None:
        e["detail"] = detail
    if ok is not None:
        e["ok"] = ok
    return e


class Base(harness.Base):
    def setUp(self):
        super().setUp()
        self.env["USER"] = "tester"
        self.env.pop("USERNAME", None)
        self.log_file = os.path.join(self.data, "action_log.json")
        self.crash_file = os.path.join(self.data, "crash_report.json")

    def invoke(self, name, args=None):
        return harness.invoke(self.env, name, *([json.dumps(args)] if args is not None else []))[1]

    def read_text(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def log_on_disk(self):
        return json.loads(self.read_text(self.log_file))

    def put(self, name, value):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, name), "w", encoding="utf-8") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))


class ActionLogTest(Base):
    def test_start_entry_in_the_exact_file_form(self):
        before = int(time.time() * 1000)
        out = self.invoke("actionlog_snapshot")["ok"]
        self.assertEqual(len(out), 1)
        start = out[0]
        self.assertEqual(list(start), ["t", "area", "kind", "name", "detail"])
        self.assertEqual({k: v for k, v in start.items() if k != "t"},
                         {"area": "app", "kind": "app", "name": "app.start",
                          "detail": f"prev_exit=clean version={VERSION}"})
        self.assertGreaterEqual(start["t"], before)
        self.assertEqual(self.read_text(self.log_file), compact(out))
        self.assertFalse(os.path.exists(self.log_file + ".tmp"))

    def test_push_counts_and_errors_reach_the_disk(self):
        self.assertEqual(self.invoke("actionlog_push", {"entries": []}), {"ok": 0})
        pushed = [entry("notes.open", 5, "notes"), entry("Bad.name", 6),
                  entry("save.failed", 7, "manage", "error", "code=5 x=2", False)]
        self.assertEqual(self.invoke("actionlog_push", {"entries": pushed}), {"ok": 2})
        # No final write at exit: what is on disk was written when the error came in.
        on_disk = self.log_on_disk()
        self.assertEqual(on_disk[-2:], [pushed[0], pushed[2]])
        self.assertEqual([e["name"] for e in on_disk[:-2]], ["app.start", "app.start"])

    def test_a_bad_element_fails_the_whole_call(self):
        for entries, cause in [
            ([entry("good.one"), {"t": 1, "area": "app", "kind": "ui"}], "missing field `name`"),
            ([entry("good.one"), dict(entry("x.y"), t=1.5)],
             "invalid type: floating point `1.5`, expected i64"),
            ([entry("good.one"), "x.y"], 'invalid type: string "x.y", expected struct Entry'),
        ]:
            with self.subTest(cause=cause):
                self.assertEqual(self.invoke("actionlog_push", {"entries": entries}),
                                 {"err": "invalid args `entries` for command `actionlog_push`: " + cause})
        self.assertEqual(self.invoke("actionlog_push", {"entries": {}}),
                         {"err": "invalid args `entries` for command `actionlog_push`: "
                                 "invalid type: map, expected a sequence"})
        names = [e["name"] for e in self.invoke("actionlog_snapshot")["ok"]]
        self.assertNotIn("good.one", names)

    def test_clear_leaves_an_empty_array(self):
        self.assertEqual(self.invoke("actionlog_clear"), {"ok": None})
        self.assertEqual(self.read_text(self.log_file), "[]")

    def test_previous_log_at_start(self):
        many = [entry("e.n", i, detail=f"i={i}") for i in range(1, 301)]
        nameless = [entry("a.b", 1), {"t": 2, "area": "app", "kind": "ui"}]
        mixed = [entry("a.b", 1), entry("c.d", 2, area="settings"), entry("e.f", 3)]
        cases = [
            ("300 entries keep the newest", many, [f"i={i}" for i in range(102, 301)]),
            ("one element without a name", nameless, []),
            ("unknown areas are dropped", mixed, ["a.b", "e.f"]),
            ("not JSON", "[{", []),
            ("a key twice", '[{"t":1,"t":2,"area":"app","kind":"ui","name":"a.b"}]', []),
        ]
        for what, content, kept in cases:
            with self.subTest(what):
                self.put("action_log.json", content)
                out = self.invoke("actionlog_snapshot")["ok"]
                self.assertEqual(out[-1]["name"], "app.start")
                self.assertEqual([e.get("detail", e["name"]) for e in out[:-1]], kept)
                self.assertEqual(self.log_on_disk(), out)

    def test_pending_crash_report_marks_the_previous_exit(self):
        self.put("crash_report.json", "{}")
        self.put("legal.json", {"crash_anon": False})  # deleted unsent: no request leaves here
        out = self.invoke("actionlog_snapshot")["ok"]
        self.assertEqual(out[-1]["detail"], f"prev_exit=crash version={VERSION}")


class PageCrashReportTest(Base):
    def crash_entries(self):
        return [e for e in self.log_on_disk() if e["name"] == "error.crash"]

    def test_record_is_scrubbed_and_logged(self):
        home = self.env["HOME"]
        message = (f"не открыть {home}/Проекты/клип.mov: у Tester https://bob:s3cret@example.com"
                   f"/v1/x?token=abc asset://localhost/%2Fhome%2Ftester%2Fa.png")
        before = int(time.time())
        # Both reports in one run: every start sends a pending report and deletes it, so a second
        # process would race its own start against the check.
        h = harness.Headless(self.env)
        try:
            self.assertEqual(h.call("telemetry_crash", {"errorType": "Type Error-In UI", "message": message}),
                             (200, None))
            text = self.read_text(self.crash_file)
            rec = json.loads(text)
            self.assertEqual(text, compact(rec))
            self.assertEqual(list(rec), ["app_version", "error_type", "error_message", "at"])
            self.assertEqual(rec["app_version"], VERSION)
            self.assertEqual(rec["error_type"], "Type Error-In UI")
            self.assertEqual(rec["error_message"],
                             "[в работе] не открыть <путь> у <пользователь> https://example.com/v1/x <путь>")
            for secret in (home, "tester", "Tester", "s3cret", "bob", "token"):
                self.assertNotIn(secret, text)
            self.assertTrue(before <= rec["at"] <= time.time())

            # A second report is dropped while the first is pending, without a log entry.
            self.assertEqual(h.call("telemetry_crash", {"errorType": "hang", "message": "x"}), (200, None))
            self.assertEqual(self.read_text(self.crash_file), text)
        finally:
            h.stop()
        self.assertEqual([(e["kind"], e["detail"], e["ok"]) for e in self.crash_entries()],
                         [("error", "type=typeerrorinui", False)])

    def test_the_bridge_token_never_reaches_the_record(self):
        h = harness.Headless(self.env)
        try:
            token = h.token
            message = (f"bad call {token} with x-vorn-ipc-token:{token.upper()}, "
                       f"at {h.url}/#vorn-ipc-token={token} and ({token})")
            self.assertEqual(h.call("telemetry_crash", {"errorType": "e", "message": message}),
                             (200, None))
        finally:
            h.stop()
        text = self.read_text(self.crash_file)
        self.assertNotIn(token, text.lower())
        self.assertEqual(json.loads(text)["error_message"],
                         f"[в работе] bad call <токен> with x-vorn-ipc-token:<токен>, at {h.url}/ "
                         f"and (<токен>)")

    def test_limits_count_characters(self):
        self.invoke("telemetry_crash", {"errorType": "Ошибка" * 25, "message": "ж" * 3500})
        rec = json.loads(self.read_text(self.crash_file))
        self.assertEqual(rec["error_type"], ("Ошибка" * 25)[:100])
        self.assertEqual(rec["error_message"], ("[в работе] " + "ж" * 3500)[:3000])
        self.assertEqual(self.crash_entries()[0]["detail"], "type=unknown")

    def test_consent(self):
        acceptance = {"version": "1.0", "ui_text_sha256": "0" * 64, "lang": "ru",
                      "at": "2024-01-01T00:00:00Z"}
        cases = [
            ("no legal.json", None, True),
            ("anonymous reports never chosen", {"crash_anon": None}, True),
            ("anonymous reports off", {"crash_anon": False}, False),
            ("telemetry consent", {"accepted": {"consent_telemetry": acceptance}, "crash_anon": False}, True),
            ("outdated telemetry consent",
             {"accepted": {"consent_telemetry": acceptance}, "versions": {"consent_telemetry": "2.0"},
              "crash_anon": False}, False),
            ("unusable file", '{"crash_anon":false,"versions_at":null}', True),
        ]
        for what, legal, written in cases:
            with self.subTest(what):
                shutil.rmtree(self.data, ignore_errors=True)
                if legal is not None:
                    self.put("legal.json", legal)
                self.assertEqual(self.invoke("telemetry_crash", {"errorType": "e", "message": "m"}),
                                 {"ok": None})
                self.assertEqual(os.path.exists(self.crash_file), written)
                self.assertEqual(len(self.crash_entries()), 1 if written else 0)


class CrashTest(Base):
    def crash_with(self, sig):
        h = harness.Headless(self.env)
        try:
            # An answered call: the setup hook has run, so the stage is "в работе".
            self.assertEqual(h.call("actionlog_snapshot", {})[0], 200)
            h.proc.send_signal(sig)
            return h.proc.wait(30)
        finally:
            h.stop()

    def test_fatal_signals_leave_a_report(self):
        for sig in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE):
            with self.subTest(sig.name):
                if os.path.exists(self.crash_file):
                    os.remove(self.crash_file)
                self.assertEqual(self.crash_with(sig), -sig)
                rec = json.loads(self.read_text(self.crash_file))
                self.assertEqual(list(rec), ["app_version", "error_type", "error_message", "at"])
                self.assertEqual(rec["app_version"], VERSION)
                self.assertEqual(rec["error_type"], "panic")
                self.assertRegex(rec["error_message"],
                                 rf"^\[в работе\] сигнал {sig.name} \((vorn-rozirari\+)?0x[0-9a-f]+\)$")
                self.assertAlmostEqual(rec["at"], time.time(), delta=30)
        self.put("legal.json", {"crash_anon": False})  # deleted unsent: no request leaves here
        out = self.invoke("actionlog_snapshot")["ok"]
        self.assertEqual(out[-1]["detail"], f"prev_exit=crash version={VERSION}")

    def test_no_report_without_consent(self):
        self.put("legal.json", {"crash_anon": False})
        self.assertEqual(self.crash_with(signal.SIGSEGV), -signal.SIGSEGV)
        self.assertFalse(os.path.exists(self.crash_file))


def file_stamp(path):
    """Changes with every replacement or rewrite of the file; None while there is none."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_mtime_ns, st.st_size


class KillDuringFlushTest(Base):
    def test_the_file_is_always_one_whole_array(self):
        rounds, seen = 12, 0
        rng = random.Random(7)
        pad = "v" * 40
        for r in range(rounds):
            h = harness.Headless(self.env)
            stop = threading.Event()

            def hammer(worker):
                i = 0
                while not stop.is_set():
                    # Long details make every write big; an error in each batch writes at once.
                    batch = [entry("load.step", 1000 + i + k, "edit", "error" if k == 0 else "ui",
                                   " ".join(f"k{j}={pad}" for j in range(3)) + f" w={worker}")
                             for k in range(20)]
                    i += 20
                    try:
                        h.call("actionlog_push", {"entries": batch})
                    except (OSError, http.client.HTTPException, ValueError):
                        return

            before = file_stamp(self.log_file)
            threads = [threading.Thread(target=hammer, args=(w,), daemon=True) for w in range(4)]
            for t in threads:
                t.start()
            # The delay counts from this round's first write, not from start-up, so that however
            # slow the machine the kill falls among the flushes; the limit only stops a hang.
            deadline = time.monotonic() + 120
            while file_stamp(self.log_file) == before and time.monotonic() < deadline:
                time.sleep(0.01)
            wrote = file_stamp(self.log_file) != before
            if wrote:
                time.sleep(rng.uniform(0.05, 2.5))
            h.stop()
            stop.set()
            for t in threads:
                t.join(10)
            if not wrote:
                continue
            seen += 1
            with self.subTest(round=r):
                entries = json.loads(self.read_text(self.log_file))
                self.assertIsInstance(entries, list)
                self.assertLessEqual(len(entries), 200)
                for e in entries:
                    self.assertTrue({"t", "area", "kind", "name"} <= set(e), e)
        self.assertEqual(seen, rounds, "rounds in which the log was written before the kill")
        # The next start takes the whole file back.
        out = self.invoke("actionlog_snapshot")["ok"]
        self.assertEqual(len(out), 200)
        self.assertEqual(out[-1]["name"], "app.start")


if __name__ == "__main__":
    harness.main()
