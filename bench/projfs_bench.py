#!/usr/bin/env python3
"""Project folder figures over the real --headless bridge.

Burst: 10,000 new files written into a watched folder as fast as Python can; how long after the
burst's last write the last of them reaches the page as "projfs-changed", and the CPU time of the
program's watcher thread against inotifywait -m -r watching the same burst (both from schedstat).

Scan: projfs_scan of a folder of 10,000 entries (answer parsed) against find -maxdepth 1 -printf
of the same folder, alternating, medians.

usage: projfs_bench.py EXECUTABLE [--dir FOLDER] [--files 10000] [--rounds 5]"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402


def cpu_ns(stat_path):
    with open(stat_path) as f:
        return int(f.read().split()[0])


def thread_named(pid, name):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == name:
                return f"/proc/{pid}/task/{tid}/schedstat"
    raise RuntimeError("no thread " + name)


class Stream:
    """projfs-changed paths with the time each batch arrived."""

    def __init__(self, h):
        self.cv = threading.Condition()
        self.seen = {}
        c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=600)
        c.request("GET", "/ipc/events", headers={"x-vorn-ipc-token": h.token})
        self.resp = c.getresponse()
        self.resp.read1(4096)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        buf = b""
        while True:
            try:
                chunk = self.resp.read1(1 << 20)
            except Exception:
                return
            if not chunk:
                return
            buf += chunk
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                lines = block.decode().split("\n")
                if lines[0] != "event: projfs-changed":
                    continue
                now = time.monotonic()
                paths = json.loads(lines[1][6:])
                with self.cv:
                    for p in paths:
                        self.seen.setdefault(p, now)
                    self.cv.notify_all()

    def wait_all(self, paths, timeout=120):
        end = time.monotonic() + timeout
        with self.cv:
            while not all(p in self.seen for p in paths):
                if not self.cv.wait(max(0, end - time.monotonic())):
                    raise RuntimeError(f"{sum(p in self.seen for p in paths)} of {len(paths)} arrived")
            return max(self.seen[p] for p in paths)


def burst(h, stream, base, n, round_no):
    folder = os.path.join(base, f"burst{round_no}")
    os.makedirs(folder)
    assert h.call("projfs_watch", {"roots": [folder]}) == (200, 1)
    iw = subprocess.Popen(["inotifywait", "-m", "-r", folder], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    while "Watches established" not in iw.stderr.readline():
        pass
    watcher = thread_named(h.proc.pid, "projfs-watch")
    ours0, theirs0 = cpu_ns(watcher), cpu_ns(f"/proc/{iw.pid}/schedstat")
    paths = [os.path.join(folder, f"frame{i:05d}.png") for i in range(n)]
    for p in paths:
        with open(p, "wb") as f:
            f.write(b"x")
    ended = time.monotonic()
    last = stream.wait_all(paths)
    # inotifywait has no answer to wait for: give it until ours is done and a second more.
    time.sleep(1)
    ours = cpu_ns(watcher) - ours0
    theirs = cpu_ns(f"/proc/{iw.pid}/schedstat") - theirs0
    iw.kill()
    iw.wait()
    iw.stderr.close()
    return last - ended, ours / 1e6, theirs / 1e6


def scan(h, folder, rounds):
    """Medians of: the answer received whole, the same parsed, find's output received whole."""
    ours, parsed, finds = [], [], []
    body = json.dumps({"dir": folder})
    for _ in range(rounds):
        t = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=600)
        c.request("POST", "/ipc/projfs_scan", body=body,
                  headers={"x-vorn-ipc-token": h.token, "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        ours.append(time.perf_counter() - t)
        nodes = json.loads(data)
        parsed.append(time.perf_counter() - t)
        c.close()
        assert r.status == 200 and len(nodes) >= 10000, r.status
        t = time.perf_counter()
        subprocess.run(["find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", r"%f\t%y\t%s\n"],
                       check=True, capture_output=True)
        finds.append(time.perf_counter() - t)
    return statistics.median(ours), statistics.median(parsed), statistics.median(finds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    harness.EXE = os.path.abspath(a.exe)
    base = tempfile.mkdtemp(prefix="vorn-projfs-bench-", dir=a.dir)
    env = harness.env_for(os.path.join(base, "env"))
    h = harness.Headless(env)
    try:
        stream = Stream(h)
        rows = [burst(h, stream, base, a.files, r) for r in range(a.rounds)]
        late = [r[0] for r in rows]
        ours = [r[1] for r in rows]
        theirs = [r[2] for r in rows]
        print(f"burst of {a.files} files, {a.rounds} rounds:")
        print(f"  last event after the burst's end: median {statistics.median(late) * 1000:.0f} ms, "
              f"worst {max(late) * 1000:.0f} ms")
        print(f"  watcher thread CPU: median {statistics.median(ours):.1f} ms; "
              f"inotifywait -m -r: median {statistics.median(theirs):.1f} ms")
        folder = os.path.join(base, "burst0")
        ours_s, parsed_s, find_s = scan(h, folder, 15)
        print(f"projfs_scan of {len(os.listdir(folder))} entries, answer received: median "
              f"{ours_s * 1000:.1f} ms (parsed by the client: {parsed_s * 1000:.1f} ms); "
              f"find -printf: median {find_s * 1000:.1f} ms; ratio {ours_s / find_s:.2f}")
    finally:
        h.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
