#!/usr/bin/env python3
"""Upload figures: 1 GiB of random bytes sent as the page sends them (upload_begin, raw 8 MiB
upload_chunk bodies with x-upload-id, one finishing command) over the real --headless bridge,
against the same client talking to a minimal C server reading 1 MiB blocks (upload_peer.c,
built here) and cp of the same file on the same disk, alternating in the same run after one
round of each not counted; and the program's peak memory.

usage: upload_bench.py EXECUTABLE [--dir FOLDER] [--mib 1024]"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

from benchlib import MIB, AnonWatch, Bridge, median, program, status_kib, workspace

CHUNK = 8 << 20


def peak_kib(pid):
    return status_kib(pid, "VmHWM")


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(CHUNK):
            h.update(block)
    return h.hexdigest()


class Peer:
    """The minimal C server, started like the program and announcing its port the same way."""

    def __init__(self, exe, folder):
        self.proc = subprocess.Popen([exe, folder], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1].rsplit(":", 1)[1])
        self.token = "-"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def build_peer(work):
    exe = os.path.join(work, "upload_peer")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(os.path.dirname(__file__), "upload_peer.c")],
                   check=True)
    return exe


def upload(bridge, src, size, out_dir, name):
    """One upload as the page makes it; the seconds it took and the placed file."""
    start = time.perf_counter()
    upload_id = bridge.call("upload_begin", "{}")
    with open(src, "rb") as f:
        while block := f.read(CHUNK):
            bridge.call("upload_chunk", block, headers={"x-upload-id": upload_id},
                        content_type="application/octet-stream")
    placed = bridge.call("upload_finish_put", json.dumps(
        {"id": upload_id, "dir": out_dir, "name": name, "size": size}))
    return time.perf_counter() - start, placed["path"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd(), help="a folder on the disk to measure")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with workspace(args.exe, "vorn-upload-bench-", args.dir) as work, program(work) as app:
        src = os.path.join(work, "source.bin")
        with open(src, "wb") as f:
            for _ in range(args.mib * MIB // CHUNK):
                f.write(os.urandom(CHUNK))
        size = os.path.getsize(src)

        bridge = Bridge(app)
        bridge.call("init_storage_root", json.dumps({"path": os.path.join(work, "root")}))
        idle_kib = peak_kib(app.proc.pid)
        idle_anon = status_kib(app.proc.pid, "RssAnon")
        watch = AnonWatch(app.proc.pid)
        watch.start()

        peer_dir = os.path.join(work, "peer")
        os.makedirs(peer_dir)
        peer = Peer(build_peer(work), peer_dir)
        peer_client = Bridge(peer)

        # This disk's write speed swings with other work: alternate them, take medians. A first
        # round is not counted: whoever writes first takes memory the system has not handed out
        # since it started, which costs a good deal more to take.
        cp_times, up_times, peer_times, same = [], [], [], True
        out_dir = os.path.join(work, "out")
        for who, client in (("peer", peer_client), ("bridge", bridge)):
            os.unlink(upload(client, src, size, out_dir, f"warm-{who}.bin")[1])
        for round_no in range(args.rounds):
            copy = os.path.join(work, "copy.bin")
            os.sync()  # each run starts with no dirty pages of the other
            start = time.perf_counter()
            subprocess.run(["cp", src, copy], check=True)
            cp_times.append(time.perf_counter() - start)
            os.unlink(copy)

            # Which of the two goes first changes every round.
            for who in (("peer", "bridge") if round_no % 2 == 0 else ("bridge", "peer")):
                os.sync()
                client, times = (peer_client, peer_times) if who == "peer" else (bridge, up_times)
                took, path = upload(client, src, size, out_dir, f"{who}{round_no}.bin")
                times.append(took)
                if who == "bridge":
                    same = same and digest(path) == digest(src)
                os.unlink(path)
        watch.done.set()
        watch.join()
        hwm_kib = peak_kib(app.proc.pid)
        peer.stop()

        rate = lambda times: size / MIB / median(times)
        cp_rate, peer_rate, up_rate = rate(cp_times), rate(peer_times), rate(up_times)
        ratios = sorted(p / u for p, u in zip(peer_times, up_times))
        ratio = up_rate / peer_rate
        time_ratio = median(up_times) / median(peer_times)
        print(f"size            {size / MIB:.0f} MiB in {CHUNK // MIB} MiB chunks, {args.rounds} rounds (medians)")
        print(f"cp              {cp_rate:8.1f} MiB/s")
        print(f"C peer          {peer_rate:8.1f} MiB/s (1 MiB reads, same client)")
        print(f"upload          {up_rate:8.1f} MiB/s, content same: {same}")
        print(f"ratio           {ratio:8.2f} x the C peer (target >= 0.80): "
              f"{'met' if ratio >= 0.8 else 'MISSED'}; per round {ratios[0]:.2f}..{ratios[-1]:.2f}; "
              f"{up_rate / cp_rate:.2f} x cp")
        print(f"time            {time_ratio:8.2f} x the C peer's (target <= 1.05): "
              f"{'met' if time_ratio <= 1.05 else 'MISSED'}; per round "
              f"{1 / ratios[-1]:.2f}..{1 / ratios[0]:.2f}")
        print(f"peak memory     {hwm_kib / 1024:8.1f} MiB VmHWM (target < 64): "
              f"{'met' if hwm_kib < 64 * 1024 else 'MISSED'}; {idle_kib / 1024:.1f} MiB before the "
              f"upload, so the upload added {(hwm_kib - idle_kib) / 1024:.1f} MiB; anonymous memory "
              f"{idle_anon / 1024:.1f} MiB idle, {watch.peak / 1024:.1f} MiB at most")
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
