"""The FFmpeg layer against Debian's real ffmpeg and ffprobe: the probe of files made from lavfi
compared with ffprobe's own JSON reduced here, the status lists against "-encoders", and the
encoder test."""
import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

# Small and short: the fixtures are made once for the whole module.
PIC = "testsrc2=size=64x36:rate=10:duration=1"
FIXTURES = {
    "tagged.mp4": ["-f", "lavfi", "-i", PIC, "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                   "-color_trc", "bt709"],
    "untagged.mp4": ["-f", "lavfi", "-i", PIC, "-c:v", "libx264", "-preset", "ultrafast",
                     "-pix_fmt", "yuv420p"],
    "yuvj.mp4": ["-f", "lavfi", "-i", PIC, "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuvj420p"],
    "alpha.mov": ["-f", "lavfi", "-i", "color=c=red@0.5:s=64x36:d=1,format=yuva444p10le",
                  "-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"],
    "cover.mp3": ["-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
                  "color=c=blue:s=32x32:d=0.1", "-map", "0:a", "-map", "1:v", "-c:a",
                  "libmp3lame", "-c:v", "png", "-frames:v", "1", "-disposition:v", "attached_pic"],
    "vfr.mp4": ["-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=2", "-vf",
                "select='not(between(n\\,3\\,14))'", "-fps_mode", "vfr", "-c:v", "libx264",
                "-preset", "ultrafast"],
}
HARDWARE = ["h264_nvenc", "hevc_nvenc", "h264_qsv", "hevc_qsv", "h264_amf", "hevc_amf",
            "h264_videotoolbox", "hevc_videotoolbox", "av1_nvenc", "av1_qsv", "av1_amf"]
SOFTWARE = ["gif", "libwebp_anim", "libwebp", "ffv1", "tiff", "libmp3lame", "flac", "libopus",
            "pcm_s24le", "pcm_f32le", "libsvtav1", "libaom-av1"]
ALPHA = ("rgba", "bgra", "argb", "abgr", "yuva", "gbrap", "ya8", "ya16", "pal8")
DIR = None


def make_fixtures():
    global DIR
    DIR = tempfile.mkdtemp(prefix="vorn-ffmpeg-fx-")
    for name, args in FIXTURES.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, os.path.join(DIR, name)], check=True)
    # A rotated copy, written by the muxer from the rotate tag.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(DIR, "tagged.mp4"), "-c",
                    "copy", "-metadata:s:v:0", "rotate=90", os.path.join(DIR, "rotated.mp4")],
                   check=True)


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def rate(text):
    if not isinstance(text, str):
        text = "0/0"
    parts = text.split("/")
    num = number(parts[0]) or 0.0
    den = number(parts[1]) if len(parts) > 1 else 1.0
    if den is None:
        den = 1.0
    return 0.0 if den == 0 else num / den


def reduce(doc):
    """The fourteen values, read from ffprobe's JSON by the rules the program follows."""
    out = {"duration": 0.0, "width": 0, "height": 0, "fps": 0.0, "has_video": False,
           "has_audio": False, "codec": "", "alpha": False, "untagged": False, "profile": "",
           "pix_fmt": "", "rotation": 0, "vfr": False, "audio_codec": ""}
    out["duration"] = number(doc.get("format", {}).get("duration")) or 0.0
    pictures = [s for s in doc.get("streams", []) if s.get("codec_type") == "video"
                and s.get("disposition", {}).get("attached_pic") != 1]
    if pictures:
        pix = pictures[0].get("pix_fmt", "")
        cs = pictures[0].get("color_space", "")
        out["untagged"] = (pix.startswith("yuv") and not pix.startswith("yuvj")
                           and cs in ("", "unknown", "reserved"))
    for s in doc.get("streams", []):
        if s.get("codec_type") == "audio":
            out["has_audio"] = True
            out["audio_codec"] = out["audio_codec"] or s.get("codec_name", "")
        if s not in pictures:
            continue
        out["has_video"] = True
        for key in ("width", "height"):
            out[key] = s.get(key, 0)
        for key, src in (("codec", "codec_name"), ("profile", "profile"), ("pix_fmt", "pix_fmt")):
            out[key] = s.get(src, "")
        out["alpha"] = any(a in s.get("pix_fmt", "") for a in ALPHA)
        rot = [e["rotation"] for e in s.get("side_data_list", []) if "rotation" in e]
        if rot:
            out["rotation"] = int(math.floor(abs(rot[0]) + 0.5)) * (1 if rot[0] >= 0 else -1)
        elif "rotate" in s.get("tags", {}):
            v = number(s["tags"]["rotate"].strip())
            out["rotation"] = 0 if v is None else int(round(v))
        avg, r = rate(s.get("avg_frame_rate")), rate(s.get("r_frame_rate"))
        out["fps"] = avg if avg > 0 else r
        out["vfr"] = avg > 0 and r > 0 and abs(r - avg) / r > 0.02
        if out["duration"] == 0:
            out["duration"] = number(s.get("duration")) or 0.0
    return out


def encoder_names():
    text = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True,
                          text=True).stdout
    names, listing = set(), False
    for line in text.splitlines():
        if line.strip().startswith("------"):
            listing = True
        elif listing and len(line.split()) >= 2:
            names.add(line.split()[1])
    return names


