#!/usr/bin/env python3
"""One attachment save with a large reference map: a `_refs.json` of N entries (60,000 by
default) made here, then `save_attachment` of a small new file timed over the real --headless
bridge, for each executable given (say, a build before and after a change), in one run. A figure,
not a limit.

usage: refs_bench.py EXECUTABLE [EXECUTABLE ...] [--entries 60000] [--saves 5] [--dir FOLDER]"""
import argparse
import base64
import json
import os
import time

from benchlib import ok, program, times_ms, workspace


def make_refs(path, entries):
    refs = {f"obj{i % 500}::file {i}.txt": f"{i:016x}.txt" for i in range(entries)}
    with open(path, "w") as f:
        json.dump(dict(sorted(refs.items())), f, indent=2, ensure_ascii=False)


def run(work, entries, saves):
    with program(work, "xdg") as app:
        root = os.path.join(work, "root")
        ok(app, "init_storage_root", {"path": root})
        ok(app, "ensure_folder", {"objectId": "bench", "name": "Bench"})
        store = os.path.join(root, "files", "_attachments")
        os.makedirs(store, exist_ok=True)
        make_refs(os.path.join(store, "_refs.json"), entries)
        times = []
        for i in range(saves):
            data = base64.b64encode(f"new content {i} {time.time()}".encode()).decode()
            t0 = time.perf_counter()
            ok(app, "save_attachment", {"objectId": "bench", "filename": f"new {i}.txt",
                                        "base64Data": data})
            times.append(time.perf_counter() - t0)
        with open(os.path.join(store, "_refs.json")) as f:
            assert len(json.load(f)) == entries + saves
        return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="+")
    ap.add_argument("--entries", type=int, default=60000)
    ap.add_argument("--saves", type=int, default=5)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    print(f"_refs.json of {a.entries} entries, {a.saves} saves each")
    for exe in a.exe:
        with workspace(exe, "vorn-bench-refs-", a.dir) as work:
            t = run(work, a.entries, a.saves)
        print(f"{exe}: one save {times_ms(t)}")


if __name__ == "__main__":
    main()
