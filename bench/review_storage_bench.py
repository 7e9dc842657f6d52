#!/usr/bin/env python3
"""Review storage figures: PUT and GET of one file (512 MiB by default) through the local peer's
review storage (tests/peers/maker.py, over its TLS port, with a grant), against Debian's nginx
(WebDAV PUT, TLS with the same certificate) serving the same file from the same disk, with curl
as the client of both, alternating round by round in one run; and the peer's peak memory.

usage: review_storage_bench.py [--dir FOLDER] [--mib 512] [--rounds 3]"""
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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peers"))
import client  # noqa: E402

MIB = 1 << 20
HOST = "maker.test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, www, certs):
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
  client_body_temp_path {www}/.tmp; proxy_temp_path {work}/t2;
  fastcgi_temp_path {work}/t3; uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certs}/host-{HOST}.pem; ssl_certificate_key {certs}/host-{HOST}.key;
    root {www}; client_max_body_size 0;
    location / {{ dav_methods PUT; }}
  }}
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


def api(peer, key, method, path, body=None):
    """One call of the review service on the peer's plain port, named as the program names it."""
    req = urllib.request.Request(f"http://127.0.0.1:{peer.port('plain')}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Host": HOST, "x-vorn-key": key,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def grant_for(peer, size, digest):
    """A thread between two accounts and a declared version of one file: its upload grant."""
    bob = peer.ctl("POST", "/fb/account", {"key": "kb", "name": "Bob"})["code"]
    peer.ctl("POST", "/fb/account", {"key": "ka", "name": "Ann"})
    peer.ctl("POST", "/fb/config", {"grant_seconds": 86400})
    link = api(peer, "ka", "POST", "/v1/fb/links/request", {"code": bob, "share_email": False})
    api(peer, "kb", "POST", f"/v1/fb/links/{link['link_id']}/decide", {"allow": True, "until": None})
    thread = api(peer, "ka", "POST", "/v1/fb/threads",
                 {"link_id": link["link_id"], "title": "bench", "kind": "video"})["thread_id"]
    decl = api(peer, "ka", "POST", f"/v1/fb/threads/{thread}/versions",
               {"files": [{"name": "big.mp4", "mime": "video/mp4", "size": size,
                           "sha256": digest, "role": "video"}]})
    return decl["version_id"], decl["uploads"][0]


def curl(peer, port, *args):
    """curl's seconds and its output; the same options for both servers."""
    cmd = ["curl", "-sS", "--fail", "--http1.1", "--noproxy", "*", "--cacert", peer.ca_file,
           "--resolve", f"{HOST}:{port}:127.0.0.1", *args]
    t0 = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, check=True)
    return time.perf_counter() - t0, p.stdout


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir")
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-review-storage-bench-", dir=a.dir)
    peer = nginx = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, ".tmp"))
        src = os.path.join(work, "big.bin")
        h = hashlib.sha256()
        with open(src, "wb") as f:
            block = os.urandom(MIB)
            for i in range(a.mib):
                b = i.to_bytes(8, "little") + block[8:]  # every MiB differs
                h.update(b)
                f.write(b)
        size, digest = a.mib * MIB, h.hexdigest()
        peer = client.start(os.path.join(work, "peer"), hosts=[HOST])
        nginx, nport = start_nginx(work, www, os.path.join(work, "peer", "certs"))
        vid, grant = grant_for(peer, size, digest)
        tls = peer.port("tls")
        ours_put, theirs_put, ours_get, theirs_get = [], [], [], []
        for _ in range(a.rounds):
            secs, out = curl(peer, tls, "-T", src, "-H", f"x-fb-grant: {grant['headers']['x-fb-grant']}",
                             grant["url"])
            assert json.loads(out)["sha256"] == digest, out
            ours_put.append(secs)
            secs, _ = curl(peer, nport, "-T", src, f"https://{HOST}:{nport}/big.bin")
            assert os.path.getsize(os.path.join(www, "big.bin")) == size
            theirs_put.append(secs)
        api(peer, "ka", "POST", f"/v1/fb/versions/{vid}/commit")
        [listed] = api(peer, "kb", "GET", f"/v1/fb/versions/{vid}/files")["files"]
        out_file = os.path.join(work, "out.bin")
        for _ in range(a.rounds):
            for url, port, into in ((listed["url"], tls, ours_get),
                                    (f"https://{HOST}:{nport}/big.bin", nport, theirs_get)):
                if os.path.exists(out_file):
                    os.unlink(out_file)
                secs, _ = curl(peer, port, "-o", out_file, url)
                assert os.path.getsize(out_file) == size
                into.append(secs)
        with open(out_file, "rb") as f:
            assert hashlib.file_digest(f, "sha256").hexdigest() == digest
        peak = status_kib(peer.proc.pid, "VmHWM")

        print(f"size: {a.mib} MiB, rounds: {a.rounds}, client: curl over TLS (HTTP/1.1)")
        for what, ours, theirs in (("PUT", ours_put, theirs_put), ("GET", ours_get, theirs_get)):
            o, t = median(ours), median(theirs)
            spread = sorted(x / y for x, y in zip(theirs, ours))
            print(f"{what} nginx: {t:.3f} s ({a.mib / t:.0f} MiB/s)   peer: {o:.3f} s "
                  f"({a.mib / o:.0f} MiB/s)   ratio (peer / nginx throughput): {t / o:.2f}x "
                  f"(rounds {spread[0]:.2f}-{spread[-1]:.2f}; goal >= 0.25)")
        print(f"peak resident memory of the peer: {peak / 1024:.1f} MiB")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        if peer:
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
