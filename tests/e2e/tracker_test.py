#!/usr/bin/env python3
"""Drives the real executable: the tracker document with its conflict copies and save time, the
daily, unreadable, external and tagged backups, concurrent writers and kills in mid-write, with
state in temporary XDG folders. Python writes the fixtures and reads what the program wrote."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

import harness

import tracker_crash

NEWER = "newer: tracker.json on disk was written by a newer Vorn Rozirari"
CRASH_KILLS = int(os.environ.get("VORN_CRASH_KILLS", "40"))


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def write(path, content):
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


class Base(harness.Base):
    def setUp(self):
        super().setUp()
        self.top = self.root
        self.root = os.path.join(self.top, "root")
        self.tracker = os.path.join(self.root, "tracker.json")
        self.backups = os.path.join(self.root, "backups")
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        self.root = self.top
        super().tearDown()

    def invoke(self, name, args=None, env=None):
        return harness.invoke(env or self.env, name, *([json.dumps(args)] if args is not None else []))[1]

    def init_root(self):
        self.assertEqual(self.invoke("init_storage_root", {"path": self.root}), {"ok": None})

    def headless(self):
        self.init_root()
        self.app = harness.Headless(self.env)
        return self.app

    def conflicts(self):
        return sorted(n for n in os.listdir(self.backups) if n.startswith("conflict-"))


class TrackerDocumentTest(Base):
    def test_no_root(self):
        cases = [
            ("read_tracker_json", {"ok": None}),
            ("get_local_saved_at", {"ok": None}),
            ("check_external_change", {"err": "storage root not set"}),
            ("ack_external_change", {"err": "storage root not set"}),
            ("write_tracker_json", {"err": "storage root not set"}),
            ("list_backups", {"err": "storage root not set"}),
            ("hub_backup_once", {"err": "storage root not set"}),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                args = {"json": "{}", "tag": ""} if name in ("write_tracker_json",
                                                            "hub_backup_once") else {}
                self.assertEqual(self.invoke(name, args), want)

    def test_outside_edit_keeps_exactly_one_copy_of_the_outside_bytes(self):
        app = self.headless()
        self.assertEqual(app.call("write_tracker_json", {"json": '{"v":1}'}), (200, None))
        outside = os.path.join(self.top, "outside.json")
        # Another process, as a second computer or an editor would be.
        subprocess.run([sys.executable, "-c",
                        "import sys; open(sys.argv[1], 'w').write('{\"edited\": \"снаружи\"}')",
                        self.tracker], check=True)
        shutil.copyfile(self.tracker, outside)
        self.assertEqual(app.call("check_external_change"), (200, True))
        self.assertEqual(app.call("write_tracker_json", {"json": '{"v":2}'}), (200, None))
        copies = self.conflicts()
        self.assertEqual(len(copies), 1, copies)
        self.assertTrue(same_bytes(os.path.join(self.backups, copies[0]), outside))
        self.assertRegex(copies[0], r"^conflict-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$")
        self.assertEqual(read(self.tracker), b'{"v":2}')
        self.assertEqual(app.call("check_external_change"), (200, False))
        # The next write finds what it wrote: no further copy.
        self.assertEqual(app.call("write_tracker_json", {"json": '{"v":3}'}), (200, None))
        self.assertEqual(len(self.conflicts()), 1)

    def test_newer_document_is_refused_and_every_try_keeps_its_copy(self):
        app = self.headless()
        write(self.tracker, '{"schemaVersion":4}')
        self.assertEqual(app.call("read_tracker_json"), (200, '{"schemaVersion":4}'))
        newer = os.path.join(self.top, "newer.json")
        write(newer, '{"schemaVersion": 5, "tasks": [1, 2]}')
        shutil.copyfile(newer, self.tracker)
        for attempt in range(1, 4):
            self.assertEqual(app.call("write_tracker_json", {"json": '{"schemaVersion":4}'}),
                             (400, NEWER))
            copies = self.conflicts()
            self.assertEqual(len(copies), attempt, copies)
            for c in copies:
                self.assertTrue(same_bytes(os.path.join(self.backups, c), newer), c)
            self.assertTrue(same_bytes(self.tracker, newer))
        # Accepted as known: it may be replaced, without a further copy.
        self.assertEqual(app.call("ack_external_change"), (200, None))
        self.assertEqual(app.call("write_tracker_json", {"json": '{"schemaVersion":4}'}),
                         (200, None))
        self.assertEqual(len(self.conflicts()), 3)
        self.assertEqual(read(self.tracker), b'{"schemaVersion":4}')

    def test_save_time_and_device_lock(self):
        app = self.headless()
        before = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(app.call("write_tracker_json", {"json": "не JSON вовсе"}), (200, None))
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(read(self.tracker).decode(), "не JSON вовсе")
        meta = read(os.path.join(self.root, ".sync-meta.json")).decode()
        status, saved = app.call("get_local_saved_at")
        self.assertEqual(meta, json.dumps({"lastSavedAt": saved}, separators=(",", ":")))
        self.assertRegex(saved, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")
        whole, _, frac = saved[:-6].partition(".")
        at = datetime.datetime.fromisoformat(whole + "." + (frac + "000000")[:6] + "+00:00")
        self.assertLessEqual(before - datetime.timedelta(microseconds=1), at)
        self.assertLessEqual(at, after)
        lock = json.loads(read(os.path.join(self.root, ".device-lock.json")))
        self.assertEqual(lock["pid"], app.proc.pid)
        for broken in ('{"lastSavedAt":null}', "{}", "oops"):
            write(os.path.join(self.root, ".sync-meta.json"), broken)
            self.assertEqual(app.call("get_local_saved_at"), (200, None))

    def test_eight_concurrent_writers_leave_one_whole_version(self):
        app = self.headless()
        versions = [json.dumps({"writer": w, "i": i, "pad": "ж" * (100_000 + 37 * w + i)},
                               ensure_ascii=False) for w in range(8) for i in range(5)]
        self.assertEqual(app.call("write_tracker_json", {"json": "start"}), (200, None))
        errors = []

        def run(w):
            for i in range(5):
                got = app.call("write_tracker_json", {"json": versions[w * 5 + i]})
                if got != (200, None):
                    errors.append(got)

        threads = [threading.Thread(target=run, args=(w,)) for w in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertIn(read(self.tracker).decode(), versions)
        for name in os.listdir(self.backups):
            self.assertTrue(name.startswith("conflict-") and name.endswith(".json"), name)
            self.assertIn(read(os.path.join(self.backups, name)).decode(), versions + ["start"])
        leftovers = [n for n in os.listdir(self.root) if n.startswith((".tmp", ".pending-"))]
        self.assertEqual(leftovers, [])

    def test_two_processes_on_one_root_lose_no_save(self):
        # One program saves whole, the other split, both on one root. Every save that replaced
        # the other side's must have kept that one as a conflict copy; then the copies and the
        # final file hold the last save of every run of one side, and runs alternate.
        rounds = 150
        env_b = harness.env_for(os.path.join(self.top, "b"))
        a = self.headless()
        self.assertEqual(self.invoke("init_storage_root", {"path": self.root}, env=env_b),
                         {"ok": None})
        b = harness.Headless(env_b)
        try:
            def text(side, i):
                return json.dumps({"side": side, "i": i, "pad": "ж" * (4000 + i)},
                                  ensure_ascii=False)

            self.assertEqual(a.call("write_tracker_json", {"json": "start"}), (200, None))
            self.assertEqual(b.call("read_tracker_json"), (200, "start"))
            # A saves first, alone, so that the runs are known to start with A.
            self.assertEqual(a.call("write_tracker_json", {"json": text("A", 0)}), (200, None))
            errors = []

            def run(side):
                for i in range(1 if side == "A" else 0, rounds):
                    if side == "A":
                        got = a.call("write_tracker_json", {"json": text("A", i)})
                    else:
                        got = b.call("split_write", {"index": text("B", i), "parts": {},
                                                     "keep": []})
                    if got[0] != 200:
                        errors.append(got)

            threads = [threading.Thread(target=run, args=(side,)) for side in "AB"]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
        finally:
            b.stop()
        final = json.loads(read(self.tracker))
        copies = [json.loads(read(os.path.join(self.backups, n))) for n in self.conflicts()]
        kept = [(c["side"], c["i"]) for c in copies + [final]]
        self.assertEqual(len(kept), len(set(kept)), "a save was kept twice")
        count = {side: sum(1 for s, _ in kept if s == side) for side in "AB"}
        self.assertGreater(count["B"], 0, "the two sides never met")
        self.assertEqual(count["A"] - count["B"], 1 if final["side"] == "A" else 0,
                         f"a save was replaced without a copy: {count}, final {final['side']}")
        for side in "AB":
            self.assertIn((side, rounds - 1), kept)
        self.assertEqual([n for n in os.listdir(self.root) if n.startswith((".tmp", ".pending-"))],
                         [])

    def test_kill_in_mid_write_leaves_a_whole_version(self):
        kills, changed, mid, failures = tracker_crash.run(harness.EXE, CRASH_KILLS, seed=7,
                                                          log=lambda _: None)
        self.assertEqual(failures, [])
        self.assertEqual(kills, CRASH_KILLS)
        self.assertGreater(changed, 0, "no kill landed after a write")
        self.assertGreater(mid, 0, "no kill landed while a write was outstanding")


def expected_tasks(raw):
    """The task count as Python's json reads the file."""
    def strict_pairs(pairs):
        keys = [k for k, _ in pairs]
        if keys.count("tasks") > 1:
            raise ValueError("tasks twice")
        return dict(pairs)

    def no_constants(name):
        raise ValueError(name)

    try:
        doc = json.loads(raw.decode("utf-8"), object_pairs_hook=strict_pairs,
                         parse_constant=no_constants)
    except ValueError:
        return 0
    tasks = doc.get("tasks") if isinstance(doc, dict) else None
    return len(tasks) if isinstance(tasks, list) else 0


