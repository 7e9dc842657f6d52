#!/usr/bin/env python3
"""Upload figures: one file streamed by the review exchange's upload body (a PUT through the
network module's transfer) to Debian's nginx taking WebDAV PUTs on loopback, against `curl -T` of
the same file to the same server, alternating in one run; how far the driver's resident memory
grows during its PUT.

usage: review_put_bench.py VORN_REVIEW_API_DRIVER [--dir FOLDER] [--mib 1024] [--rounds 3]"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import benchlib  # noqa: E402  (puts tests/e2e on the path)
import harness  # noqa: E402
from benchlib import MIB, median  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--dir")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-put-bench-", dir=a.dir)
    nginx = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        src = os.path.join(work, "big.bin")
        want = benchlib.random_file(src, a.mib)
        nginx, port = harness.start_nginx(work, www, dav=True)
        env = harness.without_proxies(dict(os.environ))
        theirs, ours, growth = [], [], []
        for r in range(a.rounds):
            url = f"http://127.0.0.1:{port}/curl-{r}.bin"
            t0 = time.perf_counter()
            subprocess.run(["curl", "-s", "-f", "-T", src, url], check=True, env=env)
            theirs.append(time.perf_counter() - t0)
            os.unlink(os.path.join(www, f"curl-{r}.bin"))
            drv = subprocess.Popen([a.driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True, env=env)
            t0 = time.perf_counter()
            drv.stdin.write(json.dumps({"op": "put", "url": f"http://127.0.0.1:{port}/ours-{r}.bin",
                                        "path": src}) + "\n")
            drv.stdin.flush()
            answer = json.loads(drv.stdout.readline())
            ours.append(time.perf_counter() - t0)
            drv.stdin.close()
            drv.wait()
            assert answer.get("ok") and answer["status"] in (201, 204), answer
            assert answer["sent"] == a.mib * MIB, answer
            stored = os.path.join(www, f"ours-{r}.bin")
            if r == 0:
                assert harness.sha256sum(stored) == want, "stored bytes differ"
            os.unlink(stored)
            growth.append((answer["hwm_after_kib"] - answer["rss_before_kib"]) / 1024)
        t_theirs, t_ours = median(theirs), median(ours)
        _, spread = benchlib.ratio(theirs, ours)
        print(f"size: {a.mib} MiB, rounds: {a.rounds}")
        print(f"curl -T:          {t_theirs:.3f} s ({a.mib / t_theirs:.0f} MiB/s)")
        print(f"streamed PUT:     {t_ours:.3f} s ({a.mib / t_ours:.0f} MiB/s)")
        print(f"ratio (ours / theirs throughput): {t_theirs / t_ours:.2f}x, rounds {spread} "
              "(goal >= 0.9)")
        print(f"resident memory growth during the PUT: {max(growth):.1f} MiB (goal < 32)")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
