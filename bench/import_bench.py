#!/usr/bin/env python3
"""import_attachment of a large file over the real --headless bridge against cp of the same file
on the same disk, alternating in one run (medians). Each round imports fresh content, so the
store's reuse of known content never skips the copy.

usage: import_bench.py EXECUTABLE [--dir FOLDER] [--mib 1024] [--rounds 5]"""
import argparse
import os
import subprocess
import sys
import time

from benchlib import MIB, median, ok, program, ratio, workspace

CHUNK = 8 * MIB


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd(), help="a folder on the disk to measure")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with workspace(args.exe, "vorn-import-bench-", args.dir) as work, program(work) as app:
        src = os.path.join(work, "source.bin")
        with open(src, "wb") as f:
            for _ in range(args.mib * MIB // CHUNK):
                f.write(os.urandom(CHUNK))
        size = os.path.getsize(src)

        def call(name, body):
            return ok(app, name, body, timeout=900)

        root = os.path.join(work, "root")
        call("init_storage_root", {"path": root})
        folder = call("ensure_folder", {"objectId": "bench", "name": "Bench"})
        store = os.path.join(root, "files", "_attachments")

        cp_times, imp_times = [], []
        for round_no in range(args.rounds):
            # Fresh content each round: the first 8 bytes differ.
            with open(src, "r+b") as f:
                f.write(round_no.to_bytes(8, "little"))
            os.sync()
            copy = os.path.join(work, "copy.bin")
            start = time.perf_counter()
            subprocess.run(["cp", src, copy], check=True)
            cp_times.append(time.perf_counter() - start)
            os.unlink(copy)
            os.sync()
            start = time.perf_counter()
            meta = call("import_attachment", {"objectId": "bench", "filename": f"big{round_no}.bin",
                                              "sourcePath": src})
            imp_times.append(time.perf_counter() - start)
            if meta["size"] != size:
                raise RuntimeError(f"imported {meta}")
            os.unlink(os.path.join(store, meta["hash"]))
            os.unlink(os.path.join(folder, meta["name"]))

        cp_m, imp_m = median(cp_times), median(imp_times)
        times, spread = ratio(imp_times, cp_times)
        print(f"size              {size / MIB:.0f} MiB, {args.rounds} rounds alternating (medians)")
        print(f"cp                {cp_m:7.3f} s  ({size / MIB / cp_m:7.1f} MiB/s)")
        print(f"import_attachment {imp_m:7.3f} s  ({size / MIB / imp_m:7.1f} MiB/s)")
        print(f"ratio             {times:7.2f} x cp (target <= 1.30): "
              f"{'met' if times <= 1.3 else 'MISSED'}; per-round ratios {spread}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
