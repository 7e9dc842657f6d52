#!/usr/bin/env python3
"""Upload figures: 1 GiB of random bytes sent as the page sends them (upload_begin, raw 8 MiB
upload_chunk bodies with x-upload-id, one finishing command) over the real --headless bridge,
against cp of the same file on the same disk in the same run, and the program's peak memory.

usage: upload_bench.py EXECUTABLE [--dir FOLDER] [--mib 1024]"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

CHUNK = 8 << 20
MIB = 1 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def peak_kib(pid):
    return status_kib(pid, "VmHWM")


class AnonWatch(threading.Thread):
    """The largest anonymous resident size seen (the kernel keeps no peak of it alone); VmHWM also
    counts the file pages of the linked libraries."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, threading.Event()

    def run(self):
        while not self.done.wait(0.005):
            self.peak = max(self.peak, status_kib(self.pid, "RssAnon"))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(CHUNK):
            h.update(block)
    return h.hexdigest()


class Bridge:
    """One kept-alive connection to the bridge, as the page's fetches use."""

    def __init__(self, app):
        self.app = app
        self.conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=600)

    def call(self, name, body, headers=None, content_type="application/json"):
        h = {"x-vorn-ipc-token": self.app.token, "Content-Type": content_type}
        h.update(headers or {})
        self.conn.request("POST", "/ipc/" + name, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        value = json.loads(data)
        if r.status != 200:
            raise RuntimeError(f"{name}: {r.status} {value}")
        return value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd(), help="a folder on the disk to measure")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    harness.EXE = os.path.abspath(args.exe)
    work = tempfile.mkdtemp(prefix="vorn-upload-bench-", dir=os.path.abspath(args.dir))
    app = None
    try:
        src = os.path.join(work, "source.bin")
        with open(src, "wb") as f:
            for _ in range(args.mib * MIB // CHUNK):
                f.write(os.urandom(CHUNK))
        size = os.path.getsize(src)

        env = harness.env_for(os.path.join(work, "home"))
        app = harness.Headless(env)
        bridge = Bridge(app)
        bridge.call("init_storage_root", json.dumps({"path": os.path.join(work, "root")}))
        idle_kib = peak_kib(app.proc.pid)
        idle_anon = status_kib(app.proc.pid, "RssAnon")
        watch = AnonWatch(app.proc.pid)
        watch.start()

        # This disk's write speed swings with other work: alternate the two, take medians.
        cp_times, up_times, dd_times, same = [], [], [], True
        for round_no in range(args.rounds):
            copy = os.path.join(work, "copy.bin")
            os.sync()  # each run starts with no dirty pages of the other
            start = time.perf_counter()
            subprocess.run(["cp", src, copy], check=True)
            cp_times.append(time.perf_counter() - start)
            os.unlink(copy)
            os.sync()
            start = time.perf_counter()
            subprocess.run(["dd", "if=" + src, "of=" + copy, "bs=8M", "status=none"], check=True)
            dd_times.append(time.perf_counter() - start)
            os.unlink(copy)

            out_dir = os.path.join(work, "out")
            os.sync()
            start = time.perf_counter()
            upload_id = bridge.call("upload_begin", "{}")
            with open(src, "rb") as f:
                while block := f.read(CHUNK):
                    bridge.call("upload_chunk", block, headers={"x-upload-id": upload_id},
                                content_type="application/octet-stream")
            placed = bridge.call("upload_finish_put", json.dumps(
                {"id": upload_id, "dir": out_dir, "name": f"upload{round_no}.bin", "size": size}))
            up_times.append(time.perf_counter() - start)
            same = same and digest(placed["path"]) == digest(src)
            os.unlink(placed["path"])
        watch.done.set()
        watch.join()
        hwm_kib = peak_kib(app.proc.pid)

        rate = lambda times: size / MIB / sorted(times)[len(times) // 2]
        cp_rate, dd_rate, up_rate = rate(cp_times), rate(dd_times), rate(up_times)
        ratio = up_rate / cp_rate
        print(f"size            {size / MIB:.0f} MiB in {CHUNK // MIB} MiB chunks, {args.rounds} rounds (medians)")
        print(f"cp              {cp_rate:8.1f} MiB/s")
        print(f"dd bs=8M        {dd_rate:8.1f} MiB/s (bytes through user space, as an upload's are)")
        print(f"upload          {up_rate:8.1f} MiB/s, content same: {same}")
        print(f"ratio           {ratio:8.2f} x cp (target >= 0.50): "
              f"{'met' if ratio >= 0.5 else 'MISSED'}; {up_rate / dd_rate:.2f} x dd")
        print(f"peak memory     {hwm_kib / 1024:8.1f} MiB VmHWM (target < 64): "
              f"{'met' if hwm_kib < 64 * 1024 else 'MISSED'}; {idle_kib / 1024:.1f} MiB before the "
              f"upload, so the upload added {(hwm_kib - idle_kib) / 1024:.1f} MiB; anonymous memory "
              f"{idle_anon / 1024:.1f} MiB idle, {watch.peak / 1024:.1f} MiB at most")
        return 0 if same else 1
    finally:
        if app:
            app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
