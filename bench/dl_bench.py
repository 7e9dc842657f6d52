#!/usr/bin/env python3
"""Download figures: dl::fetch with its SHA-256 of a file served by Debian's nginx on loopback,
against `curl -o` followed by `sha256sum` of the same bytes into the same folder, alternating in
one run; the driver's peak resident memory.

usage: dl_bench.py VORN_DL_DRIVER [--dir FOLDER] [--mib 2048] [--rounds 3]"""
import argparse
import hashlib
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port  # noqa: E402

MIB = 1 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def start_nginx(work, www):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
user {pwd.getpwuid(os.getuid()).pw_name};
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on;
  client_body_temp_path {work}/t1; proxy_temp_path {work}/t2;
  fastcgi_temp_path {work}/t3; uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{ listen 127.0.0.1:{port}; root {www}; }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(2000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("nginx did not start")


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--dir")
    ap.add_argument("--mib", type=int, default=2048)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-dl-bench-", dir=a.dir)
    nginx = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        src = os.path.join(www, "big.bin")
        h = hashlib.sha256()
        with open(src, "wb") as f:
            block = os.urandom(MIB)
            for i in range(a.mib):
                # Every MiB differs, so no layer can shortcut repeated content.
                b = i.to_bytes(8, "little") + block[8:]
                h.update(b)
                f.write(b)
        want = h.hexdigest()
        size = a.mib * MIB
        nginx, port = start_nginx(work, www)
        url = f"http://127.0.0.1:{port}/big.bin"
        out = os.path.join(work, "out.bin")
        env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY"):
            env.pop(name, None)
        theirs, ours, peaks, curl_only = [], [], [], []
        for _ in range(a.rounds):
            if os.path.exists(out):
                os.unlink(out)
            t0 = time.perf_counter()
            subprocess.run(["curl", "-s", "-o", out, url], check=True, env=env)
            curl_only.append(time.perf_counter() - t0)
            got = subprocess.run(["sha256sum", out], capture_output=True, text=True,
                                 check=True).stdout.split()[0]
            theirs.append(time.perf_counter() - t0)
            assert got == want, "curl + sha256sum"
            os.unlink(out)
            drv = subprocess.Popen([a.driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True, env=env)
            t0 = time.perf_counter()
            drv.stdin.write(json.dumps({"op": "fetch", "url": url, "part": out, "label": "big",
                                        "size": size, "sha256": want}) + "\n")
            drv.stdin.flush()
            answer = json.loads(drv.stdout.readline())
            ours.append(time.perf_counter() - t0)
            peaks.append(status_kib(drv.pid, "VmHWM"))
            drv.stdin.close()
            drv.wait()
            assert answer.get("ok"), answer
        t_theirs, t_ours = median(theirs), median(ours)
        print(f"size: {a.mib} MiB, rounds: {a.rounds}")
        print(f"curl -o + sha256sum: {t_theirs:.3f} s ({a.mib / t_theirs:.0f} MiB/s; "
              f"curl alone {median(curl_only):.3f} s)")
        print(f"dl::fetch + digest:  {t_ours:.3f} s ({a.mib / t_ours:.0f} MiB/s)")
        print(f"ratio (ours / theirs throughput): {t_theirs / t_ours:.2f}x (goal >= 0.9)")
        print(f"peak resident memory of the driver: {max(peaks) / 1024:.1f} MiB (goal < 64)")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
