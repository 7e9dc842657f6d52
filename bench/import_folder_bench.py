#!/usr/bin/env python3
"""Folder import figures: `import_folder` of N small files (distinct contents) over the real
--headless bridge against `cp -r` of the same folder on the same disk, alternating in one run,
each import into a fresh storage root so every round stores every file. Prints medians, the
spread and the ratio.

usage: import_folder_bench.py EXECUTABLE [--dir FOLDER] [--files 10000] [--rounds 5]"""
import argparse
import os
import shutil
import subprocess
import time

from benchlib import ok, program, ratio, times_ms, workspace


def make_source(folder, count):
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, f"file-{i:05d}.txt"), "wb") as f:
            f.write(f"small file {i}\n".encode() + os.urandom(64))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=None, help="where the files go (one disk for both)")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    with workspace(a.exe, "vorn-bench-import-", a.dir) as work, program(work, "xdg") as app:
        src = os.path.join(work, "src")
        make_source(src, a.files)
        subprocess.run(["cp", "-r", src, os.path.join(work, "warm")], check=True)
        shutil.rmtree(os.path.join(work, "warm"))
        cp_times, import_times = [], []
        for r in range(a.rounds):
            dst = os.path.join(work, f"copy{r}")
            t0 = time.perf_counter()
            subprocess.run(["cp", "-r", src, dst], check=True)
            cp_times.append(time.perf_counter() - t0)

            root = os.path.join(work, f"root{r}")
            ok(app, "init_storage_root", {"path": root})
            ok(app, "ensure_folder", {"objectId": "bench", "name": "Bench"})
            t0 = time.perf_counter()
            value = ok(app, "import_folder", {"objectId": "bench", "dir": src})
            import_times.append(time.perf_counter() - t0)
            assert len(value) == a.files, len(value)
            shutil.rmtree(dst)
            shutil.rmtree(root)

        print(f"{a.files} files, {a.rounds} rounds")
        print(f"{'cp -r':>13}: {times_ms(cp_times)}")
        print(f"{'import_folder':>13}: {times_ms(import_times)}")
        times, spread = ratio(import_times, cp_times)
        print(f"ratio import/cp: {times:.2f}x of the medians (per round {spread}); target <= 5x")


if __name__ == "__main__":
    main()
