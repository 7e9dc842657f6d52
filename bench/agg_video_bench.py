#!/usr/bin/env python3
"""AI service video figures: a 500 MB clip fetched by agg_video_fetch (the real --headless bridge,
the local peer over TLS, the clip written into the media folder) against `curl -o` of the same
job's content from the same peer onto the same disk, alternating in the same run; and the
program's peak anonymous memory above its idle size while the clip arrives (goal: at most 1.2x
curl's time, under 64 MiB).

usage: agg_video_bench.py EXECUTABLE [--mib 477] [--rounds 3] [--dir FOLDER]"""
import argparse
import json
import os
import subprocess
import sys
import time

from benchlib import AnonWatch, Bridge, MIB, median, ok, random_file, ratio, status_kib, workspace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import client  # noqa: E402  (the local peer)
import harness  # noqa: E402
from agg_test import accept_offer, put_key  # noqa: E402

KEY = "sk-bench"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--mib", type=int, default=477)  # 500 MB
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None, help="the folder on the disk to measure")
    a = ap.parse_args()
    with workspace(a.exe, "vorn-aggvideo-", a.dir) as work:
        clip = os.path.join(work, "clip.bin")
        random_file(clip, a.mib)
        size = os.path.getsize(clip)
        peer = client.start(os.path.join(work, "peer"))
        env = harness.env_for(os.path.join(work, "home"))
        put_key(env, KEY)
        accept_offer(env)
        app = harness.Headless(peer.env(env))
        try:
            store = os.path.join(work, "store")
            os.makedirs(store)
            ok(app, "init_storage_root", {"path": store})
            media = os.path.join(store, "files", "_media")
            bridge = Bridge(app, timeout=3600)
            job = bridge.call("agg_video_start", json.dumps(
                {"req": {"idempotency_key": "bench", "model": "v-1"}}))["job_id"]
            peer.ctl("POST", "/ai-video", {"job_id": job, "status": "done", "file": clip})
            port = peer.port("tls")
            url = f"https://maker.test:{port}/v1/ai/video/{job}/content"
            out = os.path.join(work, "curl.mp4")

            def theirs():
                t = time.perf_counter()
                subprocess.run(["curl", "-sS", "--fail", "-o", out, "--cacert", peer.ca_file,
                                "--resolve", f"maker.test:{port}:127.0.0.1", "-H",
                                "x-vorn-key: " + KEY, url], check=True)
                took = time.perf_counter() - t
                if os.path.getsize(out) != size:
                    raise RuntimeError("curl's copy came out short")
                os.remove(out)
                return took

            def ours():
                t = time.perf_counter()
                ref = bridge.call("agg_video_fetch", json.dumps({"jobId": job}))
                took = time.perf_counter() - t
                stored = os.path.join(media, ref[len("local-media://"):])
                if os.path.getsize(stored) != size:
                    raise RuntimeError("the stored clip came out short")
                os.remove(stored)  # each round writes the clip anew, as curl does
                return took

            ours()
            theirs()
            pid = app.proc.pid
            idle = status_kib(pid, "RssAnon")
            mine, peer_times, peaks = [], [], []
            for n in range(a.rounds):
                order = (ours, theirs) if n % 2 == 0 else (theirs, ours)
                for fn in order:
                    if fn is ours:
                        watch = AnonWatch(pid, every=0.002)
                        watch.start()
                        mine.append(ours())
                        watch.done.set()
                        watch.join()
                        peaks.append(max(0, watch.peak - idle) / 1024)
                    else:
                        peer_times.append(theirs())
            r, spread = ratio(mine, peer_times)
            print(f"clip {size / 1e6:.0f} MB, {a.rounds} rounds")
            print(f"agg_video_fetch  median {median(mine):7.3f} s "
                  f"({size / median(mine) / MIB:6.1f} MiB/s)")
            print(f"curl -o          median {median(peer_times):7.3f} s "
                  f"({size / median(peer_times) / MIB:6.1f} MiB/s)")
            print(f"ratio            {r:.2f} (rounds {spread}; goal at most 1.20)")
            print(f"peak anonymous memory above idle: {max(peaks):.1f} MiB (goal under 64)")
        finally:
            app.stop()
            peer.stop()


if __name__ == "__main__":
    main()
