#!/usr/bin/env python3
"""Each media job over the real --headless bridge against the same ffmpeg command run by hand,
alternating in one run (medians of the wall times; the program's run includes the bridge call,
the probe, the work file's flush and rename). Then the waveform of a one-hour file with the
program's peak resident size.

usage: mediajobs_bench.py EXECUTABLE [--dir FOLDER] [--rounds 5] [--seconds 12] [--only a,b]"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from benchlib import MIB, home_with_root, median, ok, ratio, workspace  # noqa: E402

TAGS = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
        "-color_range", "tv"]
H264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "12", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "128k"]
SETP = "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv"


def inp(path):
    return ["-protocol_whitelist", "file", "-i", "file:" + path]


def make(path, args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args, path], check=True)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def jobs(src, wav, aac, out_dir, proxies, media, exports):
    """(name, command, arguments, the hand command's arguments, files to remove before a round)."""
    hand = os.path.join(out_dir, "hand")
    dur = None
    return [
        ("make_proxy", "ffmpeg_make_proxy", {"job": "b", "path": src},
         inp(src) + ["-vf", "scale=-2:min(720\\,ih):in_color_matrix=bt709:out_color_matrix=bt709:"
                     "out_range=tv," + SETP] + H264 + TAGS + ["-y", hand + ".mp4"], [proxies]),
        ("make_proxy view", "ffmpeg_make_proxy", {"job": "b", "path": src, "view": True},
         inp(src) + ["-vf", "scale=w=if(gte(iw\\,ih)\\,min(1920\\,iw)\\,-2):h=if(gte(iw\\,ih)\\,-2"
                     "\\,min(1920\\,ih)):in_color_matrix=bt709:out_color_matrix=bt709:out_range=tv,"
                     "format=yuv420p," + SETP, "-c:v", "libx264", "-preset", "veryfast", "-crf",
                     "20", "-g", "15", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-movflags",
                     "+faststart", "-c:a", "aac", "-b:a", "192k"] + TAGS + ["-y", hand + ".mp4"],
         [proxies]),
        ("interpret", "ffmpeg_interpret",
         {"job": "b", "path": src, "fps": 50, "alpha": "", "loops": 1},
         ["-hide_banner", "-r", "50"] + inp(src) + ["-vf", "format=yuv422p10le", "-map", "0:v:0",
                                                    "-map", "0:a:0?", "-c:v", "prores_ks",
                                                    "-profile:v", "3", "-af", "atempo=2.000000",
                                                    "-c:a", "pcm_s16le", "-y", hand + ".mov"],
         [proxies]),
        ("reverse_proxy", "ffmpeg_reverse_proxy", {"job": "b", "path": src, "in": 0, "out": 4},
         ["-hide_banner", "-ss", "0.0000", "-t", "4.0000"] + inp(src) +
         ["-vf", "reverse,scale=-2:min(720\\,ih)", "-af", "areverse"] + H264 + ["-y", hand + ".mp4"],
         [proxies]),
        ("to_mp4", "ffmpeg_to_mp4", {"job": "b", "path": src,
                                     "dest": os.path.join(exports, "to.mp4")},
         inp(src) + H264 + ["-y", hand + ".mp4"], []),
        ("share_proxy", "ffmpeg_share_proxy", {"job": "b", "path": src,
                                               "dest": os.path.join(exports, "sp.mp4")},
         inp(src) + ["-vf", "scale=-2:min(720\\,ih)"] + H264 + ["-y", hand + ".mp4"], []),
        ("share_video", "ffmpeg_share_video", {"job": "b", "path": src,
                                               "dest": os.path.join(exports, "sv.mp4"),
                                               "maxBytes": 50 * MIB},
         inp(src) + ["-vf", "scale=w='if(gt(iw\\,ih)\\,min(1280\\,iw)\\,-2)':h='if(gt(iw\\,ih)"
                     "\\,-2\\,min(1280\\,ih))'"] + H264 + ["-fs", str(50 * MIB + 1024), "-y",
                                                           hand + ".mp4"], []),
        ("audio_copy (aac)", "ffmpeg_audio_copy", {"path": aac},
         ["-hide_banner", "-loglevel", "error"] + inp(aac) +
         ["-map", "0:a:0", "-vn", "-c:a", "copy", "-movflags", "+faststart", "-y", hand + ".m4a"],
         [proxies]),
        ("poster", "ffmpeg_poster", {"path": src},
         ["-hide_banner", "-loglevel", "error", "-ss", "1"] + inp(src) +
         ["-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", "-y", hand + ".jpg"], [media]),
        ("strip_frames (1)", "ffmpeg_strip_frames", {"path": src, "times": [3], "height": 90},
         ["-hide_banner", "-loglevel", "error", "-ss", "3.000"] + inp(src) +
         ["-frames:v", "1", "-an", "-vf", "scale=-2:90", "-q:v", "5", "-y", hand + ".jpg"],
         [proxies]),
        ("waveform", "ffmpeg_waveform", {"path": wav, "buckets": 2000},
         ["-v", "error"] + inp(wav) + ["-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"], []),
    ]


def by_hand(args):
    """The command by hand. One that writes to its standard output (the waveform's samples) writes
    to a pipe read by a plain reader, as the program reads it, not to /dev/null."""
    if args[-1] != "-":
        subprocess.run(["ffmpeg", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return
    p = subprocess.Popen(["ffmpeg", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    while p.stdout.read1(1 << 16):
        pass
    p.stdout.close()
    if p.wait() != 0:
        raise RuntimeError("ffmpeg failed")


def clear(folders):
    for folder in folders:
        for dirpath, _, files in os.walk(folder):
            for f in files:
                os.remove(os.path.join(dirpath, f))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd())
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=12)
    ap.add_argument("--only", help="the jobs to run, by name, comma-separated")
    args = ap.parse_args()
    with workspace(args.exe, "vorn-mediajobs-bench-", args.dir) as work:
        src = os.path.join(work, "src.mp4")
        make(src, ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={args.seconds}",
                   "-f", "lavfi", "-i", f"sine=duration={args.seconds}", "-c:v", "libx264",
                   "-preset", "ultrafast", "-c:a", "aac", "-shortest"])
        wav = os.path.join(work, "song.wav")
        make(wav, ["-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=600", "-ac", "2",
                   "-c:a", "pcm_s16le"])
        aac = os.path.join(work, "song.m4a")
        make(aac, ["-i", wav, "-c:a", "aac", "-b:a", "192k"])
        hour = os.path.join(work, "hour.wav")
        make(hour, ["-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=8000:d=3600", "-c:a",
                    "pcm_s16le"])
        env, store = home_with_root(work)
        proxies = os.path.join(store, "files", "_proxies")
        media = os.path.join(store, "files", "_media")
        exports = os.path.join(store, "files", "_export")
        app = harness.Headless(env)
        try:
            list_ = jobs(src, wav, aac, work, proxies, media, exports)
            print(f"source: 1920x1080 30 fps {args.seconds} s with AAC; audio: 600 s 48 kHz "
                  f"stereo; {args.rounds} rounds after one warm-up, alternating (medians)")
            print(f"{'job':18} {'by hand':>9} {'program':>9} {'ratio':>7}  per-round")
            worst = 0
            for name, command, call, hand_args, folders in list_:
                if args.only and name not in args.only.split(","):
                    continue
                hand_times, prog_times = [], []
                for r in range(args.rounds + 1):
                    clear(folders)
                    start = time.perf_counter()
                    by_hand(hand_args)
                    h = time.perf_counter() - start
                    clear(folders)
                    start = time.perf_counter()
                    value = ok(app, command, call)
                    p = time.perf_counter() - start
                    if isinstance(value, dict) and value.get("cached"):
                        raise RuntimeError(f"{name}: answered from the cache")
                    if r:  # the first round warms the caches and the remembered fallback
                        hand_times.append(h)
                        prog_times.append(p)
                x, spread = ratio(prog_times, hand_times)
                worst = max(worst, x)
                print(f"{name:18} {median(hand_times):8.3f}s {median(prog_times):8.3f}s "
                      f"{x:6.3f}x  {spread}")
            print(f"worst ratio {worst:.3f} x (target <= 1.05): {'met' if worst <= 1.05 else 'MISSED'}")
            # The jobs that take a file probe it first, as they must (their arguments follow the
            # probe): that much of a job's time no hand command pays.
            probes = []
            for _ in range(args.rounds):
                start = time.perf_counter()
                subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file",
                                "-print_format", "json", "-show_format", "-show_streams",
                                "file:" + src], check=True, stdout=subprocess.DEVNULL)
                probes.append(time.perf_counter() - start)
            print(f"the probe each job runs first, ffprobe by hand: {median(probes):.3f}s")
        finally:
            app.stop()

        # The hour, in a program of its own so the peak is this call's.
        app = harness.Headless(env)
        try:
            idle = peak_kib(app.proc.pid)
            for buckets in (2000, 400000):
                start = time.perf_counter()
                levels = ok(app, "ffmpeg_waveform", {"path": hour, "buckets": buckets})
                took = time.perf_counter() - start
                peak = peak_kib(app.proc.pid)
                print(f"waveform of 1 h (8 kHz mono, {os.path.getsize(hour) / MIB:.0f} MiB decoded), "
                      f"{len(levels)} levels: {took:.2f} s, peak resident {peak / 1024:.1f} MiB "
                      f"(idle {idle / 1024:.1f}; target < 64): {'met' if peak < 64 * 1024 else 'MISSED'}")
        finally:
            app.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
