#!/usr/bin/env python3
"""The review inbox poll of the real program (through the bridge, against the local peer's
scripted inbox of 1,000 received threads) with 1,000 received entries of 3 files each, against,
in the same run: `find -printf '%s\\n'` over the same files plus Python's json.load of the same
registry (the quick check's own work), and Python's json.load and json.dump(indent=2) with fsync
of the cache the poll merges into (the merge's own work). The poll's figure holds both, so each
ratio is an upper bound. Medians of the rounds, ours over theirs.

usage: review_inbox_bench.py VORN_EXECUTABLE [--rounds N]"""
import argparse
import json
import os
import subprocess
import sys
import time

import benchlib  # noqa: E402  (puts tests/e2e on the path)
import harness  # noqa: E402
from benchlib import median, ratio, workspace  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import client  # noqa: E402  (the local peer)

KEY = "sk-bench-inbox-1"
ENTRIES = 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    with workspace(a.exe, "vorn-inbox-") as work:
        peer = client.start(os.path.join(work, "peer"))
        try:
            env = harness.env_for(os.path.join(work, "home"))
            harness.write_account_key(env, KEY)
            engine = os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "feedback")
            files = os.path.join(engine, "files")
            items, threads = {}, []
            for i in range(1, ENTRIES + 1):
                recs = []
                for k in range(3):
                    path = os.path.join(files, str(i), "v1", f"{k}.bin")
                    harness.write(path, "x" * (100 + k))
                    recs.append({"name": f"{k}.bin", "path": path, "size": 100 + k, "sha256": "",
                                 "role": "", "item_id": None, "group_id": None})
                items[f"v:{i}"] = {"kind": "version", "id": i, "thread_id": i, "n": 1, "dir": "",
                                   "files": recs, "layout": None, "expires_at": None,
                                   "server_expired": False, "local": "ok", "downloaded_at": 1}
                threads.append({"thread_id": i, "direction": "in", "status": "open",
                                "title": f"Ролик {i}", "versions": [
                                    {"version_id": i, "n": 1, "status": "answered",
                                     "expires_at": 1900000000}]})
            registry = os.path.join(engine, "registry.json")
            harness.write(registry, json.dumps({"v": 1, "items": items, "session_threads": {},
                                                "sent": {}}, indent=2))
            peer.answer("/v1/fb/inbox", method="GET",
                        json={"server_time": 1700000000, "threads": threads})
            app = harness.Headless(peer.env(env))
            try:
                benchlib.ok(app, "fb_inbox")  # the cache made once, as every later poll finds it
                cache = os.path.join(engine, "cache.json")
                ours, quick, merge = [], [], []
                for _ in range(a.rounds):
                    t = time.perf_counter()
                    benchlib.ok(app, "fb_inbox")
                    ours.append(time.perf_counter() - t)
                    t = time.perf_counter()
                    subprocess.run(["find", files, "-type", "f", "-printf", "%s\n"], check=True,
                                   stdout=subprocess.DEVNULL)
                    with open(registry, encoding="utf-8") as f:
                        json.load(f)
                    quick.append(time.perf_counter() - t)
                    t = time.perf_counter()
                    with open(cache, encoding="utf-8") as f:
                        doc = json.load(f)
                    out = cache + ".py"
                    with open(out, "w", encoding="utf-8") as f:
                        json.dump(doc, f, indent=2, ensure_ascii=False)
                        f.flush()
                        os.fsync(f.fileno())
                    os.unlink(out)
                    merge.append(time.perf_counter() - t)
            finally:
                app.stop()
        finally:
            peer.stop()
    print(f"poll of {ENTRIES} entries x 3 files: {median(ours) * 1000:.1f} ms")
    for what, theirs in [("find -printf + json.load(registry)", quick),
                         ("json.load + json.dump(cache) + fsync", merge)]:
        r, spread = ratio(ours, theirs)
        print(f"{what}: {median(theirs) * 1000:.1f} ms, ratio {r:.2f} ({spread})")


if __name__ == "__main__":
    main()
