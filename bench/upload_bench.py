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
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

CHUNK = 8 << 20
MIB = 1 << 20


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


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

        os.sync()  # both runs start with no dirty pages of the other
        start = time.perf_counter()
        subprocess.run(["cp", src, os.path.join(work, "copy.bin")], check=True)
        cp_s = time.perf_counter() - start

        env = harness.env_for(os.path.join(work, "home"))
        app = harness.Headless(env)
        bridge = Bridge(app)
        bridge.call("init_storage_root", json.dumps({"path": os.path.join(work, "root")}))
        idle_kib = peak_kib(app.proc.pid)
        out_dir = os.path.join(work, "out")
        os.sync()
        start = time.perf_counter()
        upload_id = bridge.call("upload_begin", "{}")
        with open(src, "rb") as f:
            while block := f.read(CHUNK):
                bridge.call("upload_chunk", block, headers={"x-upload-id": upload_id},
                            content_type="application/octet-stream")
        placed = bridge.call("upload_finish_put", json.dumps(
            {"id": upload_id, "dir": out_dir, "name": "upload.bin", "size": size}))
        up_s = time.perf_counter() - start
        hwm_kib = peak_kib(app.proc.pid)

        same = digest(placed["path"]) == digest(src)
        cp_rate = size / MIB / cp_s
        up_rate = size / MIB / up_s
        ratio = up_rate / cp_rate
        print(f"size            {size / MIB:.0f} MiB in {CHUNK // MIB} MiB chunks")
        print(f"cp              {cp_rate:8.1f} MiB/s ({cp_s:.2f} s)")
        print(f"upload          {up_rate:8.1f} MiB/s ({up_s:.2f} s), content same: {same}")
        print(f"ratio           {ratio:8.2f} x cp (target >= 0.50): "
              f"{'met' if ratio >= 0.5 else 'MISSED'}")
        print(f"peak memory     {hwm_kib / 1024:8.1f} MiB VmHWM (target < 64): "
              f"{'met' if hwm_kib < 64 * 1024 else 'MISSED'}; {idle_kib / 1024:.1f} MiB before the "
              f"upload, so the upload added {(hwm_kib - idle_kib) / 1024:.1f} MiB")
        return 0 if same else 1
    finally:
        if app:
            app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
