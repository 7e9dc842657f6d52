#!/usr/bin/env python3
"""Engine and GPU preferences and the bench commands, driven through the real executable."""
import json
import os
import threading

import harness

ID = "com.mavrel.quorbapp"
BENCH_VARS = ("VORN_BENCH", "VORN_BENCH_RUN", "VORN_BENCH_MEDIA", "VORN_BENCH_OUT", "VORN_WASM",
              "VORN_COEP")


class Base(harness.Base):
    def setUp(self):
        super().setUp()
        self.env["TMPDIR"] = os.path.join(self.root, "tmp")
        os.makedirs(self.env["TMPDIR"])
        for name in BENCH_VARS:
            self.env.pop(name, None)
        self.cfg = os.path.join(self.env["XDG_CONFIG_HOME"], ID)

    def invoke(self, name, args=None, **env):
        run_env = dict(self.env)
        for k, v in env.items():
            if v is None:
                run_env.pop(k, None)
            else:
                run_env[k] = v
        code, out = harness.invoke(run_env, name, *([json.dumps(args)] if args is not None else []))
        self.assertEqual(code, 0 if "ok" in out else 1)
        return out

    def put(self, name, data):
        os.makedirs(self.cfg, exist_ok=True)
        with open(os.path.join(self.cfg, name), "wb") as f:
            f.write(data)

    def text(self, name, folder=None):
        with open(os.path.join(folder or self.cfg, name), "rb") as f:
            return f.read().decode("utf-8")


DEFAULTS = {"isolation": False, "render": False, "canvas": False, "neuroAvoid": None}


class EngineTest(Base):
    def test_writes_only_changes_in_the_file_form(self):
        self.assertEqual(self.invoke("engine_prefs", {}), {"ok": DEFAULTS})
        self.assertFalse(os.path.exists(self.cfg))
        out = self.invoke("engine_prefs", {"render": True})
        self.assertEqual(list(out["ok"]), ["isolation", "render", "canvas", "neuroAvoid"])
        self.assertEqual(self.text("engine.json"), '{\n  "isolation": null,\n  "render": true\n}')
        self.invoke("engine_prefs", {"neuroAvoid": " Radeon ", "canvas": False})
        text = self.text("engine.json")
        self.assertEqual(list(json.loads(text)), ["isolation", "render", "canvas", "neuroAvoid"])
        self.assertEqual(json.loads(text)["neuroAvoid"], " Radeon ")
        self.assertEqual(self.invoke("neuro_other_failed"), {"ok": True})
        before = os.stat(os.path.join(self.cfg, "engine.json"))
        self.invoke("engine_prefs", {"render": True, "neuroAvoid": " Radeon ", "isolation": None})
        after = os.stat(os.path.join(self.cfg, "engine.json"))
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        self.assertEqual(self.invoke("engine_prefs", {"neuroAvoid": "   "})["ok"]["neuroAvoid"], None)
        self.assertNotIn("neuroAvoid", json.loads(self.text("engine.json")))
        self.assertEqual(self.invoke("neuro_other_failed"), {"ok": False})

    def test_fixtures(self):
        good = {"isolation": True, "render": True, "canvas": False, "neuroAvoid": "GPU"}
        body = json.dumps(good).encode()
        cases = [
            ("byte-order mark", b"\xef\xbb\xbf" + body, good),
            ("garbage", b"\x00garbage{", DEFAULTS),
            ("duplicate key", b'{"render": true, "render": false}', DEFAULTS),
            ("text in render", b'{"render": "true", "canvas": true}', DEFAULTS),
            ("trailing text", body + b" []", DEFAULTS),
        ]
        for what, data, want in cases:
            with self.subTest(what):
                self.put("engine.json", data)
                self.assertEqual(self.invoke("engine_prefs", {}), {"ok": want})
        # A malformed file is replaced by what the call set, on an all-unset record.
        self.put("engine.json", b'{"canvas": true, "canvas": true, "neuroAvoid": "x"}')
        self.invoke("engine_prefs", {"isolation": False})
        self.assertEqual(self.text("engine.json"), '{\n  "isolation": false,\n  "render": null\n}')

    def test_refusal_writes_nothing(self):
        out = self.invoke("engine_prefs", {"isolation": True, "render": 1})
        self.assertEqual(out, {"err": "invalid args `render` for command `engine_prefs`: "
                                      "invalid type: integer `1`, expected a boolean"})
        self.assertFalse(os.path.exists(self.cfg))

    def test_folder_rule(self):
        home_cfg = os.path.join(self.env["HOME"], ".config", ID)
        self.invoke("engine_prefs", {"canvas": True}, XDG_CONFIG_HOME="")
        self.assertEqual(json.loads(self.text("engine.json", home_cfg))["canvas"], True)
        self.invoke("gpu_set_pref", {"pref": "save"}, XDG_CONFIG_HOME=None)
        self.assertEqual(json.loads(self.text("gpu.json", home_cfg))["pref"], "save")
        self.assertFalse(os.path.exists(self.cfg))
        self.assertEqual(self.invoke("engine_prefs", {"render": True}, XDG_CONFIG_HOME=None, HOME=None),
                         {"err": "нет папки настроек"})

    def test_start_up_survives_any_engine_file(self):
        for data in (b"\xef\xbb\xbf{\"render\": true}", b"{\"render\": ", b"\xff\xfe"):
            self.put("engine.json", data)
            self.assertEqual(self.invoke("bench_on"), {"ok": False})


