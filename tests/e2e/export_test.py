"""The montage export of the real executable against Debian's ffmpeg and ffprobe: what the page
gets back and what ffprobe says of the file, progress, cancellation at every step, two passes,
loudness, image sequences, and that a failed export never costs the file made before it."""
import json
import os
import shutil
import subprocess
import threading

import harness
from harness import Base, Headless

FX = None
FIXTURES = {
    "a.mp4": ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-f", "lavfi",
              "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
              "-c:a", "aac", "-shortest"],
    "b.mp4": ["-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=2", "-f", "lavfi",
              "-i", "sine=frequency=660:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
              "-c:a", "aac", "-shortest"],
    "silent.mp4": ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-c:v",
                   "libx264", "-preset", "ultrafast"],
    # Long enough that each step can be caught while it runs.
    "slow.mp4": ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=60", "-f",
                 "lavfi", "-i", "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast",
                 "-c:a", "aac", "-shortest"],
    "loud.wav": ["-f", "lavfi", "-i", "sine=frequency=1000:duration=6", "-af", "volume=-30dB",
                 "-c:a", "pcm_s16le"],
}


def setUpModule():
    global FX
    FX = harness.make_media("vorn-export-fx-", FIXTURES)


def tearDownModule():
    shutil.rmtree(FX, ignore_errors=True)


def fx(name):
    return os.path.join(FX, name)


probe = harness.ffprobe


def streams(doc, kind):
    return [s for s in doc["streams"] if s["codec_type"] == kind]


def clip(path, at=0.0, cut=2.0, kind="video", **kw):
    c = {"path": path, "kind": kind, "in": 0, "out": cut, "at": at, "speed": 1, "volume": 1,
         "muted": False, "fade_in": 0, "fade_out": 0, "x": 0, "y": 0, "scale": 1}
    c.update(kw)
    return c


def spec(name="out.mp4", codec="h264", total=4.0, **kw):
    s = {"w": 320, "h": 180, "fps": 25, "total": total, "codec": codec, "quality": 70,
         "name": name}
    s.update(kw)
    return s


def children(pid):
    """The live processes whose parent is pid (pgrep -P), zombies left out."""
    out = subprocess.run(["pgrep", "-P", str(pid), "-r", "R,S,D,T,t,I", "-a"],
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def integrated_loudness(path):
    err = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-map", "0:a:0", "-af",
                          "ebur128", "-f", "null", "-"], capture_output=True, text=True).stderr
    tail = err[err.rfind("Summary:"):]
    for line in tail.splitlines():
        line = line.strip()
        if line.startswith("I:"):
            return float(line.split()[1])
    raise AssertionError(tail)


