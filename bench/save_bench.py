#!/usr/bin/env python3
"""Document save figures: write_tracker_json and split_write of 1, 5 and 20 MiB documents over the
real --headless bridge, against writing the same bytes by hand (write, fsync, rename, fsync of the
folder) on the same disk in the same run, the two alternating; medians with the spread of the
ratios. Target: 20 MiB within 2x by hand.

usage: save_bench.py EXECUTABLE [--dir FOLDER] [--rounds 7] [--sizes 1,5,20]"""
import argparse
import json
import os
import sys
import time

from benchlib import MIB, Bridge, median, program, ratio, workspace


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd(), help="a folder on the disk to measure")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--sizes", default="1,5,20")
    args = ap.parse_args()
    missed = False
    with workspace(args.exe, "vorn-save-bench-", args.dir) as work, program(work) as app:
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
                ours, hands = [], []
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
                times, spread = ratio(ours, hands)
                if mib == 20 and times > 2:
                    missed = True
                print(f"{command:20} {mib:4} {median(ours) * 1000:9.1f} {median(hands) * 1000:11.1f} "
                      f"{times:6.2f}  {spread}")
                with open(os.path.join(root, "tracker.json"), "rb") as f:
                    stored = f.read()
                expected = data if command == "write_tracker_json" else None
                if expected is not None and stored != expected:
                    raise RuntimeError("stored bytes differ")
        print("target (20 MiB <= 2x by hand): " + ("MISSED" if missed else "met"))
        return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
