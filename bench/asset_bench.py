#!/usr/bin/env python3
"""Asset route throughput against nginx on the same 1 GiB file, in one run: 1 MB ranges with 20
transfers in flight (one curl, --parallel), and one whole GET; the program's resident memory is
sampled during its whole GET.

usage: asset_bench.py EXECUTABLE [--rounds 3] [--ranges 400]"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from asset_test import Nginx  # noqa: E402

SIZE = 1 << 30
PIECE = 1_000_000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def ranges_mb_s(url, headers, starts, work):
    cfg = os.path.join(work, "ranges.cfg")
    with open(cfg, "w") as f:
        for s in starts:
            f.write(f'url = "{url}"\nrange = {s}-{s + PIECE - 1}\noutput = "/dev/null"\n')
    args = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "20", "-K", cfg]
    for k, v in headers.items():
        args += ["-H", f"{k}: {v}"]
    t = time.perf_counter()
    subprocess.run(args, check=True, timeout=600)
    return len(starts) * PIECE / (time.perf_counter() - t) / 1e6


def whole_mb_s(url, headers, pid=None):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url]
    for k, v in headers.items():
        args += ["-H", f"{k}: {v}"]
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            done.wait(0.02)

    sampler = threading.Thread(target=sample) if pid else None
    if sampler:
        sampler.start()
    t = time.perf_counter()
    out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=600).stdout
    took = time.perf_counter() - t
    done.set()
    if sampler:
        sampler.join()
    assert int(out) == SIZE, out
    return SIZE / took / 1e6, peak[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--ranges", type=int, default=400)
    a = ap.parse_args()
    harness.EXE = os.path.abspath(a.exe)
    root = tempfile.mkdtemp(prefix="vorn-asset-bench-")
    try:
        store = os.path.join(root, "store")
        os.makedirs(store)
        big = os.path.join(store, "big.bin")
        with open(big, "wb") as f:
            block = os.urandom(16 << 20)
            for _ in range(SIZE // len(block)):
                f.write(block)
        env = harness.env_for(root)
        h = harness.Headless(env)
        nginx = Nginx(store, tempfile.mkdtemp(dir=root))
        try:
            assert h.call("init_storage_root", {"path": store})[0] == 200
            ours = (f"{h.url}/asset/{urllib.parse.quote(big, safe='')}", {"x-vorn-ipc-token": h.token})
            theirs = (f"http://127.0.0.1:{nginx.port}/big.bin", {})
            rng = random.Random(7)
            starts = [rng.randrange(0, SIZE - PIECE) for _ in range(a.ranges)]
            figures = {"ranges": ([], []), "whole": ([], [])}
            before = rss_kib(h.proc.pid)
            peaks = []
            whole_mb_s(*theirs)  # the file into the page cache for both
            for _ in range(a.rounds):
                # Alternating, so a busy moment of the machine falls on both.
                figures["ranges"][0].append(ranges_mb_s(*ours, starts, root))
                figures["ranges"][1].append(ranges_mb_s(*theirs, starts, root))
                speed, peak = whole_mb_s(*ours, pid=h.proc.pid)
                figures["whole"][0].append(speed)
                peaks.append(peak)
                figures["whole"][1].append(whole_mb_s(*theirs)[0])
            for name, (o, t) in figures.items():
                mo, mt = statistics.median(o), statistics.median(t)
                print(f"{name:7s} ours {mo:8.0f} MB/s  nginx {mt:8.0f} MB/s  ratio {mo / mt:.2f}")
            print(f"resident memory: {before // 1024} MiB before, at most {max(peaks) // 1024} MiB "
                  f"during the whole 1 GiB GET")
        finally:
            nginx.stop()
            h.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
