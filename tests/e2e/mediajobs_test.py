"""The media jobs of the real executable against Debian's ffmpeg and ffprobe: proxies, re-timed,
re-wrapped and reversed clips, conversions, share copies, audio copies, posters, strip frames and
waveforms, checked on what comes out (sizes, codecs, pixels, frame order, peaks), and how they
survive kill -9, odd inputs and hostile destinations. Sources are made from lavfi, short."""
import json
import os
import shutil
import signal
import subprocess
import threading
import unittest

import harness
from harness import Base, Headless

FX = None
# name: (ffmpeg arguments before the output, made once for the module)
FIXTURES = {
    "k4.mp4": ["-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=5:duration=0.4", "-f", "lavfi",
               "-i", "sine=duration=0.4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
               "-shortest"],
    "alpha.mov": ["-f", "lavfi", "-i", "color=c=red@0.5:s=64x36:d=0.4:r=10,format=rgba", "-c:v",
                  "png"],
    # Premultiplied grey 0x40 at alpha 0x7f: straight it is about 0x80.
    "px.mov": ["-f", "lavfi", "-i", "color=c=0x404040@0.5:s=16x16:d=0.2:r=10,format=rgba", "-c:v",
               "png"],
    "i25.mp4": ["-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25:duration=10", "-f", "lavfi",
                "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                "-shortest"],
    "tiny.mp4": ["-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=0.2", "-c:v",
                 "libx264", "-preset", "ultrafast"],
    # Ten frames whose grey level rises frame by frame, kept exact.
    "ramp.mp4": ["-f", "lavfi", "-i",
                 "color=black:s=64x36:r=10:d=1,format=gray,geq=lum='20+N*20'", "-c:v", "libx264",
                 "-qp", "0", "-pix_fmt", "yuv444p"],
    "sine6.wav": ["-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=8000:d=2", "-c:a",
                  "pcm_s16le"],
    "long.wav": ["-f", "lavfi", "-i", "aevalsrc=0.25*sin(2*PI*50*t):s=8000:d=60", "-c:a",
                 "pcm_s16le"],
    "aac.m4a": ["-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"],
    "pcm.wav": ["-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le"],
    "noaudio.mp4": ["-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=2", "-c:v",
                    "libx264", "-preset", "ultrafast"],
    "wide.mp4": ["-f", "lavfi", "-i", "testsrc2=size=2000x1000:rate=10:duration=0.3", "-c:v",
                 "libx264", "-preset", "ultrafast"],
    "share.mp4": ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=8", "-c:v",
                  "libx264", "-preset", "ultrafast"],
    # Long enough that a run can be caught while it encodes.
    "slow.mp4": ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=24", "-c:v",
                 "libx264", "-preset", "ultrafast"],
}


def setUpModule():
    global FX
    FX = harness.make_media("vorn-mediajobs-fx-", FIXTURES)


def tearDownModule():
    shutil.rmtree(FX, ignore_errors=True)


def fx(name):
    return os.path.join(FX, name)


probe = harness.ffprobe


def video(doc):
    return next(s for s in doc["streams"] if s["codec_type"] == "video")


def audio(doc):
    return next(s for s in doc["streams"] if s["codec_type"] == "audio")


def raw(path, pix_fmt, vf=None, frames=None):
    args = ["ffmpeg", "-v", "error", "-i", path]
    if vf:
        args += ["-vf", vf]
    if frames:
        args += ["-frames:v", str(frames)]
    return subprocess.run(args + ["-f", "rawvideo", "-pix_fmt", pix_fmt, "-"], capture_output=True,
                          check=True).stdout


def packets_md5(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-c", "copy",
                           "-f", "md5", "-"], capture_output=True, text=True, check=True).stdout


def parts_in(folder):
    try:
        return [n for n in os.listdir(folder) if ".part." in n]
    except FileNotFoundError:
        return []


def kill_writers(part_folder):
    """ffmpeg children orphaned by a killed program, found by the work file they write."""
    out = subprocess.run(["pgrep", "-f", part_folder], capture_output=True, text=True).stdout
    for pid in out.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