class ConcurrencyTest(Base):
    def run_round(self, h, calls):
        barrier = threading.Barrier(len(calls))
        results = []

        def worker(name, args):
            barrier.wait()
            results.append(h.call(name, args))

        threads = [threading.Thread(target=worker, args=c) for c in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for status, _ in results:
            self.assertEqual(status, 200, results)

    def test_overlapping_writers_lose_nothing(self):
        h = harness.Headless(self.env)
        try:
            engine = os.path.join(self.cfg, "engine.json")
            gpu = os.path.join(self.cfg, "gpu.json")
            for rnd in range(15):
                for p in (engine, gpu):
                    if os.path.exists(p):
                        os.unlink(p)
                self.run_round(h, [("engine_prefs", {"isolation": True}), ("engine_prefs", {"render": True}),
                                   ("engine_prefs", {"canvas": True}), ("engine_prefs", {"neuroAvoid": "G"}),
                                   ("gpu_set_pref", {"pref": "system"}),
                                   ("gpu_note_warned", {"renderer": "a"}),
                                   ("gpu_note_warned", {"renderer": "b"})])
                self.assertEqual(json.loads(self.text("engine.json")),
                                 {"isolation": True, "render": True, "canvas": True, "neuroAvoid": "G"},
                                 f"round {rnd}")
                self.assertEqual(json.loads(self.text("gpu.json"))["pref"], "system", f"round {rnd}")
            self.assertEqual(sorted(os.listdir(self.cfg)), ["engine.json", "gpu.json"])
        finally:
            h.stop()


class GpuTest(Base):
    def test_preference_and_warning(self):
        fresh = {"pref": "power", "adapters": [], "choice": False, "warned_for": None}
        out = self.invoke("gpu_choice")
        self.assertEqual(out, {"ok": fresh})
        self.assertEqual(list(out["ok"]), ["pref", "adapters", "choice", "warned_for"])
        self.assertFalse(os.path.exists(self.cfg))
        self.assertEqual(self.invoke("gpu_note_warned", {"renderer": "llvmpipe"}), {"ok": None})
        self.assertEqual(self.text("gpu.json"), '{\n  "pref": null,\n  "warned_for": "llvmpipe"\n}')
        self.assertEqual(self.invoke("gpu_choice")["ok"]["pref"], "power")
        for given, stored in (("Save", "power"), ("system", "system"), ("save", "save")):
            with self.subTest(given):
                self.assertEqual(self.invoke("gpu_set_pref", {"pref": given}), {"ok": None})
                self.assertEqual(json.loads(self.text("gpu.json")), {"pref": stored, "warned_for": None})

    def test_fixtures(self):
        cases = [
            (b'\xef\xbb\xbf{"warned_for": "w", "pref": "save"}', "save", "w"),
            (b'{"pref": 3, "warned_for": "w"}', "power", None),
            (b'{"pref": "save", "pref": "save"}', "power", None),
            (b"garbage", "power", None),
        ]
        for data, pref, warned in cases:
            with self.subTest(data=data):
                self.put("gpu.json", data)
                out = self.invoke("gpu_choice")["ok"]
                self.assertEqual((out["pref"], out["warned_for"]), (pref, warned))

    def test_refusals(self):
        self.assertIn("missing required key renderer", self.invoke("gpu_note_warned", {})["err"])
        self.assertIn("expected a string", self.invoke("gpu_set_pref", {"pref": None})["err"])
        self.assertFalse(os.path.exists(self.cfg))


class BenchTest(Base):
    def test_switch(self):
        for value in ("true", "01", "1 ", ""):
            with self.subTest(value=value):
                self.assertEqual(self.invoke("bench_on", VORN_BENCH=value), {"ok": False})
                self.assertEqual(self.invoke("bench_write", {"name": "a", "text": "b"}, VORN_BENCH=value),
                                 {"err": "стенд выключен"})
        self.assertEqual(self.invoke("bench_on", VORN_BENCH="1"), {"ok": True})
        self.assertEqual(self.invoke("bench_plan", VORN_BENCH_RUN="gpu00-all"), {"ok": "gpu00-all"})
        self.assertEqual(self.invoke("bench_plan"), {"ok": ""})
        self.assertEqual(self.invoke("bench_media_dir", VORN_BENCH_MEDIA="/m"), {"ok": ""})
        self.assertEqual(self.invoke("bench_media_dir", VORN_BENCH="1", VORN_BENCH_MEDIA="/m"), {"ok": "/m"})
        for cmd in ("bench_gpu", "bench_power", "bench_workset", "bench_machine"):
            for on in ("1", None):
                self.assertEqual(self.invoke(cmd, VORN_BENCH=on), {"ok": ""}, cmd)

    def test_write(self):
        out_dir = os.path.join(self.root, "out")
        got = self.invoke("bench_write", {"name": "run/one two.txt", "text": "отчёт"}, VORN_BENCH="1",
                          VORN_BENCH_OUT=out_dir)
        path = os.path.join(out_dir, "run_one_two.txt")
        self.assertEqual(got, {"ok": path})
        self.assertEqual(os.listdir(out_dir), ["run_one_two.txt"])
        self.assertEqual(self.text("run_one_two.txt", out_dir), "отчёт")
        got = self.invoke("bench_write", {"name": "bench-progress.txt", "text": "3/9"}, VORN_BENCH="1")
        self.assertEqual(got, {"ok": os.path.join(self.env["TMPDIR"], "bench-progress.txt")})
        # Arguments are checked before the switch.
        self.assertEqual(self.invoke("bench_write", {"text": "x"}),
                         {"err": "invalid args `name` for command `bench_write`: "
                                 "command bench_write missing required key name"})

    def test_media_list(self):
        media = os.path.join(self.root, "media")
        os.makedirs(os.path.join(media, "takes.mp4"))
        os.makedirs(os.path.join(media, "loop"))
        for rel, data in (("CLIP.MOV", b"1234567"), ("readme.txt", b"x"), ("takes.mp4/a.webm", b"ab")):
            with open(os.path.join(media, rel), "wb") as f:
                f.write(data)
        os.symlink(media, os.path.join(media, "loop", "up"))
        os.symlink(os.path.join(media, "loop"), os.path.join(media, "loop", "again"))
        out = self.invoke("bench_media_list", VORN_BENCH="1", VORN_BENCH_MEDIA=media)
        self.assertEqual(sorted(out["ok"]), sorted([
            "7|" + os.path.join(media, "CLIP.MOV"),
            "2|" + os.path.join(media, "takes.mp4", "a.webm"),
        ]))
        self.assertEqual(self.invoke("bench_media_list", VORN_BENCH_MEDIA=media), {"ok": []})
        self.assertEqual(self.invoke("bench_media_list", VORN_BENCH="1", VORN_BENCH_MEDIA=""), {"ok": []})


if __name__ == "__main__":
    harness.main()
