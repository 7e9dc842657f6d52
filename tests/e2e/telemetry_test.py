#!/usr/bin/env python3
"""The telemetry thread of the real program against the local peer, on a sped-up clock: the
previous session's report before the start report, presence while the window is hidden or
minimised, a pending crash report sent once and deleted, the bodies byte for byte as Python's
sorted compact dump, nothing at all without consent, and the reactions to a server that is down, stalls, fails
(500: the numbers come back) or refuses (400: they are dropped). Also the diagnostics dump's facts
against the system's own tools.

usage: telemetry_test.py EXE"""
import json
import os
import re
import subprocess

import harness
from harness import Base

KEY = "k-telemetry-5172"
CONSENT = {"accepted": {"consent_telemetry": {"version": "1", "ui_text_sha256": "x",
                                              "lang": "ru", "at": "2026-01-01T00:00:00Z"}}}
CRASH = {"app_version": "0.9.296", "error_type": "hang", "error_message": "[в работе] стоп",
         "at": 1700000000}


def sorted_dump(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Telemetry(Base):
    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.config = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")

    def put(self, name, value):
        harness.write(os.path.join(self.data, name),
                      value if isinstance(value, str) else json.dumps(value))

    def put_key(self, key=KEY):
        os.makedirs(self.config, exist_ok=True)
        path = os.path.join(self.config, "account.key")
        with open(path, "w") as f:
            f.write(key + "\n")
        os.chmod(path, 0o600)

    def start(self, scale, *args):
        app = harness.Headless(self.peer.env(self.env, time_scale=scale), extra_args=args)
        self.addCleanup(app.stop)
        return app

    def bodies(self, path):
        """The parsed bodies sent to path, each checked to be the sorted compact dump."""
        out = []
        for r in self.peer.requests(path):
            if r.get("fault"):
                continue
            raw = r["body"]
            value = json.loads(raw)
            self.assertEqual(raw, sorted_dump(value), path)
            out.append(value)
        return out

    def sent(self, path):
        return [r for r in self.peer.requests(path)]

    def test_previous_session_then_start_presence_idle_and_the_crash_report_once(self):
        self.put("legal.json", CONSENT)
        self.put("session_heartbeat.json",
                 {"session_started_at": 1000000, "last_alive_at": 1007200, "workspace": "three",
                  "pending_feature_counts": {"export": 2},
                  "pending_workspace_time": {"three": 300, "ноты": 40}})
        self.put("crash_report.json", CRASH)
        self.put_key()
        app = self.start(200, "--autostart")
        harness.wait_for("two reports and a presence",
                 lambda: len(self.bodies("/v1/telemetry")) >= 2 and self.bodies("/v1/presence"))
        crash = self.sent("/v1/crash-report")
        first = self.sent("/v1/telemetry")[0]
        self.assertEqual(len(crash), 1)
        self.assertLess(crash[0]["id"], first["id"])  # before the loop
        self.assertFalse(os.path.exists(os.path.join(self.data, "crash_report.json")))
        for r in crash + [first]:
            self.assertNotIn("x-vorn-key", [k.lower() for k, _ in r["headers"]])

        [body] = self.bodies("/v1/crash-report")
        self.assertEqual(body["error_type"], "hang")
        self.assertEqual(body["error_message"], "[в работе] стоп")
        self.assertEqual(body["key"], KEY)
        self.assertRegex(body["hardware_hash"], r"^[0-9a-f]{64}$")
        self.assertEqual(body["diag"]["area"], "app")
        self.assertEqual(body["diag"]["schema"], 1)

        prev, start = self.bodies("/v1/telemetry")[:2]
        self.assertEqual(prev, {"hardware_hash": body["hardware_hash"], "is_new_session": False,
                                "key": KEY, "session_seconds": 7200, "workspace": "three",
                                "workspace_time": {"three": 300, "ноты": 40}})
        self.assertEqual(start, {"hardware_hash": body["hardware_hash"], "is_new_session": True,
                                 "key": KEY, "workspace": ""})
        presence = self.bodies("/v1/presence")[0]
        self.assertEqual(presence, {"app_version": "0.9.296", "hardware_hash": body["hardware_hash"],
                                    "key": KEY, "state": "idle"})
        app.stop()

        # The next start has nothing pending: no second crash report.
        since = self.peer.requests()[-1]["id"]
        app = self.start(200)
        harness.wait_for("the start report", lambda: [r for r in self.sent("/v1/telemetry")
                                              if r["id"] > since])
        self.assertEqual(len(self.sent("/v1/crash-report")), 1)
        harness.wait_for("a presence", lambda: [r for r in self.sent("/v1/presence") if r["id"] > since])
        self.assertEqual(self.bodies("/v1/presence")[-1]["state"], "active")

        # Minimised, the window counts as away; given the focus again (which restores it), back.
        def presence_since(since, state):
            return [r for r in self.peer.requests("/v1/presence")
                    if r["id"] > since and json.loads(r["body"])["state"] == state]
        for command, state in (("minimize", "idle"), ("set_focus", "active")):
            since = self.peer.requests()[-1]["id"]
            self.assertEqual(app.call("plugin:window|" + command, {"label": "main"}), (200, None))
            harness.wait_for(f"an {state} presence after {command}",
                             lambda: presence_since(since, state))
        # The key went in bodies only.
        with open(os.path.join(self.data, "action_log.json"), encoding="utf-8") as f:
            self.assertNotIn(KEY, f.read())

    def test_without_consent_nothing_is_requested(self):
        cases = [
            ("no legal state", None, False, []),
            ("crash reports refused", {"crash_anon": False}, True, []),
            # Only the anonymous-report flag: the report goes, naming nobody.
            ("anonymous crash report", {"crash_anon": True}, True, ["/v1/crash-report"]),
        ]
        for what, legal, crash, paths in cases:
            with self.subTest(what):
                self.peer.reset()
                for name in ("legal.json", "crash_report.json", "session_heartbeat.json"):
                    if os.path.exists(os.path.join(self.data, name)):
                        os.remove(os.path.join(self.data, name))
                if legal is not None:
                    self.put("legal.json", legal)
                if crash:
                    self.put("crash_report.json", CRASH)
                self.put_key()
                app = self.start(400)
                self.assertEqual(app.call("telemetry_collecting"), (200, False))
                beat = os.path.join(self.data, "session_heartbeat.json")

                def long_session():
                    try:
                        with open(beat) as f:
                            h = json.load(f)
                    except (OSError, ValueError):
                        return False
                    # Ten alive marks: presence, start and usage reports were all due by then.
                    return h["last_alive_at"] - h["session_started_at"] >= 3900

                harness.wait_for("a long session", long_session)
                app.stop()
                self.assertEqual([r["path"] for r in self.peer.requests()], paths)
                for body in self.bodies("/v1/crash-report"):
                    self.assertNotIn("key", body)
                    self.assertNotIn("hardware_hash", body)

    def test_previous_session_report_is_repeated_until_the_server_answers(self):
        cases = [
            ("server down", {"fault": "close", "count": 3}, 4),
            ("a 20 s stall past the 15 s time-out", {"fault": "stall_head", "seconds": 20}, 2),
        ]
        for what, fault, tries in cases:
            with self.subTest(what):
                self.peer.reset()
                self.put("legal.json", CONSENT)
                self.put("session_heartbeat.json",
                         {"session_started_at": 1000000, "last_alive_at": 1007200})
                self.put_key()
                self.peer.fault("/v1/telemetry", method="POST", **fault)
                app = self.start(200)
                harness.wait_for("the start report",
                         lambda: any(b["is_new_session"] for b in self.bodies("/v1/telemetry")),
                         timeout=240)
                app.stop()
                # Up to the start report: a usage report may follow when the stall took long.
                reqs = self.sent("/v1/telemetry")
                starts = [i for i, r in enumerate(reqs)
                          if not r.get("fault") and json.loads(r["body"])["is_new_session"]]
                reqs = reqs[:starts[0] + 1]
                self.assertEqual(len(reqs), tries + 1)
                for r in reqs[:tries]:
                    body = json.loads(r["body"])
                    self.assertEqual((body["session_seconds"], body["is_new_session"]),
                                     (7200, False))
                self.assertTrue(json.loads(reqs[tries]["body"])["is_new_session"])

    def test_usage_report_refused_or_failed(self):
        cases = [
            # 500: the counts and workspace time go back and travel with the next report.
            ("500", 500, {"export": 3, "import": 1}),
            # 400: the server will never take it; it is dropped.
            ("400", 400, {"import": 1}),
        ]
        for what, status, second_counts in cases:
            with self.subTest(what):
                self.peer.reset()
                for name in ("session_heartbeat.json",):
                    if os.path.exists(os.path.join(self.data, name)):
                        os.remove(os.path.join(self.data, name))
                self.put("legal.json", CONSENT)
                self.put_key()
                self.peer.answer("/v1/telemetry", method="POST", status=200, json={}, times=1)
                self.peer.answer("/v1/telemetry", method="POST", status=status, json={}, times=1)
                self.peer.answer("/v1/telemetry", method="POST", status=200, json={})
                app = self.start(1000)
                self.assertEqual(app.call("telemetry_collecting"), (200, True))
                self.assertEqual(app.call("telemetry_workspace", {"name": "manage"}), (200, None))
                self.assertEqual(app.call("telemetry_note", {"feature": "export", "times": 3}),
                                 (200, None))
                usage = lambda: [b for b in self.bodies("/v1/telemetry") if not b["is_new_session"]]
                harness.wait_for("the first usage report", lambda: len(usage()) >= 1)
                self.assertEqual(app.call("telemetry_note", {"feature": "import"}), (200, None))
                harness.wait_for("the second usage report", lambda: len(usage()) >= 2)
                app.stop()
                first, second = usage()[:2]
                self.assertEqual(json.loads(first["feature_counts"]), {"export": 3})
                self.assertEqual(json.loads(second["feature_counts"]), second_counts)
                self.assertGreater(second["session_seconds"], first["session_seconds"])
                spent = first["workspace_time"]["manage"]
                if status == 500:
                    self.assertGreater(second["workspace_time"]["manage"], spent)
                    self.assertGreaterEqual(second["workspace_time"]["manage"],
                                            spent + 3300 - 30)


class Facts(Base):
    """actionlog_diag against the system's own readings."""

    def test_facts_match_the_system(self):
        code, answer = self.invoke("actionlog_diag", json.dumps({"area": "edit", "context": {}}))
        self.assertEqual(code, 0)
        d = answer["ok"]
        self.assertEqual(d["cpu"]["threads"], int(subprocess.check_output(["nproc"], text=True)))
        with open("/proc/meminfo") as f:
            kb = int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1))
        self.assertEqual(d["context"], {"ram_gb": (kb * 1024 + (1 << 29)) >> 30})
        fields = {}
        with open("/etc/os-release") as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    fields[k] = v.strip("\"'")
        want = fields.get("NAME", "Linux")
        if re.fullmatch(r"[0-9.]+", fields.get("VERSION_ID", "")):
            want += " " + fields["VERSION_ID"]
        self.assertEqual(d["os"], want + " " + os.uname().machine)
        z = subprocess.check_output(["date", "+%z"], text=True).strip()
        minutes = (int(z[1:3]) * 60 + int(z[3:5])) * (-1 if z[0] == "-" else 1)
        self.assertEqual(d["tz"], minutes)
        self.assertEqual(d["area"], "edit")
        self.assertEqual(d["gpu"], "")
        self.assertEqual(json.dumps(d, ensure_ascii=False, separators=(",", ":")),
                         sorted_dump(d))
        for e in d["actions"]:
            self.assertEqual(list(e), sorted(e))


if __name__ == "__main__":
    harness.main()
