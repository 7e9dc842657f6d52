#!/usr/bin/env python3
"""The hang watchdog of the real program: hang_selftest blocks the main thread through --headless."""
import json
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Base, Headless  # noqa: E402


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def log_until(path, pred, limit=120):
    """A JSON file (the action log, say) once pred holds for it; the limit only keeps a broken run
    from hanging."""
    deadline = time.monotonic() + limit
    log = []
    while time.monotonic() < deadline:
        try:
            log = read_json(path)
        except (OSError, ValueError):
            log = []
        if pred(log):
            return log
        time.sleep(0.05)
    raise AssertionError("%s never got there: %r" % (os.path.basename(path), log[-5:] if isinstance(log, list) else log))


class HangTest(Base):
    def start(self, *extra, selftest=True):
        env = dict(self.env)
        if selftest:
            env["VORN_SELFTEST"] = "1"
        return Headless(env, extra_args=list(extra))

    def assert_hang_report(self, data):
        """The crash report of an unanswered ping: the waited time is the program's own figure,
        past its 10 s limit, the same in the report and in the action log's entry."""
        # The watchdog writes the report from its own thread, which a loaded machine may run late.
        report = log_until(os.path.join(data, "crash_report.json"), lambda r: isinstance(r, dict))
        self.assertEqual(report["error_type"], "hang")
        first, _, parts = report["error_message"].partition("\n")
        m = re.fullmatch(r"\[в работе\] main thread did not answer for (\d+) s", first)
        self.assertIsNotNone(m, first)
        self.assertGreaterEqual(int(m.group(1)), 10)
        self.assertIn("ipc=hang_selftest waiting=", parts)
        self.assertRegex(parts, r"^up=\d+s; ")
        log = log_until(os.path.join(data, "action_log.json"),
                        lambda log: any(e["name"] == "app.hang" for e in log))
        hangs = [e for e in log if e["name"] == "app.hang"]
        self.assertEqual(len(hangs), 1, log)
        self.assertEqual((hangs[0]["area"], hangs[0]["kind"], hangs[0]["ok"]),
                         ("app", "error", False))
        ms = re.fullmatch(r"ms=(\d+)", hangs[0]["detail"])
        self.assertIsNotNone(ms, hangs[0]["detail"])
        self.assertGreater(int(ms.group(1)), 10_000)
        self.assertEqual(int(ms.group(1)) // 1000, int(m.group(1)))

    def test_focused_hang_is_reported_once(self):
        # The longest block: the watchdog's report (after 10 s of one unanswered ping, on ticks a
        # second apart) comes well inside it however busy the machine is.
        h = self.start()
        try:
            self.assertEqual(h.call("hang_selftest", {"secs": 30}), (200, None))
            # The main thread answers again, and the watchdog wrote its report meanwhile.
            self.assertEqual(h.call("job_pending"), (200, []))
            self.assert_hang_report(self.data)
        finally:
            h.stop()

    def test_unfocused_window_is_not_reported(self):
        h = self.start("--autostart")
        try:
            self.assertEqual(h.call("hang_selftest", {"secs": 12}), (200, None))
            self.assertFalse(os.path.exists(os.path.join(self.data, "crash_report.json")))
            # An error entry is written at once; once it is on disk, a hang entry logged during
            # the block would be there too.
            marker = {"t": 1000, "area": "app", "kind": "error", "name": "test.marker"}
            self.assertEqual(h.call("actionlog_push", {"entries": [marker]})[0], 200)
            log = log_until(os.path.join(self.data, "action_log.json"),
                            lambda log: any(e["name"] == "test.marker" for e in log))
            self.assertFalse([e for e in log if e["name"] == "app.hang"])
        finally:
            h.stop()

    def test_block_lengths(self):
        # How long each block lasts is the unit tests' (an injected sleep): here every length
        # answers, and the capped block still holds the main thread past the watchdog's limit, as
        # the program's own clock sees it.
        results = {}
        datas = {}

        def run(name, body):
            env = harness.env_for(os.path.join(self.root, name), VORN_SELFTEST="1")
            datas[name] = os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
            h = Headless(env)
            try:
                results[name] = h.call("hang_selftest", body)
            finally:
                h.stop()

        threads = [threading.Thread(target=run, args=a) for a in
                   (("capped", '{"secs":100}'), ("default", "{}"), ("zero", '{"secs":0}'))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, {name: (200, None) for name in ("capped", "default", "zero")})
        self.assert_hang_report(datas["capped"])

    def test_switch_off(self):
        h = self.start(selftest=False)
        try:
            self.assertEqual(h.call("hang_selftest", '{"secs":5}'), (400, "selftest off"))
        finally:
            h.stop()


if __name__ == "__main__":
    harness.main()
