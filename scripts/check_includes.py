#!/usr/bin/env python3
"""Checks that project includes run only downward through the layers.

Every file under src/ belongs to the layer its folder names (src/LAYER/...). A file may include
files of its own layer and of the layers listed before it. Tests and benchmarks may include
anything. Exit status 1 lists each include that runs upward or out of the layers.
"""
import os
import re
import sys

# Bottom to top: one folder under src/ each (docs/ARCHITECTURE.md says what each holds).
LAYERS = ["shell", "core", "platform", "diag", "net", "store", "files", "projects", "media",
          "render", "review", "ai", "studio", "calendar", "support", "faces", "app"]
RANK = {name: rank for rank, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The rank of the layer a path's folder names, or None for a path outside the layers."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "src":
        return None
    return RANK.get(parts[1])


def faults_in(root):
    faults = []
    for folder, dirs, names in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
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
                        faults.append(f"{rel}:{number}: {LAYERS[mine]} includes "
                                      f"{LAYERS[theirs]} ({target})")
    return faults


def main(root):
    faults = faults_in(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run upward or out of the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
