#!/usr/bin/env python3
"""Support attachment download figures: a 1 GiB attachment saved through support_file_save
(over the real --headless bridge, from the local peer over TLS, written to a file on the disk)
against `curl -o /dev/null` of the same request, alternating in the same run; and the program's
peak memory above its idle size.

usage: support_download_bench.py EXECUTABLE [--dir FOLDER] [--mib 1024] [--rounds 3]"""
import argparse
import json
import os
import subprocess
import sys
import time

from benchlib import MIB, AnonWatch, median, ratio, status_kib, workspace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import client  # noqa: E402  (the local peer)
import harness  # noqa: E402

KEY = "sk-bench"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", help="folder on the disk to measure")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    size = a.mib * MIB
    with workspace(a.exe, "vorn-supdl-", a.dir) as work:
        peer = client.start(os.path.join(work, "peer"))
        try:
            info = peer.file("/support-files/bench", generate={"size": size, "seed": 1})
            env = harness.env_for(os.path.join(work, "home"))
            key_dir = os.path.join(env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
            os.makedirs(key_dir)
            fd = os.open(os.path.join(key_dir, "account.key"), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, KEY.encode())
            os.close(fd)
            target = os.path.join(work, "saved.bin")
            script = os.path.join(work, "dialogs.json")
            with open(script, "w") as f:
                json.dump([target] * a.rounds, f)
            env = peer.env(env)
            env["VORN_HEADLESS_DIALOGS"] = script
            app = harness.Headless(env)
            try:
                pid = app.proc.pid
                idle_anon = status_kib(pid, "RssAnon")
                idle_rss = status_kib(pid, "VmRSS")
                port = peer.port("tls")
                curl = ["curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", peer.ca_file,
                        "--resolve", f"maker.test:{port}:127.0.0.1", "-X", "POST",
                        "-H", "content-type: application/json",
                        "--data", json.dumps({"attachment_id": "bench", "license_key": KEY}),
                        f"https://maker.test:{port}/v1/support/attachment"]
                ours, theirs, peaks = [], [], []
                for _ in range(a.rounds):
                    t = time.perf_counter()
                    subprocess.run(curl, check=True)
                    theirs.append(time.perf_counter() - t)
                    watch = AnonWatch(pid)
                    watch.start()
                    t = time.perf_counter()
                    status, got = app.call("support_file_save", {"id": "bench", "name": "b.bin"},
                                           timeout=3600)
                    ours.append(time.perf_counter() - t)
                    watch.done.set()
                    watch.join()
                    peaks.append(watch.peak)
                    if status != 200 or got["bytes"] != size:
                        raise RuntimeError(f"save: {status} {got}")
                    if os.path.getsize(target) != size:
                        raise RuntimeError("saved file has the wrong size")
                    os.remove(target)
                hwm = status_kib(pid, "VmHWM")
            finally:
                app.stop()
            r, spread = ratio([size / t for t in ours], [size / t for t in theirs])
            print(f"attachment {a.mib} MiB (sha256 {info['sha256'][:12]}…), {a.rounds} rounds")
            print(f"  support_file_save  median {median(ours):.2f} s  "
                  f"{size / median(ours) / MIB:.0f} MiB/s")
            print(f"  curl -o /dev/null  median {median(theirs):.2f} s  "
                  f"{size / median(theirs) / MIB:.0f} MiB/s")
            print(f"  throughput ratio {r:.2f} (rounds {spread}); goal >= 0.80")
            print(f"  peak anonymous memory above idle {(max(peaks) - idle_anon) / 1024:.1f} MiB; "
                  f"peak resident above idle {(hwm - idle_rss) / 1024:.1f} MiB; goal < 64 MiB")
        finally:
            peer.stop()


if __name__ == "__main__":
    main()