class BackupsTest(Base):
    def snapshot_in(self, tz):
        env = dict(self.env, TZ=tz)
        date = lambda: subprocess.run(["date", "+%F"], env=env, capture_output=True, text=True,
                                      check=True).stdout.strip()
        shutil.rmtree(self.backups, ignore_errors=True)
        first = date()
        self.assertEqual(self.invoke("write_daily_snapshot", {"json": "{}"}, env=env), {"ok": True})
        names = os.listdir(self.backups)
        self.assertEqual(len(names), 1)
        self.assertIn(names[0], {first + ".json", date() + ".json"})
        self.assertEqual(self.invoke("write_daily_snapshot", {"json": "[]"}, env=env),
                         {"ok": False})
        self.assertEqual(read(os.path.join(self.backups, names[0])), b"{}")
        return names[0]

    def test_snapshot_names_follow_the_local_date(self):
        self.init_root()
        kiritimati = self.snapshot_in("Pacific/Kiritimati")
        adak = self.snapshot_in("America/Adak")
        # Fourteen hours ahead of UTC and ten behind: never the same date.
        self.assertNotEqual(kiritimati, adak)

    def test_list_backups_counts_tasks_as_python_reads_them(self):
        app = self.headless()
        os.makedirs(self.backups, exist_ok=True)
        fixtures = {
            "2025-03-01.json": b'{"tasks": [1, "two", {"three": [3]}, [4], null, true]}',
            "2025-03-02.json": b'{"tasks": []}',
            "2025-03-03.json": b'{"other": [1, 2]}',
            "2025-03-04.json": b'{"tasks": {"a": 1}}',
            "2025-03-05.json": b'{"tasks": [1, 2, 3]',
            "2025-03-06.json": b'{"tasks": [1], "tasks": [1, 2]}',
            "2025-03-07.json": b'{"nested": {"tasks": [1], "x": {"tasks": 1}}, "tasks": [[1, 2]]}',
            "2025-03-08.json": b'{"tasks": [NaN]}',
            "2025-03-09.json": '{"tasks": ["задача", "ещё"]}'.encode(),
            "2025-03-10.json": b'{"tasks": ["\xff"]}',
            "conflict-2025-03-01T14-05-09.json": b'[{"tasks": [1]}]',
            "unreadable-x.json": json.dumps({"tasks": list(range(1000))}).encode(),
            "2025-03-01.json.bak": b'{"tasks": [1]}',
        }
        for name, raw in fixtures.items():
            write(os.path.join(self.backups, name), raw)
        status, listed = app.call("list_backups")
        self.assertEqual(status, 200, listed)
        want = [{"filename": n, "date": n[:-5], "tasks": expected_tasks(raw)}
                for n, raw in sorted(fixtures.items()) if n.endswith(".json")]
        self.assertEqual(listed, want)

        # The cached count stands while size and modification time do; a new time recounts.
        path = os.path.join(self.backups, "2025-03-02.json")
        st = os.stat(path)
        write(path, b'{"tasks":[1]}')
        self.assertEqual(os.stat(path).st_size, st.st_size)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        counts = {e["filename"]: e["tasks"] for e in app.call("list_backups")[1]}
        self.assertEqual(counts["2025-03-02.json"], 0)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
        counts = {e["filename"]: e["tasks"] for e in app.call("list_backups")[1]}
        self.assertEqual(counts["2025-03-02.json"], 1)

    def test_quarantine_never_replaces_and_read_backup_gives_the_bytes(self):
        self.init_root()
        self.assertEqual(self.invoke("quarantine_tracker_json", {"stamp": "s"}), {"ok": None})
        kept = []
        for text in ("первый", "второй"):
            write(self.tracker, text)
            kept.append(self.invoke("quarantine_tracker_json", {"stamp": "2025-03-01"})["ok"])
            self.assertFalse(os.path.exists(self.tracker))
        self.assertEqual(kept, ["unreadable-2025-03-01.json", "unreadable-2025-03-01_2.json"])
        for name, text in zip(kept, ("первый", "второй")):
            self.assertEqual(self.invoke("read_backup", {"filename": name}), {"ok": text})
        for bad in ("../tracker.json", "a\\b", "x..json"):
            self.assertEqual(self.invoke("read_backup", {"filename": bad}),
                             {"err": "имя снимка недопустимо"})
        self.assertEqual(self.invoke("read_tracker_json"), {"ok": None})

    def test_external_backups_pruned_by_the_day_in_their_name(self):
        self.init_root()
        folder = os.path.join(self.top, "ext")
        ours = os.path.join(folder, "VornRozirari-backups")
        old = os.path.join(folder, "VornManager-backups")
        os.makedirs(ours)
        os.makedirs(old)
        today = datetime.date.today()
        name = lambda days, hm: "tracker-%s_%s.json" % (today - datetime.timedelta(days), hm)
        for n in (name(1, "0000"), name(2, "2359"), name(40, "1200"), "tracker-backup.json",
                  "tracker-2025-13-01_0900.json"):
            write(os.path.join(ours, n), "x")
        write(os.path.join(old, name(40, "1200")), "old")
        write(os.path.join(old, name(50, "1200")), "old")
        minute = lambda: subprocess.run(["date", "+%Y-%m-%d_%H%M"], env=self.env,
                                        capture_output=True, text=True).stdout.strip()
        first = minute()
        got = self.invoke("write_external_backup",
                          {"path": folder, "json": '{"v":1}', "keepDays": 0})["ok"]
        self.assertIn(got, {"tracker-%s.json" % first, "tracker-%s.json" % minute()})
        self.assertEqual(read(os.path.join(ours, got)), b'{"v":1}')
        self.assertEqual(sorted(os.listdir(ours)),
                         sorted([got, name(1, "0000"), "tracker-backup.json",
                                 "tracker-2025-13-01_0900.json"]))
        self.assertEqual(len(os.listdir(old)), 2)
        listed = self.invoke("list_external_backups", {"path": folder})["ok"]
        self.assertEqual(listed, sorted(set(os.listdir(ours)) | set(os.listdir(old)), reverse=True))
        self.assertEqual(self.invoke("write_external_backup",
                                     {"path": folder, "json": "{}", "keepDays": "7"})["err"],
                         "invalid args `keepDays` for command `write_external_backup`: "
                         "invalid type: string \"7\", expected i64")

    def test_hub_backup_once_per_clean_tag(self):
        self.init_root()
        self.assertEqual(self.invoke("hub_backup_once", {"tag": "Q3 final.2"}), {"ok": False})
        self.assertFalse(os.path.exists(os.path.join(self.root, ".vorn")))
        write(self.tracker, '{"hub": "первый"}')
        frozen = os.path.join(self.top, "frozen.json")
        shutil.copyfile(self.tracker, frozen)
        self.assertEqual(self.invoke("hub_backup_once", {"tag": "Q3 final.2"}), {"ok": True})
        write(self.tracker, '{"hub": "второй, длиннее"}')
        self.assertEqual(self.invoke("hub_backup_once", {"tag": "Q3final2"}), {"ok": False})
        copy = os.path.join(self.root, ".vorn", "backup", "tracker-Q3final2.json")
        self.assertTrue(same_bytes(copy, frozen))
        self.assertEqual(os.listdir(os.path.dirname(copy)), ["tracker-Q3final2.json"])
        self.assertEqual(self.invoke("hub_backup_once", {"tag": " ё. "}),
                         {"err": "пустая метка копии"})


if __name__ == "__main__":
    harness.main()
