#!/usr/bin/env python3
"""Folder import figures: `import_folder` of N small files (distinct contents) over the real
--headless bridge against `cp -r` of the same folder on the same disk, alternating in one run,
each import into a fresh storage root so every round stores every file. Prints medians, the
spread and the ratio.

usage: import_folder_bench.py EXECUTABLE [--dir FOLDER] [--files 10000] [--rounds 5]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402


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
    harness.EXE = os.path.abspath(a.exe)
    work = tempfile.mkdtemp(prefix="vorn-bench-import-", dir=a.dir)
    app = None
    try:
        src = os.path.join(work, "src")
        make_source(src, a.files)
        app = harness.Headless(harness.env_for(os.path.join(work, "xdg")))
        subprocess.run(["cp", "-r", src, os.path.join(work, "warm")], check=True)
        shutil.rmtree(os.path.join(work, "warm"))
        cp_times, import_times = [], []
        for r in range(a.rounds):
            dst = os.path.join(work, f"copy{r}")
            t0 = time.perf_counter()
            subprocess.run(["cp", "-r", src, dst], check=True)
            cp_times.append(time.perf_counter() - t0)

            root = os.path.join(work, f"root{r}")
            status, value = app.call("init_storage_root", {"path": root})
            assert status == 200, value
            status, value = app.call("ensure_folder", {"objectId": "bench", "name": "Bench"})
            assert status == 200, value
            t0 = time.perf_counter()
            status, value = app.call("import_folder", {"objectId": "bench", "dir": src},
                                     timeout=3600)
            import_times.append(time.perf_counter() - t0)
            assert status == 200, value
            assert len(value) == a.files, len(value)
            shutil.rmtree(dst)
            shutil.rmtree(root)

        def line(name, xs):
            return (f"{name:>13}: median {statistics.median(xs) * 1000:9.1f} ms "
                    f"(min {min(xs) * 1000:.1f}, max {max(xs) * 1000:.1f})")

        print(f"{a.files} files, {a.rounds} rounds")
        print(line("cp -r", cp_times))
        print(line("import_folder", import_times))
        ratios = [i / c for i, c in zip(import_times, cp_times)]
        print(f"ratio import/cp: median {statistics.median(ratios):.2f}x "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}); target <= 5x")
    finally:
        if app:
            app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
