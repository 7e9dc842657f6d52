#!/usr/bin/env python3
"""Copy and collect figures over the real --headless bridge, each against its peer tool on the
same disk in the same run, the two alternating: export_copy of a 2 GiB file against cp + sync
(the copy reaches the disk before it answers, so the peer syncs too), and collect_zip of 2 GiB of
media stored against zip -0 -r (alone and followed by sync). Targets: the copy at least 0.9x as
fast as cp + sync, the collect within 1.1x of zip -0 -r.

usage: copies_bench.py EXECUTABLE [--dir FOLDER] [--rounds 3] [--gib 2]"""
import argparse
import os
import subprocess
import sys
import time

from benchlib import MIB, median, ok, program, ratio, workspace


def fill(path, size):
    """A file of random bytes (media do not compress, and no hole lets a tool skip a write)."""
    block = os.urandom(8 * MIB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
        f.flush()
        os.fsync(f.fileno())


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd(), help="a folder on the disk to measure")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--gib", type=float, default=2)
    a = ap.parse_args()
    size = int(a.gib * 1024) * MIB
    with workspace(a.exe, "vorn-bench-copies-", a.dir) as work, program(work) as app:
        src = os.path.join(work, "clip.mov")
        fill(src, size)
        media = os.path.join(work, "proj", "Media")
        os.makedirs(media)
        parts = 8
        for i in range(parts):
            fill(os.path.join(media, f"clip{i}.mov"), size // parts)
        items = [{"src": os.path.join(media, n), "rel": "Media/" + n}
                 for n in sorted(os.listdir(media))]
        ours_copy, cp_sync, ours_zip, zip_alone, zip_sync = [], [], [], [], []
        for r in range(a.rounds):
            out = os.path.join(work, f"out{r}")
            ours_copy.append(timed(lambda: ok(app, "export_copy", {
                "job": f"b{r}", "items": [{"src": src, "dst": os.path.join(out, "a.mov")}]})))
            cp_sync.append(timed(lambda: subprocess.run(
                f"cp '{src}' '{out}/b.mov' && sync", shell=True, check=True)))
            ours_zip.append(timed(lambda: ok(app, "collect_zip", {
                "job": f"z{r}", "out": os.path.join(out, "ours.zip"), "items": items,
                "docs": []})))
            zip_alone.append(timed(lambda: subprocess.run(
                ["zip", "-0", "-r", "-q", os.path.join(out, "theirs.zip"), "Media"],
                cwd=os.path.join(work, "proj"), check=True)))
            zip_sync.append(timed(lambda: subprocess.run(
                f"zip -0 -r -q '{out}/theirs2.zip' Media && sync", shell=True, check=True,
                cwd=os.path.join(work, "proj"))))
            subprocess.run(["rm", "-rf", out], check=True)
        gib = size / (1 << 30)
        speed, spread = ratio(cp_sync, ours_copy)
        print(f"export_copy {gib:.1f} GiB: median {median(ours_copy):.2f} s, cp + sync "
              f"{median(cp_sync):.2f} s: {speed:.2f}x the speed of cp + sync (rounds {spread})")
        slow, spread = ratio(ours_zip, zip_alone)
        print(f"collect_zip {gib:.1f} GiB stored: median {median(ours_zip):.2f} s, zip -0 -r "
              f"{median(zip_alone):.2f} s: {slow:.2f}x its time (rounds {spread})")
        slow2, spread2 = ratio(ours_zip, zip_sync)
        print(f"  against zip -0 -r + sync {median(zip_sync):.2f} s: {slow2:.2f}x (rounds {spread2})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
