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
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchlib import MIB, median, random_file, start_nginx, status_kib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "peers"))
import client  # noqa: E402  (the local peer)

HOST = "maker.test"


def storage_server(work, www, certs):
    """nginx taking PUT into www (WebDAV) and serving it, over TLS with the peer's certificate for
    the same name."""
    return start_nginx(work, www, server=f"ssl_certificate {certs}/host-{HOST}.pem; "
                                  f"ssl_certificate_key {certs}/host-{HOST}.key; "
                                  "client_max_body_size 0; location / { dav_methods PUT; }",
                       tls=True)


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
    api(peer, "kb", "POST", f"/v1/fb/links/{link['link_id']}/decide",
        {"allow": True, "until": None})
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
        os.makedirs(www)
        src = os.path.join(work, "big.bin")
        size, digest = a.mib * MIB, random_file(src, a.mib)
        peer = client.start(os.path.join(work, "peer"), hosts=[HOST])
        nginx, nport = storage_server(work, www, os.path.join(work, "peer", "certs"))
        vid, grant = grant_for(peer, size, digest)
        tls = peer.port("tls")
        ours_put, theirs_put, ours_get, theirs_get = [], [], [], []
        for _ in range(a.rounds):
            secs, out = curl(peer, tls, "-T", src, "-H",
                             f"x-fb-grant: {grant['headers']['x-fb-grant']}", grant["url"])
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
