#!/usr/bin/env python3
"""The hang watchdog of the real program: hang_selftest blocks the main thread through --headless."""
import json
import os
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
    """The action log once pred holds for it; the limit only keeps a broken run from hanging."""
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
    raise AssertionError("the action log never got there: %r" % log[-5:])


class HangTest(Base):
    def start(self, *extra, selftest=True):
        env = dict(self.env)
        if selftest:
            env["VORN_SELFTEST"] = "1"
        return Headless(env, extra_args=list(extra))

    def test_focused_hang_is_reported_once(self):
        h = self.start()
        try:
            t0 = time.monotonic()
            self.assertEqual(h.call("hang_selftest", {"secs": 15}), (200, None))
            self.assertGreaterEqual(time.monotonic() - t0, 14.5)
            # The main thread answers again, and the watchdog wrote its report meanwhile.
            self.assertEqual(h.call("job_pending"), (200, []))
            report = read_json(os.path.join(self.data, "crash_report.json"))
            self.assertEqual(report["error_type"], "hang")
            first, _, parts = report["error_message"].partition("\n")
            self.assertRegex(first, r"^\[в работе\] main thread did not answer for 1[01] s$")
            self.assertIn("ipc=hang_selftest waiting=", parts)
            self.assertRegex(parts, r"^up=\d+s; ")
            log = log_until(os.path.join(self.data, "action_log.json"),
                            lambda log: any(e["name"] == "app.hang" for e in log))
            hangs = [e for e in log if e["name"] == "app.hang"]
            self.assertEqual(len(hangs), 1, log)
            self.assertEqual(hangs[0]["area"], "app")
            self.assertEqual(hangs[0]["kind"], "error")
            self.assertFalse(hangs[0]["ok"])
            self.assertRegex(hangs[0]["detail"], r"^ms=1[01]\d{3}$")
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
        results = {}

        def timed(name, body):
            h = self.start()
            try:
                t0 = time.monotonic()
                results[name] = (h.call("hang_selftest", body), time.monotonic() - t0)
            finally:
                h.stop()

        threads = [threading.Thread(target=timed, args=a) for a in
                   (("capped", '{"secs":100}'), ("default", "{}"), ("zero", '{"secs":0}'))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results["zero"][0], (200, None))
        self.assertLess(results["zero"][1], 2)
        self.assertTrue(11.5 <= results["default"][1] < 14, results["default"])
        self.assertTrue(29.5 <= results["capped"][1] < 33, results["capped"])

    def test_switch_off(self):
        h = self.start(selftest=False)
        try:
            self.assertEqual(h.call("hang_selftest", '{"secs":5}'), (400, "selftest off"))
        finally:
            h.stop()


if __name__ == "__main__":
    harness.main()
