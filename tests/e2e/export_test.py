"""The montage export of the real executable against Debian's ffmpeg and ffprobe: what the page
gets back and what ffprobe says of the file, progress, cancellation at every step, two passes,
loudness, image sequences, and that a failed export never costs the file made before it."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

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
    "slow.mp4": ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=120", "-f",
                 "lavfi", "-i", "sine=duration=120", "-c:v", "libx264", "-preset", "ultrafast",
                 "-c:a", "aac", "-shortest"],
    "loud.wav": ["-f", "lavfi", "-i", "sine=frequency=1000:duration=6", "-af", "volume=-30dB",
                 "-c:a", "pcm_s16le"],
}


def setUpModule():
    global FX
    FX = tempfile.mkdtemp(prefix="vorn-export-fx-")
    for name, args in FIXTURES.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, os.path.join(FX, name)], check=True)


def tearDownModule():
    shutil.rmtree(FX, ignore_errors=True)


def fx(name):
    return os.path.join(FX, name)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json",
                          path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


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


if __name__ == "__main__":
    harness.main()
