#!/usr/bin/env python3
"""ffmpeg_export over the real --headless bridge against plain ffmpeg, alternating in one run
(medians of the wall times):

1. a 10 s 1080p one-clip montage: the program's whole call (reading the request, the source
   probe, the argument list, the run with its progress channel, the work file's flush and rename)
   against ffmpeg running the very argument list the program ran, read from the program's child;
2. the loudness measurement: from the call until the program's measuring child has ended (tools,
   probe and graph included) against ffmpeg's loudnorm=print_format=json to -f null by hand, on a
   10-minute sound.

usage: export_bench.py EXECUTABLE [--dir FOLDER] [--rounds 5]"""
import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from benchlib import home_with_root, median, ok, ratio, workspace  # noqa: E402

PROGRESS_ARGS = ["-progress", "pipe:1", "-nostats", "-stats_period", "0.3"]


def make(path, args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args, path], check=True)


def children(pid):
    """{pid: argument list} of the program's live children."""
    out = {}
    kids = []
    # Children started by worker threads are listed under their thread.
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        tasks = []
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/children") as f:
                kids += f.read().split()
        except OSError:
            pass
    for k in kids:
        try:
            with open(f"/proc/{k}/cmdline", "rb") as f:
                out[int(k)] = [a.decode() for a in f.read().split(b"\0")[:-1]]
        except OSError:
            pass
    return out


def alive(pid):
    """Running, not yet a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Watch(threading.Thread):
    """Looks among the program's children every 5 ms for the first whose argument list `pick`
    takes, then only at that child, every 2 ms, until it has ended: its arguments and when it
    was last seen running. Light enough not to take the machine from the run it watches."""

    def __init__(self, pid, pick):
        super().__init__(daemon=True)
        self.pid, self.pick = pid, pick
        self.args, self.child, self.last_seen = None, None, None
        self.stop = False

    def run(self):
        while not self.stop and self.child is None:
            for k, a in children(self.pid).items():
                if self.pick(a):
                    self.child, self.args = k, a
                    break
            else:
                time.sleep(0.005)
        while not self.stop and self.child is not None and alive(self.child):
            self.last_seen = time.perf_counter()
            time.sleep(0.002)


def spec(name, total, **kw):
    s = {"w": 1920, "h": 1080, "fps": 30, "total": total, "codec": "h264", "quality": 70,
         "name": name}
    s.update(kw)
    return s


def clip(path, seconds, kind="video"):
    return {"path": path, "kind": kind, "in": 0, "out": seconds, "at": 0, "speed": 1, "volume": 1,
            "muted": False, "fade_in": 0, "fade_out": 0, "x": 0, "y": 0, "scale": 1}


def hand(args):
    start = time.perf_counter()
    p = subprocess.run(["ffmpeg", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if p.returncode != 0:
        raise RuntimeError(p.stderr.decode(errors="replace")[-2000:])
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd())
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with workspace(args.exe, "vorn-export-bench-", args.dir) as work:
        src = os.path.join(work, "src.mp4")
        make(src, ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-f",
                   "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                   "-c:a", "aac", "-shortest"])
        song = os.path.join(work, "song.wav")
        make(song, ["-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=600", "-ac", "2",
                    "-c:a", "pcm_s16le"])
        env, store = home_with_root(work)
        app = harness.Headless(env)
        try:
            pid = app.proc.pid
            out_hand = os.path.join(work, "hand.mp4")
            body = {"job": "b", "spec": spec("bench.mp4", 10), "clips": [clip(src, 10)]}
            prog_times, hand_times, ran = [], [], None
            for r in range(args.rounds + 1):
                if ran is None:
                    watch = Watch(pid, lambda a: "-progress" in a)
                    watch.start()
                start = time.perf_counter()
                ok(app, "ffmpeg_export", body)
                p = time.perf_counter() - start
                if ran is None:
                    watch.stop = True
                    watch.join()
                    a = watch.args[1:]
                    if a[-len(PROGRESS_ARGS):] != PROGRESS_ARGS or a[-len(PROGRESS_ARGS) - 2] != "-y":
                        raise RuntimeError(f"unexpected argument list {a}")
                    ran = a[:-len(PROGRESS_ARGS) - 1] + [out_hand]
                h = hand(ran)
                if r:  # the first round warms the caches and reads the argument list
                    prog_times.append(p)
                    hand_times.append(h)
            x, spread = ratio(prog_times, hand_times)
            print(f"{args.rounds} rounds after one warm-up, alternating (medians)")
            print(f"export 10 s 1080p, one clip   plain ffmpeg {median(hand_times):7.3f}s  "
                  f"program {median(prog_times):7.3f}s  {x:6.3f}x  {spread}  "
                  f"(target <= 1.03): {'met' if x <= 1.03 else 'MISSED'}")

            body = {"job": "l", "spec": spec("loud.wav", 600, codec="wav", loudness=-14),
                    "clips": [clip(song, 600, kind="audio")]}
            measure = ["-hide_banner", "-protocol_whitelist", "file", "-i", "file:" + song, "-af",
                       "loudnorm=I=-14:TP=-1:LRA=11:print_format=json", "-f", "null", "-"]
            prog_times, hand_times = [], []
            for r in range(args.rounds + 1):
                watch = Watch(pid, lambda a: any("print_format=json" in x for x in a))
                watch.start()
                start = time.perf_counter()
                ok(app, "ffmpeg_export", body)
                watch.stop = True
                watch.join()
                if watch.last_seen is None:
                    raise RuntimeError("no measuring pass seen")
                p = watch.last_seen - start
                h = hand(measure)
                if r:
                    prog_times.append(p)
                    hand_times.append(h)
            x, spread = ratio(prog_times, hand_times)
            print(f"loudness measurement, 600 s   by hand      {median(hand_times):7.3f}s  "
                  f"program {median(prog_times):7.3f}s  {x:6.3f}x  {spread}  "
                  f"(target <= 1.1): {'met' if x <= 1.1 else 'MISSED'}")
        finally:
            app.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