class MediaJobs(Base, harness.Calls):
    call_timeout = 600

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.root, "root")
        self.proxies = os.path.join(self.store, "files", "_proxies")
        self.exports = os.path.join(self.store, "files", "_export")
        harness.write(os.path.join(self.data, "config.json"), json.dumps({"storage_root": self.store}))
        self.env["XDG_CACHE_HOME"] = os.path.join(self.root, "cache")
        self.app = Headless(self.env)

    def tearDown(self):
        self.app.stop()
        super().tearDown()

    def proxy(self, path, **kw):
        return self.ok("ffmpeg_make_proxy", {"job": "j", "path": path, **kw})

    def test_proxy_of_4k_is_720_lines_then_cached_and_a_folder_there_is_no_proxy(self):
        first = self.proxy(fx("k4.mp4"))
        self.assertFalse(first["cached"])
        self.assertEqual(first["info"]["height"], 2160)
        v = video(probe(first["path"]))
        self.assertEqual((v["codec_name"], v["height"], v["width"]), ("h264", 720, 1280))
        again = self.proxy(fx("k4.mp4"))
        self.assertEqual((again["path"], again["cached"], again["encoder"]),
                         (first["path"], True, ""))
        self.assertEqual(parts_in(self.proxies), [])

        # A folder standing at the name of the next proxy.
        src = os.path.join(self.root, "t.mp4")
        shutil.copy(fx("tiny.mp4"), src)
        name = os.path.basename(first["path"])
        made = self.proxy(src)
        os.remove(made["path"])
        os.mkdir(made["path"])
        again = self.proxy(src)
        self.assertFalse(again["cached"])
        self.assertTrue(os.path.isfile(again["path"]))
        self.assertTrue(any(n.startswith(os.path.basename(made["path"])[:-4] + ".unreadable-")
                            for n in os.listdir(self.proxies)), os.listdir(self.proxies))
        self.assertNotEqual(name, os.path.basename(made["path"]))

    def test_alpha_source_gives_vp9_with_alpha_also_for_a_view_request(self):
        for view in (False, True):
            with self.subTest(view=view):
                r = self.proxy(fx("alpha.mov"), view=view)
                self.assertTrue(r["path"].endswith(".webm"))
                self.assertEqual(r["encoder"], "")
                v = video(probe(r["path"]))
                self.assertEqual(v["codec_name"], "vp9")
                self.assertEqual(v.get("tags", {}).get("alpha_mode"), "1")

    def test_view_proxy_names_the_encoder_that_made_it(self):
        r = self.proxy(fx("wide.mp4"), view=True)
        self.assertTrue(r["path"].endswith("v.mp4"))
        self.assertIn(r["encoder"], ("h264_nvenc", "h264_qsv", "h264_amf", "h264_videotoolbox",
                                     "libx264"))
        v = video(probe(r["path"]))
        self.assertEqual((v["width"], v["height"], v["pix_fmt"]), (1920, 960, "yuv420p"))
        self.assertEqual(self.proxy(fx("wide.mp4"), view=True)["cached"], True)

    def test_sequence_proxy(self):
        seq = os.path.join(self.root, "seq")
        os.makedirs(seq)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=64x36:rate=10:duration=1", os.path.join(seq, "f_%04d.png")],
                       check=True)
        self.assertIn("f_0001.png", os.listdir(seq))
        r = self.proxy("ignored", seq={"dir": seq, "pattern": "f_%04d.png", "start": 1, "fps": 0})
        self.assertEqual(r["info"]["duration"], 10 / 25)
        self.assertEqual((r["info"]["width"], r["info"]["codec"]), (64, "png"))
        self.assertEqual(video(probe(r["path"]))["nb_frames"], "10")
        # The same sequence by position reads the same record: the proxy is there already.
        again = self.proxy("ignored", seq=[seq, "f_%04d.png", 1, 0.0])
        self.assertEqual((again["path"], again["cached"]), (r["path"], True))
        # Without a sequence, or with null for none, the path is the source.
        for kw in ({}, {"seq": None}):
            plain = self.proxy(fx("tiny.mp4"), **kw)
            self.assertEqual(plain["info"]["codec"], "h264")
        prefix = "invalid args `seq` for command `ffmpeg_make_proxy`: "
        for bad, cause in (
                ('{"dir": 3}', "invalid type: integer `3`, expected a string"),
                ('{"dir": "/s", "pattern": "p", "start": 1}', "missing field `fps`"),
                ('{"dir": "/s", "pattern": "p", "start": -1, "fps": 0}',
                 "invalid value: integer `-1`, expected u32"),
                ('["/s", "p", 1]', "invalid length 3, expected struct SeqSpec with 4 elements"),
                ('"f_%04d.png"', 'invalid type: string "f_%04d.png", expected struct SeqSpec')):
            with self.subTest(seq=bad):
                body = '{"job": "j", "path": "x", "seq": ' + bad + "}"
                self.assertEqual(self.err("ffmpeg_make_proxy", body), prefix + cause)

    def test_interpret_retimes_loops_and_converts_alpha(self):
        r = self.ok("ffmpeg_interpret", {"job": "i", "path": fx("i25.mp4"), "fps": 50,
                                         "alpha": "", "loops": 2})
        self.assertIn("-50000-straight-2", r["path"])
        self.assertEqual(r["info"]["codec"], "prores")
        self.assertAlmostEqual(r["info"]["duration"], 10, delta=0.25)
        doc = probe(r["path"])
        self.assertAlmostEqual(float(audio(doc)["duration"]), 10, delta=0.25)

        # One pixel read back: premultiplied colours are divided by alpha; invert flips alpha.
        cases = [("premul", (128, 128, 128, 127)), ("invert", (64, 64, 64, 128)),
                 ("", (64, 64, 64, 127)), ("ignore", (64, 64, 64, 255))]
        for word, want in cases:
            with self.subTest(alpha=word):
                r = self.ok("ffmpeg_interpret", {"job": "i", "path": fx("px.mov"), "fps": 10,
                                                 "alpha": word, "loops": 1})
                px = raw(r["path"], "rgba", frames=1)[:4]
                for got, exp in zip(px, want):
                    self.assertLessEqual(abs(got - exp), 3, (word, tuple(px)))

    def test_interpret_loop_clamps_and_audio_only(self):
        cases = [(0, "-1", 0.2), (5000, "-1000", 200.0)]
        for loops, tail, seconds in cases:
            with self.subTest(loops=loops):
                r = self.ok("ffmpeg_interpret", {"job": "l", "path": fx("tiny.mp4"), "fps": 10,
                                                 "alpha": "", "loops": loops})
                self.assertTrue(os.path.dirname(r["path"]).endswith(tail), r["path"])
                self.assertAlmostEqual(r["info"]["duration"], seconds, delta=0.15)
        self.assertEqual(self.err("ffmpeg_interpret", {"job": "l", "path": fx("aac.m4a"),
                                                       "fps": 10, "alpha": "", "loops": 1}),
                         "у файла нет видео")
        self.assertEqual(parts_in(self.proxies), [])

    def test_reversed_clip_plays_the_frames_backwards(self):
        path = self.ok("ffmpeg_reverse_proxy", {"job": "r", "path": fx("ramp.mp4"), "in": -1,
                                                "out": 1})
        self.assertTrue(path.endswith("-0-1000.mp4"), path)
        source = list(raw(fx("ramp.mp4"), "gray", vf="scale=1:1"))
        backwards = list(raw(path, "gray", vf="scale=1:1"))
        self.assertEqual(len(backwards), len(source))
        for got, want in zip(backwards, reversed(source)):
            self.assertLessEqual(abs(got - want), 4, (backwards, source))
        self.assertEqual(self.ok("ffmpeg_reverse_proxy", {"job": "r", "path": fx("ramp.mp4"),
                                                          "in": 0, "out": 1}), path)
        self.assertEqual(self.err("ffmpeg_reverse_proxy", {"job": "r", "path": fx("ramp.mp4"),
                                                           "in": 2.5, "out": 2.5}),
                         "пустой диапазон")

    def test_waveform_peaks_and_bucket_counts(self):
        levels = self.ok("ffmpeg_waveform", {"path": fx("sine6.wav"), "buckets": 16})
        self.assertEqual(len(levels), 16)
        for level in levels:
            self.assertAlmostEqual(level, 0.5, delta=0.01)
        for buckets, count in ((0, 16), (10 ** 6, 400000)):
            with self.subTest(buckets=buckets):
                levels = self.ok("ffmpeg_waveform", {"path": fx("long.wav"), "buckets": buckets})
                self.assertEqual(len(levels), count)
                self.assertAlmostEqual(max(levels), 0.25, delta=0.01)
        self.assertNotEqual(self.err("ffmpeg_waveform", {"path": fx("noaudio.mp4"),
                                                         "buckets": 16}), "")
        self.assertIn("buckets", self.err("ffmpeg_waveform", {"path": fx("sine6.wav"),
                                                              "buckets": -1}))

    def test_audio_copy_keeps_aac_and_encodes_pcm(self):
        aac = self.ok("ffmpeg_audio_copy", {"path": fx("aac.m4a")})
        self.assertTrue(aac.endswith("a.m4a"))
        self.assertEqual(packets_md5(aac), packets_md5(fx("aac.m4a")))
        pcm = self.ok("ffmpeg_audio_copy", {"path": fx("pcm.wav")})
        self.assertEqual(audio(probe(pcm))["codec_name"], "aac")
        self.assertEqual(self.err("ffmpeg_audio_copy", {"path": fx("noaudio.mp4")}),
                         "audio copy failed")
        # An empty file at the name is made again.
        open(aac, "w").close()
        self.assertEqual(self.ok("ffmpeg_audio_copy", {"path": fx("aac.m4a")}), aac)
        self.assertGreater(os.path.getsize(aac), 0)
        self.assertEqual(parts_in(self.proxies), [])

    def test_posters_and_strip_frames(self):
        poster = self.ok("ffmpeg_poster", {"path": fx("k4.mp4")})  # shorter than a second
        v = video(probe(poster))
        self.assertEqual((v["width"], v["height"]), (480, 270))
        self.assertEqual(self.ok("ffmpeg_poster", {"path": fx("k4.mp4")}), poster)
        self.assertEqual(self.err("ffmpeg_poster", {"path": fx("aac.m4a")}), "не удалось снять кадр")

        frames = self.ok("ffmpeg_strip_frames", {"path": fx("noaudio.mp4"),
                                                 "times": [0.5, 5, -1], "height": 1000})
        self.assertEqual([os.path.basename(f) for f in frames],
                         ["240_500.jpg", "240_5000.jpg", "240_0.jpg"])
        for f in frames:
            self.assertEqual(video(probe(f))["height"], 240)
        self.assertEqual(self.ok("ffmpeg_strip_frames", {"path": fx("aac.m4a"), "times": [1],
                                                         "height": 0}), [""])
        self.assertEqual(self.ok("ffmpeg_strip_frames", {"path": fx("noaudio.mp4"), "times": [],
                                                         "height": 0}), [])

    def test_share_copies_sizes_caps_and_destinations(self):
        os.makedirs(self.exports)
        dest = os.path.join(self.exports, "wide.mov")
        path = self.ok("ffmpeg_share_proxy", {"job": "s", "path": fx("wide.mp4"), "dest": dest})
        self.assertEqual(path, os.path.join(self.exports, "wide.mp4"))
        self.assertEqual(video(probe(path))["height"], 720)
        r = self.ok("ffmpeg_share_video", {"job": "s", "path": fx("alpha.mov"),
                                           "dest": os.path.join(self.exports, "a", "alpha.mov"),
                                           "maxBytes": 0})
        self.assertEqual((r["over"], r["bytes"]), (False, os.path.getsize(r["path"])))
        self.assertEqual(video(probe(r["path"]))["pix_fmt"], "yuv420p")
        self.assertEqual(video(probe(self.ok("ffmpeg_share_video", {
            "job": "s", "path": fx("wide.mp4"), "dest": os.path.join(self.exports, "w.mp4"),
            "maxBytes": 0})["path"]))["width"], 1280)

        cap = 60000
        r = self.ok("ffmpeg_share_video", {"job": "s", "path": fx("share.mp4"),
                                           "dest": os.path.join(self.exports, "cap.mp4"),
                                           "maxBytes": cap})
        self.assertEqual(r["bytes"], os.path.getsize(r["path"]))
        self.assertEqual(r["over"], r["bytes"] > cap)
        self.assertLess(float(probe(r["path"])["format"]["duration"]), 8)

        # Where the page may not write: outside the export folder unless a save dialog chose it,
        # and never over the source (also reached by swapping the extension).
        outside = os.path.join(self.root, "out", "x.mp4")
        self.assertIn("окне сохранения", self.err("ffmpeg_to_mp4", {"job": "s", "path": fx("tiny.mp4"),
                                                                   "dest": outside}))
        self.assertFalse(os.path.exists(os.path.dirname(outside)))
        src = os.path.join(self.exports, "clip.mp4")
        shutil.copy(fx("tiny.mp4"), src)
        for name, args in (("ffmpeg_to_mp4", {"dest": src}),
                           ("ffmpeg_share_proxy", {"dest": os.path.join(self.exports, "clip.mov")}),
                           ("ffmpeg_share_video", {"dest": src, "maxBytes": 0})):
            with self.subTest(name=name):
                self.assertIn("один из исходных файлов",
                              self.err(name, {"job": "s", "path": src, **args}))
        self.assertEqual(video(probe(src))["codec_name"], "h264")

        script = os.path.join(self.root, "dialogs.json")
        chosen = os.path.join(self.root, "out", "share.mov")
        harness.write(script, json.dumps([outside, chosen]))
        self.app.stop()
        self.app = Headless(dict(self.env, VORN_HEADLESS_DIALOGS=script))
        self.assertEqual(self.ok("pick_save_file", {"defaultName": "x.mp4", "ext": "mp4"}), outside)
        os.makedirs(os.path.dirname(outside))
        self.assertEqual(self.ok("ffmpeg_to_mp4", {"job": "s", "path": fx("k4.mp4"),
                                                   "dest": outside}), outside)
        self.assertEqual(video(probe(outside))["width"], 3840)
        # A share proxy is written beside the chosen name, with the extension its source needs.
        self.assertEqual(self.ok("pick_save_file", {"defaultName": "share.mov", "ext": "mov"}), chosen)
        self.assertEqual(self.ok("ffmpeg_share_proxy", {"job": "s", "path": fx("tiny.mp4"),
                                                        "dest": chosen}),
                         os.path.join(self.root, "out", "share.mp4"))

    def test_cancelled_conversion_keeps_the_old_destination(self):
        os.makedirs(self.exports)
        dest = os.path.join(self.exports, "keep.mp4")
        harness.write(dest, "old")
        result = {}
        t = threading.Thread(target=lambda: result.update(r=self.call(
            "ffmpeg_to_mp4", {"job": "c", "path": fx("slow.mp4"), "dest": dest})))
        t.start()
        harness.wait_for("a work file with bytes in the export folder",
                         lambda: any(os.path.getsize(os.path.join(self.exports, n)) > 0
                                     for n in parts_in(self.exports)), timeout=300)
        self.ok("ffmpeg_cancel", {"job": "c"})
        t.join()
        self.assertEqual(result["r"], (400, "cancelled"))
        self.assertEqual(harness.read(dest), "old")
        self.assertEqual(parts_in(self.exports), [])

    def test_kill_9_mid_encode_is_not_answered_cached(self):
        def doomed():
            try:
                self.call("ffmpeg_make_proxy", {"job": "k", "path": fx("slow.mp4")})
            except OSError:
                pass  # the program is killed under it

        t = threading.Thread(target=doomed, daemon=True)
        t.start()
        harness.wait_for("a work file with bytes in the proxy folder",
                         lambda: any(os.path.getsize(os.path.join(self.proxies, n)) > 0
                                     for n in parts_in(self.proxies)), timeout=300)
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.stop()
        kill_writers(self.proxies)
        t.join(timeout=600)
        self.assertEqual([n for n in os.listdir(self.proxies) if ".part." not in n], [])
        self.app = Headless(self.env)
        again = self.proxy(fx("slow.mp4"))
        self.assertFalse(again["cached"])
        self.assertAlmostEqual(float(probe(again["path"])["format"]["duration"]), 24, delta=0.5)
        self.assertEqual(parts_in(self.proxies), [])
        self.assertTrue(self.proxy(fx("slow.mp4"))["cached"])

    def test_audio_only_file_through_every_job(self):
        os.makedirs(self.exports)
        src = fx("aac.m4a")
        # Each answers or refuses; none takes the program down.
        for name, args in (("ffmpeg_make_proxy", {"job": "a", "path": src}),
                           ("ffmpeg_make_proxy", {"job": "a", "path": src, "view": True}),
                           ("ffmpeg_reverse_proxy", {"job": "a", "path": src, "in": 0, "out": 0.5}),
                           ("ffmpeg_share_proxy", {"job": "a", "path": src,
                                                   "dest": os.path.join(self.exports, "a.mp4")}),
                           ("ffmpeg_to_mp4", {"job": "a", "path": src,
                                              "dest": os.path.join(self.exports, "b.mp4")})):
            with self.subTest(name=name, args=args):
                status, _ = self.call(name, args)
                self.assertIn(status, (200, 400))
        levels = self.ok("ffmpeg_waveform", {"path": src, "buckets": 16})
        self.assertEqual(len(levels), 16)
        self.assertEqual(parts_in(self.proxies) + parts_in(self.exports), [])


if __name__ == "__main__":
    harness.main()
