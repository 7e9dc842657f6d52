#!/usr/bin/env python3
"""Checks that project includes run only downward through the layers.

A file may include files of its own layer and of the layers listed before it. Tests and
benchmarks may include anything. Exit status 1 lists each include that runs upward.
"""
import os
import re
import sys

# Bottom to top. A path belongs to the layer of the longest prefix it starts with.
LAYERS = [
    ("shell interface", ["src/shell/"]),
    ("core", ["src/core/"]),
    ("platform", ["src/platform/"]),
    ("diag", ["src/diag/"]),
    ("net", ["src/net/"]),
    ("store", ["src/store/"]),
    ("files", ["src/files/"]),
    ("projects", ["src/projects/"]),
    ("media", ["src/media/"]),
    ("render", ["src/render/"]),
    ("review", ["src/review/"]),
    ("ai", ["src/ai/"]),
    ("support", ["src/support/"]),
    ("faces", ["src/faces/"]),
    ("app", ["src/app/"]),
]
CHECKED = ("src/",)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    best = None
    for rank, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > best[1]):
                best = (rank, len(prefix))
    return None if best is None else best[0]


def main(root):
    faults = []
    for top in CHECKED:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root)
                mine = layer_of(rel)
                if mine is None:
                    faults.append(f"{rel}: in no layer")
                    continue
                with open(os.path.join(root, rel), encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        theirs = layer_of(target)
                        if theirs is None:
                            faults.append(f"{rel}:{number}: {target} is in no layer")
                        elif theirs > mine:
                            faults.append(f"{rel}:{number}: {LAYERS[mine][0]} includes "
                                          f"{LAYERS[theirs][0]} ({target})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run upward or out of the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