class Probe(harness.Base):
    def test_probe_equals_ffprobe_json_reduced(self):
        for name in sorted(os.listdir(DIR)):
            path = os.path.join(DIR, name)
            with self.subTest(name):
                doc = json.loads(subprocess.run(
                    ["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams",
                     path], capture_output=True, text=True, check=True).stdout)
                code, answer = self.invoke("ffmpeg_probe", json.dumps({"path": path}))
                self.assertEqual(code, 0, answer)
                got = answer["ok"]
                self.assertEqual(list(got), list(reduce(doc)))
                want = reduce(doc)
                for key in ("duration", "fps"):
                    self.assertAlmostEqual(got.pop(key), want.pop(key), places=9)
                self.assertEqual(got, want)

    def test_fixtures_show_what_they_are_for(self):
        seen = {}
        for name in os.listdir(DIR):
            code, answer = self.invoke("ffmpeg_probe",
                                       json.dumps({"path": os.path.join(DIR, name)}))
            seen[name] = answer["ok"]
        self.assertFalse(seen["tagged.mp4"]["untagged"])
        self.assertTrue(seen["untagged.mp4"]["untagged"])
        self.assertFalse(seen["yuvj.mp4"]["untagged"])
        self.assertTrue(seen["alpha.mov"]["alpha"])
        self.assertEqual(seen["alpha.mov"]["codec"], "prores")
        cover = seen["cover.mp3"]
        self.assertEqual((cover["has_video"], cover["has_audio"], cover["width"], cover["codec"],
                          cover["audio_codec"]), (False, True, 0, "", "mp3"))
        self.assertNotEqual(seen["rotated.mp4"]["rotation"], 0)
        self.assertTrue(seen["vfr.mp4"]["vfr"])

    def test_names_are_never_protocols_or_options(self):
        # A file whose name reads as a protocol is still read as that file.
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        shutil.copy(os.path.join(DIR, "tagged.mp4"), os.path.join(work, "pipe:0"))
        shutil.copy(os.path.join(DIR, "tagged.mp4"), os.path.join(work, "-i"))
        _, want = self.invoke("ffmpeg_probe",
                              json.dumps({"path": os.path.join(DIR, "tagged.mp4")}))
        for name in ("pipe:0", "-i"):
            with self.subTest(name):
                code, got = self.invoke("ffmpeg_probe", json.dumps({"path": name}), cwd=work)
                self.assertEqual(got, want)

    def test_failed_probe_says_why_without_the_path(self):
        missing = os.path.join(self.root, "nothing here.mp4")
        code, answer = self.invoke("ffmpeg_probe", json.dumps({"path": missing}))
        self.assertEqual(answer, {"err": "probe: No such file or directory"})
        garbage = os.path.join(self.root, "garbage.mp4")
        with open(garbage, "wb") as f:
            f.write(b"not a media file at all" * 10)
        code, answer = self.invoke("ffmpeg_probe", json.dumps({"path": garbage}))
        self.assertTrue(answer["err"].startswith("probe: "), answer)
        self.assertNotIn(garbage, answer["err"])


class Encoders(harness.Base):
    def test_status_lists_are_the_intersection_with_the_listing(self):
        names = encoder_names()
        code, answer = self.invoke("ffmpeg_status")
        status = answer["ok"]
        self.assertTrue(status["available"])
        self.assertEqual(status["origin"], "path")
        self.assertTrue(status["version"].startswith("ffmpeg version "))
        self.assertEqual(status["encoders"], [n for n in HARDWARE if n in names])
        self.assertEqual(status["sw"], [n for n in SOFTWARE if n in names])
        self.assertIsNone(status["error"])

    def test_encoder_test_opens_what_works_here(self):
        for name, want in (("libx264", {"ok": True}), ("  libx264 ", {"ok": True}),
                           ("h264_nvenc", {"ok": False}), ("no_such_encoder", {"ok": False}),
                           ("lib x264", {"err": "недопустимое имя кодера"}),
                           ("a;b", {"err": "недопустимое имя кодера"}),
                           ("../x", {"err": "недопустимое имя кодера"})):
            with self.subTest(name):
                code, answer = self.invoke("ffmpeg_test_encoder", json.dumps({"encoder": name}))
                self.assertEqual(answer, want)
        # Nothing stays behind in the private temporary folder.
        cache = os.path.join(self.env["HOME"], ".cache", "com.mavrel.quorbapp")
        left = [n for _, _, files in os.walk(cache) for n in files]
        self.assertEqual(left, [])

    def test_read_only_cache_folder_is_refused_with_the_system_text(self):
        # A read-only bind mount in a private mount namespace binds root as well.
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace here")
        cache = os.path.join(self.env["HOME"], ".cache", "com.mavrel.quorbapp")
        os.makedirs(cache)
        script = ('mount --bind -o ro "$1" "$1" && exec "$2" --invoke ffmpeg_test_encoder '
                  '\'{"encoder": "libx264"}\'')
        p = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", cache, harness.EXE],
                           env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(json.loads(p.stdout.strip()),
                         {"err": "Read-only file system (os error 30)"}, p.stderr)
        self.assertEqual(os.listdir(cache), [])


if __name__ == "__main__":
    make_fixtures()
    try:
        harness.main()
    finally:
        shutil.rmtree(DIR, ignore_errors=True)
