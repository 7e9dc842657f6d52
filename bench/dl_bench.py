#!/usr/bin/env python3
"""Download figures: dl::fetch with its SHA-256 of a file served by Debian's nginx on loopback,
against `curl -o` followed by `sha256sum` of the same bytes into the same folder, alternating in
one run; the driver's peak resident memory.

usage: dl_bench.py VORN_DL_DRIVER [--dir FOLDER] [--mib 2048] [--rounds 3]"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import MIB, median, random_file, start_nginx, status_kib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--dir")
    ap.add_argument("--mib", type=int, default=2048)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-dl-bench-", dir=a.dir)
    nginx = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        src = os.path.join(www, "big.bin")
        want = random_file(src, a.mib)
        size = a.mib * MIB
        nginx, port = start_nginx(work, www)
        url = f"http://127.0.0.1:{port}/big.bin"
        out = os.path.join(work, "out.bin")
        env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY"):
            env.pop(name, None)
        theirs, ours, peaks, curl_only = [], [], [], []
        for _ in range(a.rounds):
            if os.path.exists(out):
                os.unlink(out)
            t0 = time.perf_counter()
            subprocess.run(["curl", "-s", "-o", out, url], check=True, env=env)
            curl_only.append(time.perf_counter() - t0)
            got = subprocess.run(["sha256sum", out], capture_output=True, text=True,
                                 check=True).stdout.split()[0]
            theirs.append(time.perf_counter() - t0)
            assert got == want, "curl + sha256sum"
            os.unlink(out)
            drv = subprocess.Popen([a.driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True, env=env)
            t0 = time.perf_counter()
            drv.stdin.write(json.dumps({"op": "fetch", "url": url, "part": out, "label": "big",
                                        "size": size, "sha256": want}) + "\n")
            drv.stdin.flush()
            answer = json.loads(drv.stdout.readline())
            ours.append(time.perf_counter() - t0)
            peaks.append(status_kib(drv.pid, "VmHWM"))
            drv.stdin.close()
            drv.wait()
            assert answer.get("ok"), answer
        t_theirs, t_ours = median(theirs), median(ours)
        print(f"size: {a.mib} MiB, rounds: {a.rounds}")
        print(f"curl -o + sha256sum: {t_theirs:.3f} s ({a.mib / t_theirs:.0f} MiB/s; "
              f"curl alone {median(curl_only):.3f} s)")
        print(f"dl::fetch + digest:  {t_ours:.3f} s ({a.mib / t_ours:.0f} MiB/s)")
        print(f"ratio (ours / theirs throughput): {t_theirs / t_ours:.2f}x (goal >= 0.9)")
        print(f"peak resident memory of the driver: {max(peaks) / 1024:.1f} MiB (goal < 64)")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
