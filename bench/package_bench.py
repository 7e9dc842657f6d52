#!/usr/bin/env python3
"""Package and unit-home figures over the real --headless bridge, each against a plain tool on the
same files in the same run, the two alternating; medians.

- vornproject_write of a package holding a 1 GiB media entry (carried over raw, never inflated)
  against cp of the package, and cp followed by fsync (the writer flushes its file). The
  program's CPU time (from /proc) is set against the call's wall time. Target: CPU well below
  wall, within 1.2x cp + fsync. Neither timing includes giving back the blocks of the file
  replaced (the program does that after its answer, cp's copy is removed before it runs).
- unit_home_read of a 100 MB document against cat > /dev/null of it: the whole call (read, parse,
  answer over the bridge) and the program's CPU. Target: 1.5x cat.

usage: package_bench.py EXECUTABLE [--dir FOLDER] [--rounds 5] [--media-mib 1024] [--doc-mb 100]"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

MIB = 1 << 20


class Bridge:
    def __init__(self, app):
        self.app = app
        self.conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=3600)

    def call(self, name, args):
        h = {"x-vorn-ipc-token": self.app.token, "Content-Type": "application/json"}
        self.conn.request("POST", "/ipc/" + name, body=json.dumps(args), headers=h)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{name}: {r.status} {data[:300]!r}")
        return data


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def settle(folder, before, slack=64 * MIB, longest=10.0):
    """Waits (at most `longest` seconds) until the disk has its free space of `before` back: the
    replaced package's blocks are given back after the answer, and that work must not fall on
    the next timing."""
    deadline = time.perf_counter() + longest
    while free_bytes(folder) < before - slack and time.perf_counter() < deadline:
        time.sleep(0.02)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def make_package(path, media_mib):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        z.writestr("manifest.json", '{"id":"bench"}', zipfile.ZIP_DEFLATED)
        info = zipfile.ZipInfo("media/clip.mp4", (2024, 5, 1, 12, 0, 0))
        with z.open(info, "w", force_zip64=True) as out:
            block = os.urandom(16 * MIB)
            for _ in range(media_mib // 16):
                out.write(block)


def make_document(path, size):
    parts, total, i = {}, 2, 0
    piece = ("проект " * 150_000)[: MIB // 2]
    while total < size:
        parts[f"areas/{i:04}.json"] = piece
        total += len(json.dumps({f"areas/{i:04}.json": piece}, ensure_ascii=False).encode()) - 1
        i += 1
    with open(path, "w") as f:
        json.dump(parts, f, ensure_ascii=False, separators=(",", ":"))


def report(title, rows, target_name, ratio, target):
    print(f"\n{title}")
    for name, values in rows:
        print(f"  {name:34} median {statistics.median(values):8.3f} s   "
              f"(min {min(values):.3f}, max {max(values):.3f})")
    print(f"  {target_name}: {ratio:.2f}x (target {target}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--media-mib", type=int, default=1024)
    ap.add_argument("--doc-mb", type=int, default=100)
    a = ap.parse_args()
    harness.EXE = os.path.abspath(a.exe)
    top = tempfile.mkdtemp(prefix="vorn-pkg-bench-", dir=a.dir)
    app = None
    try:
        env = harness.env_for(os.path.join(top, "env"))
        app = harness.Headless(env)
        bridge = Bridge(app)
        pid = app.proc.pid

        pkg = os.path.join(top, "Bench.vornproject")
        make_package(pkg, a.media_mib)
        size = os.path.getsize(pkg)
        write_wall, write_cpu, cp_wall, cp_sync = [], [], [], []
        copy = os.path.join(top, "copy.vornproject")
        for r in range(a.rounds):
            before, free = cpu_seconds(pid), free_bytes(top)
            write_wall.append(timed(lambda: bridge.call(
                "vornproject_write", {"path": pkg, "entries": {"manifest.json": f'{{"r":{r}}}'}})))
            settle(top, free)
            write_cpu.append(cpu_seconds(pid) - before)
            cp_wall.append(timed(lambda: subprocess.run(["cp", pkg, copy], check=True)))

            def cp_and_flush():
                subprocess.run(["cp", pkg, copy], check=True)
                fd = os.open(copy, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
            os.unlink(copy)
            cp_sync.append(timed(cp_and_flush))
            os.unlink(copy)
        with zipfile.ZipFile(pkg) as z:
            assert z.getinfo("media/clip.mp4").compress_type == zipfile.ZIP_STORED
        print(f"package of {size / MIB:.0f} MiB, {a.rounds} rounds")
        report("package rewrite", [("vornproject_write wall", write_wall),
                                   ("vornproject_write program CPU", write_cpu),
                                   ("cp", cp_wall), ("cp + fsync", cp_sync)],
               "rewrite / (cp + fsync)", statistics.median(write_wall) / statistics.median(cp_sync), 1.2)
        rounds = sorted(w / c for w, c in zip(write_wall, cp_sync))
        print(f"  rewrite / (cp + fsync) per round: {rounds[0]:.2f}-{rounds[-1]:.2f}")
        print(f"  rewrite / cp: {statistics.median(write_wall) / statistics.median(cp_wall):.2f}x; "
              f"CPU / wall: {statistics.median(write_cpu) / statistics.median(write_wall):.2f}")
        os.unlink(pkg)

        home = os.path.join(top, "home")
        os.makedirs(home)
        doc = os.path.join(home, "project.vornd")
        make_document(doc, a.doc_mb * 1_000_000)
        dsize = os.path.getsize(doc)
        read_wall, read_cpu, cat_wall = [], [], []
        for r in range(a.rounds):
            before = cpu_seconds(pid)
            read_wall.append(timed(lambda: bridge.call(
                "unit_home_read", {"root": home, "file": doc, "job": "bench"})))
            read_cpu.append(cpu_seconds(pid) - before)
            cat_wall.append(timed(lambda: subprocess.run(f"cat '{doc}' > /dev/null", shell=True, check=True)))
        print(f"\ndocument of {dsize / 1e6:.0f} MB")
        report("unit home read", [("unit_home_read wall (whole call)", read_wall),
                                  ("unit_home_read program CPU", read_cpu),
                                  ("cat > /dev/null", cat_wall)],
               "unit_home_read / cat", statistics.median(read_wall) / statistics.median(cat_wall), 1.5)
    finally:
        if app:
            app.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