class Export(Base, harness.Calls):
    call_timeout = 600

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.root, "root")
        self.exports = os.path.join(self.store, "files", "_export")
        harness.write(os.path.join(self.data, "config.json"), json.dumps({"storage_root": self.store}))
        self.env["XDG_CACHE_HOME"] = os.path.join(self.root, "cache")
        self.env["TMPDIR"] = os.path.join(self.root, "tmp")
        os.makedirs(self.env["TMPDIR"])
        self.app = Headless(self.env)
        self.events = harness.Events(self.app)

    def tearDown(self):
        self.events.close()
        self.app.stop()
        super().tearDown()

    def export(self, s, clips, job="j", adjust=None):
        body = {"job": job, "spec": s, "clips": clips}
        if adjust is not None:
            body["adjust"] = adjust
        return self.call("ffmpeg_export", body)

    def progress(self, job):
        return [e for e in self.events.of("ffmpeg:progress") if e["job"] == job]

    def in_background(self, *args, **kw):
        result = {}
        t = threading.Thread(target=lambda: result.update(r=self.export(*args, **kw)))
        t.start()
        return t, result

    def leftovers(self):
        """Work files and folders the export left in its folder."""
        try:
            return [n for n in os.listdir(self.exports) if n.startswith(".")]
        except FileNotFoundError:
            return []

    def test_two_clip_montage(self):
        status, r = self.export(spec(), [clip(fx("a.mp4")), clip(fx("b.mp4"), at=2.0)])
        self.assertEqual(status, 200, r)
        self.assertEqual(list(r), ["path", "fell_back", "encoder", "smart", "smart_note"])
        self.assertEqual(r, {"path": os.path.join(self.exports, "out.mp4"), "fell_back": False,
                             "encoder": "libx264", "smart": 0, "smart_note": ""})
        doc = probe(r["path"])
        v, = streams(doc, "video")
        self.assertEqual((v["codec_name"], v["width"], v["height"], v["avg_frame_rate"]),
                         ("h264", 320, 180, "25/1"))
        self.assertEqual(len(streams(doc, "audio")), 1)
        self.assertAlmostEqual(float(doc["format"]["duration"]), 4.0, delta=0.1)
        events = self.progress("j")
        done = [e for e in events if e["done"]]
        self.assertEqual(len(done), 1, events)
        self.assertIs(events[-1], done[0])
        self.assertEqual((done[0]["ratio"], done[0]["error"]), (1, None))
        ratios = [e["ratio"] for e in events[:-1]]
        self.assertTrue(ratios, events)
        self.assertEqual(ratios, sorted(ratios))
        self.assertTrue(all(e.get("enc") == "libx264" for e in events[:-1]), events)
        self.assertEqual(self.leftovers(), [])

    def test_hardware_choice_is_trimmed_and_fell_back_tells_who_made_the_file(self):
        cases = [
            # A name with blanks around it is tried as the name: this one works.
            ({"hw": " libx264 "}, False, "libx264"),
            # Debian's build has no driver for it: the software encoder makes the file.
            ({"hw": " h264_nvenc"}, True, "libx264"),
            ({"hw": "  "}, True, "libx264"),
            ({}, False, "libx264"),
        ]
        for extra, fell_back, encoder in cases:
            with self.subTest(hw=extra.get("hw")):
                r = self.ok("ffmpeg_export", {"job": "hw", "spec": spec(total=2.0, **extra),
                                              "clips": [clip(fx("a.mp4"))]})
                self.assertEqual((r["fell_back"], r["encoder"]), (fell_back, encoder))
                self.assertEqual(streams(probe(r["path"]), "video")[0]["codec_name"], "h264")
        self.assertEqual(self.leftovers(), [])

    def cancel_while(self, what, running, s, clips):
        """Starts the export, cancels once `running()` holds, and checks the answer, that no
        child is left and that nothing started after the cancel."""
        t, result = self.in_background(s, clips, job="c")
        harness.wait_for(what, running, timeout=300)
        seen = len(self.progress("c"))
        self.ok("ffmpeg_cancel", {"job": "c"})
        t.join()
        self.assertEqual(result["r"], (400, "cancelled"))
        self.assertEqual(children(self.app.proc.pid), [])
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(os.path.join(self.exports, s["name"])))
        return self.progress("c")[seen:]

    def test_cancel_during_the_hardware_trial_starts_no_software_run(self):
        # A working encoder named as the hardware one of an HEVC export: the trial is caught while
        # it runs, and the software encoder (libx265) must not follow it.
        after = self.cancel_while(
            "progress of the trial",
            lambda: any(e.get("enc") == "libx264" for e in self.progress("c")),
            spec(codec="h265", total=60.0, hw="libx264", w=640, h=360),
            [clip(fx("slow.mp4"), cut=60.0)])
        self.assertEqual([e for e in after if e.get("enc") == "libx265"], [])
        self.assertEqual([(e["done"], e["error"]) for e in after if e["done"]],
                         [(True, "cancelled")])

    def test_cancel_during_the_loudness_measurement_starts_nothing_more(self):
        def measuring():
            return any("print_format=json" in line for line in children(self.app.proc.pid))
        after = self.cancel_while("the measuring pass", measuring,
                                  spec(total=60.0, loudness=-14, w=640, h=360),
                                  [clip(fx("slow.mp4"), cut=60.0)])
        # The measurement reports nothing and no render began after it.
        self.assertEqual(self.progress("c"), [])
        self.assertEqual(after, [])

    def test_two_passes_with_stages_and_no_logs_left_also_for_jobs_a_and_ab_at_once(self):
        s = spec(total=2.0, rate_mode="vbr2", bitrate=800)
        runs = [self.in_background(dict(s, name=job + ".mp4"), [clip(fx("a.mp4"))], job=job)
                for job in ("a", "ab")]
        for t, _ in runs:
            t.join()
        for (_, result), job in zip(runs, ("a", "ab")):
            status, r = result["r"]
            self.assertEqual(status, 200, r)
            self.assertAlmostEqual(float(probe(r["path"])["format"]["duration"]), 2.0, delta=0.1)
            events = self.progress(job)
            done = [i for i, e in enumerate(events) if e["done"]]
            self.assertEqual(len(done), 2, events)
            first = [e["ratio"] for e in events[:done[0]]]
            second = [e["ratio"] for e in events[done[0] + 1:done[1]]]
            self.assertTrue(first and second, events)
            self.assertTrue(all(0 <= x <= 0.5 for x in first), first)
            self.assertTrue(all(0.5 <= x <= 1 for x in second), second)
        cache = os.path.join(self.root, "cache")
        logs = [os.path.join(d, n) for d, dirs, files in os.walk(cache) for n in dirs + files
                if "2pass" in n or n.endswith(".log") or n.endswith(".mbtree")]
        self.assertEqual(logs, [])

    def test_loudness_target_is_met_and_an_export_without_sound_goes_on(self):
        r = self.ok("ffmpeg_export", {"job": "l", "spec": spec("loud.wav", "wav", total=6.0,
                                                                loudness=-14),
                                      "clips": [clip(fx("loud.wav"), cut=6.0, kind="audio")]})
        self.assertAlmostEqual(integrated_loudness(r["path"]), -14, delta=1)
        # Sound that stops early: the file still lasts the composition, its silence unmeasured.
        r = self.ok("ffmpeg_export", {"job": "l", "spec": spec("short.wav", "wav", total=6.0,
                                                                loudness=-14),
                                      "clips": [clip(fx("loud.wav"), cut=3.0, kind="audio")]})
        self.assertAlmostEqual(float(probe(r["path"])["format"]["duration"]), 6.0, delta=0.03)
        self.assertAlmostEqual(integrated_loudness(r["path"]), -14, delta=1)
        # Nothing to measure: the export is made without the figures.
        r = self.ok("ffmpeg_export", {"job": "l", "spec": spec(total=2.0, loudness=-14),
                                      "clips": [clip(fx("silent.mp4"))]})
        self.assertEqual(streams(probe(r["path"]), "audio"), [])

    def test_png_sequence_and_a_failed_one_keeps_the_earlier_frames(self):
        folder = os.path.join(self.exports, "shot")
        # What a killed run of the same sequence left goes; another sequence's folder stays.
        stale = os.path.join(self.exports, ".shot.part.zzzzzz")
        os.makedirs(stale)
        harness.write(os.path.join(stale, "shot_00001.png"), "half")
        os.makedirs(os.path.join(self.exports, "other"))
        r = self.ok("ffmpeg_export", {"job": "p", "spec": spec("shot.png", "png", total=0.4,
                                                                hw="h264_nvenc"),
                                      "clips": [clip(fx("a.mp4"), cut=0.4)]})
        self.assertEqual(r, {"path": folder, "fell_back": False, "encoder": "", "smart": 0,
                             "smart_note": ""})
        frames = sorted(os.listdir(folder))
        self.assertEqual(frames, [f"shot_{i:05d}.png" for i in range(1, 11)])
        self.assertEqual(self.leftovers(), [])
        self.assertTrue(os.path.isdir(os.path.join(self.exports, "other")))
        before = {n: harness.sha256sum(os.path.join(folder, n)) for n in frames}
        # An effect option ffmpeg refuses.
        status, _ = self.export(spec("shot.png", "png", total=0.4),
                                [clip(fx("b.mp4"), cut=0.4, fx="eq=contrast=oops")])
        self.assertEqual(status, 400)
        self.assertEqual({n: harness.sha256sum(os.path.join(folder, n))
                          for n in os.listdir(folder)}, before)
        self.assertEqual(self.leftovers(), [])
        self.assertTrue(os.path.isdir(self.exports))

    def test_failed_re_export_keeps_the_earlier_file(self):
        r = self.ok("ffmpeg_export", {"job": "f", "spec": spec(total=2.0),
                                      "clips": [clip(fx("a.mp4"))]})
        before = harness.sha256sum(r["path"])
        status, text = self.export(spec(total=2.0), [clip(fx("b.mp4"), fx="eq=contrast=oops")],
                                   job="f")
        self.assertEqual(status, 400)
        self.assertTrue(text.startswith("Рендер не удался"), text)
        self.assertEqual(harness.sha256sum(r["path"]), before)
        self.assertEqual(self.leftovers(), [])

    def test_refusals_before_any_work_and_a_silent_source(self):
        a = [clip(fx("a.mp4"))]
        cases = [
            (spec(), [], "на таймлайне нет клипов"),
            (spec("x.wav", "wav"), [clip(fx("silent.mp4"))], "в экспорте нет звука"),
            (spec(fps=0), a, "неверное описание экспорта: fps"),
            (spec(w=0), a, "неверное описание экспорта: w"),
            (spec(".png", "png"), a, "имя файла пустое"),
        ]
        for s, clips, text in cases:
            with self.subTest(text=text, name=s["name"]):
                self.assertEqual(self.export(s, clips), (400, text))
                self.assertFalse(os.path.exists(os.path.join(self.exports, s["name"])))
        self.assertEqual(self.leftovers(), [])
        # The no-clips refusal came first: no folder was made for it.
        shutil.rmtree(self.exports, ignore_errors=True)
        self.assertEqual(self.export(spec(), []), (400, "на таймлайне нет клипов"))
        self.assertFalse(os.path.exists(self.exports))
        # A source without sound exports without a sound track instead of failing on it.
        r = self.ok("ffmpeg_export", {"job": "s", "spec": spec(total=4.0),
                                      "clips": [clip(fx("silent.mp4")), clip(fx("a.mp4"), at=2)]})
        self.assertEqual(len(streams(probe(r["path"]), "audio")), 1)
        r = self.ok("ffmpeg_export", {"job": "s", "spec": spec(total=2.0),
                                      "clips": [clip(fx("silent.mp4"))]})
        self.assertEqual(streams(probe(r["path"]), "audio"), [])

    def test_no_storage_root(self):
        os.remove(os.path.join(self.data, "config.json"))
        self.assertEqual(self.export(spec(), [clip(fx("a.mp4"))]), (400, "storage root not set"))

    def test_quit_mid_export_leaves_no_child(self):
        t, _ = self.in_background(spec(total=60.0, w=640, h=360), [clip(fx("slow.mp4"), cut=60.0)],
                                  job="q")
        self.events.wait_for("ffmpeg:progress", lambda es: any(e["job"] == "q" for e in es),
                             "the export running", timeout=300)
        pid = self.app.proc.pid
        try:
            self.app.call("quit_app", timeout=60)
        except OSError:
            pass  # the program may go before it answers
        self.app.proc.wait(timeout=60)
        t.join(timeout=60)
        out = subprocess.run(["pgrep", "-f", self.exports], capture_output=True, text=True).stdout
        self.assertEqual(out.split(), [], pid)

    def test_a_series_written_by_ffmpeg_is_found_imported_and_exported_frame_for_frame(self):
        def framemd5(pattern, start=1):
            out = subprocess.run(["ffmpeg", "-v", "error", "-start_number", str(start), "-i",
                                  pattern, "-pix_fmt", "rgb24", "-f", "framemd5", "-"],
                                 capture_output=True, text=True, check=True).stdout
            return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
                    if not line.startswith("#")]

        for prefix in ("f_", "100%_"):
            with self.subTest(prefix=prefix):
                src = os.path.join(self.root, "src-" + str(len(prefix)))
                os.makedirs(src)
                subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=320x180:rate=25:duration=0.4",
                                os.path.join(src, prefix.replace("%", "%%") + "%04d.png")],
                               check=True)
                named = sorted(os.listdir(src))
                self.assertEqual(named[0], prefix + "0001.png")
                picked = os.path.join(src, prefix + "0003.png")
                paths = self.ok("sequence_siblings", {"path": picked})
                self.assertEqual(paths, [os.path.join(src, n) for n in named])
                sid = "s" + str(len(prefix))
                r = self.ok("import_sequence", {"id": sid, "paths": paths})
                self.assertEqual(r, {"dir": os.path.join(self.store, "files", "_seq", sid),
                                     "pattern": prefix.replace("%", "%%") + "%04d.png",
                                     "start": 1, "count": 10, "name": prefix.rstrip("_")})
                seq = {"dir": r["dir"], "pattern": r["pattern"], "start": r["start"], "fps": 25}
                out = self.ok("ffmpeg_export", {
                    "job": "q", "spec": spec(sid + ".png", "png", total=0.4),
                    "clips": [clip("", cut=0.4, seq=seq)]})
                self.assertEqual(framemd5(os.path.join(out["path"], sid + "_%05d.png")),
                                 framemd5(os.path.join(src, prefix.replace("%", "%%") + "%04d.png")))
                self.assertEqual(self.ok("delete_sequence", {"id": sid}), True)
                self.assertEqual(self.ok("delete_sequence", {"id": sid}), False)


if __name__ == "__main__":
    harness.main()
