#!/usr/bin/env python3
"""Document save figures: write_tracker_json and split_write of 1, 5 and 20 MiB documents over the
real --headless bridge, against writing the same bytes by hand (write, fsync, rename, fsync of the
folder) on the same disk in the same run, the two alternating; medians with the spread of the
ratios. Target: 20 MiB within 2x by hand.

usage: save_bench.py EXECUTABLE [--dir FOLDER] [--rounds 7] [--sizes 1,5,20]"""
import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

MIB = 1 << 20


def document(size):
    """A tracker-like document of about `size` bytes: tasks with Russian and English texts."""
    tasks, total, i = [], 0, 0
    while total < size:
        task = {"id": f"t{i}", "title": f"Задача {i}: проверить \"раздел\" {i % 97}",
                "notes": "Line one\nвторая строка\t" + "x" * (i % 50), "done": i % 3 == 0,
                "estimate": i % 8, "tags": ["работа", "q3"]}
        total += len(json.dumps(task, ensure_ascii=False).encode())
        tasks.append(task)
        i += 1
    return json.dumps({"schemaVersion": 4, "tasks": tasks}, ensure_ascii=False)


class Bridge:
    """One kept-alive connection to the bridge, as the page's fetches use."""

    def __init__(self, app):
        self.app = app
        self.conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=600)

    def call(self, name, body):
        h = {"x-vorn-ipc-token": self.app.token, "Content-Type": "application/json"}
        self.conn.request("POST", "/ipc/" + name, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{name}: {r.status} {data[:200]!r}")
        return json.loads(data)


def by_hand(folder, data):
    target = os.path.join(folder, "tracker.json")
    tmp = target + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, target)
    dfd = os.open(folder, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd(), help="a folder on the disk to measure")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--sizes", default="1,5,20")
    args = ap.parse_args()
    harness.EXE = os.path.abspath(args.exe)
    work = tempfile.mkdtemp(prefix="vorn-save-bench-", dir=os.path.abspath(args.dir))
    app = None
    missed = False
    try:
        env = harness.env_for(os.path.join(work, "home"))
        app = harness.Headless(env)
        bridge = Bridge(app)
        root = os.path.join(work, "root")
        hand = os.path.join(work, "hand")
        os.makedirs(hand)
        bridge.call("init_storage_root", json.dumps({"path": root}))
        print(f"{'command':20} {'MiB':>4} {'ours ms':>9} {'by hand ms':>11} {'ratio':>6}  spread")
        for mib in (int(s) for s in args.sizes.split(",")):
            doc = document(mib * MIB)
            data = doc.encode()
            whole = json.dumps({"json": doc}, ensure_ascii=False).encode()
            bridge.call("write_tracker_json", whole)  # the first save after start keeps no copy
            for command in ("write_tracker_json", "split_write"):
                ours, hands, ratios = [], [], []
                for round_no in range(args.rounds):
                    if command == "split_write":
                        part = f"d-{mib}-{round_no}.json"
                        body = json.dumps({"index": json.dumps({"split": {"kind": "vorn-split",
                                                                          "docs": [part]}}),
                                           "parts": {part: doc}, "keep": [part]},
                                          ensure_ascii=False).encode()
                    else:
                        body = whole
                    os.sync()
                    start = time.perf_counter()
                    by_hand(hand, data)
                    hands.append(time.perf_counter() - start)
                    os.sync()
                    start = time.perf_counter()
                    bridge.call(command, body)
                    ours.append(time.perf_counter() - start)
                    ratios.append(ours[-1] / hands[-1])
                ratio = median(ours) / median(hands)
                if mib == 20 and ratio > 2:
                    missed = True
                print(f"{command:20} {mib:4} {median(ours) * 1000:9.1f} {median(hands) * 1000:11.1f} "
                      f"{ratio:6.2f}  {min(ratios):.2f}-{max(ratios):.2f}")
                with open(os.path.join(root, "tracker.json"), "rb") as f:
                    stored = f.read()
                expected = data if command == "write_tracker_json" else None
                if expected is not None and stored != expected:
                    raise RuntimeError("stored bytes differ")
        print("target (20 MiB <= 2x by hand): " + ("MISSED" if missed else "met"))
        return 1 if missed else 0
    finally:
        if app:
            app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
