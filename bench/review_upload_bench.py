#!/usr/bin/env python3
"""Sending a version through the real program (fb_send_version, then the engine's upload job)
to Debian's nginx over TLS taking WebDAV PUTs, the local peer's review service handing out
grants for it, against `curl -T` of the same file to the same server in the same run; and the
queue-time hashing of a larger file (the fb_send_version call) against `sha256sum` of it.
Medians of the rounds; the goals are throughput ratios of at least 0.9.

usage: review_upload_bench.py VORN_EXECUTABLE [--dir FOLDER] [--mib 1024] [--hash-mib 2048]
                              [--rounds 3]"""
import argparse
import json
import os
import subprocess
import sys
import time

import benchlib  # noqa: E402  (puts tests/e2e on the path)
import harness  # noqa: E402
from benchlib import median, ratio, workspace  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import client  # noqa: E402  (the local peer)
import maker  # noqa: E402

KEY_A, KEY_B = "sk-bench-up-a", "sk-bench-up-b"
STORE = "store.test"


def service(peer, key, method, path, body=None):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", peer.port("plain"), timeout=60)
    c.request(method, path, body=None if body is None else json.dumps(body),
              headers={"Host": "maker.test", "x-vorn-key": key,
                       "Content-Type": "application/json"})
    r = c.getresponse()
    out = json.loads(r.read() or b"null")
    c.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--hash-mib", type=int, default=2048)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    with workspace(a.exe, "vorn-upload-bench-", a.dir) as work:
        peer = client.start(os.path.join(work, "peer"), [*maker.DEFAULT_HOSTS, STORE])
        nginx = None
        app = None
        try:
            www = os.path.join(work, "www")
            os.makedirs(www)
            certs = os.path.join(work, "peer", "certs")
            nginx, port = benchlib.start_nginx(
                work, www, dav=True, tls=True,
                server=f"ssl_certificate {certs}/host-{STORE}.pem; "
                       f"ssl_certificate_key {certs}/host-{STORE}.key;")
            peer.ctl("POST", "/fb/config", {"storage_base": f"https://{STORE}:{port}",
                                            "storage_dir": www})
            code = peer.ctl("POST", "/fb/account", {"key": KEY_B, "name": "B"})["code"]
            peer.ctl("POST", "/fb/account", {"key": KEY_A, "name": "A"})
            link = service(peer, KEY_A, "POST", "/v1/fb/links/request", {"code": code})["link_id"]
            service(peer, KEY_B, "POST", f"/v1/fb/links/{link}/decide",
                    {"allow": True, "until": None})
            home = os.path.join(work, "home")
            env = harness.env_for(home)
            harness.write_account_key(env, KEY_A)
            resolve = [*peer.resolve(), f"{STORE}:{port}:127.0.0.1"]
            app = harness.Headless(peer.env(env, resolve=resolve))
            events = harness.Events(app)
            store = os.path.join(work, "store")
            os.makedirs(store)
            benchlib.ok(app, "init_storage_root", {"path": store})
            src = os.path.join(store, "big.mp4")
            want = benchlib.random_file(src, a.mib)
            curl_env = harness.without_proxies(dict(os.environ))
            theirs, ours = [], []
            for r in range(a.rounds):
                t0 = time.perf_counter()
                subprocess.run(["curl", "-s", "-f", "--cacert", peer.ca_file, "--resolve",
                                f"{STORE}:{port}:127.0.0.1", "-T", src,
                                f"https://{STORE}:{port}/curl-{r}.bin"], check=True, env=curl_env)
                theirs.append(time.perf_counter() - t0)
                os.unlink(os.path.join(www, f"curl-{r}.bin"))
                job = benchlib.ok(app, "fb_send_version", {"req": {
                    "kind": "video", "session": f"b{r}", "link_id": link, "title": "bench",
                    "files": [{"path": src, "role": "video"}]}})
                # From the put's first report to its last (the storage's answer came): the PUT
                # alone, not the peer's own check of the stored file at the commit.
                events.wait_for("fb-event", lambda ds: any(
                    d["type"] in ("up-done", "up-fail") and d["job"] == job for d in ds),
                    "end", 3600)
                with events.cv:
                    mine = [(d, t) for (n, d), t in zip(events.items, events.times)
                            if n == "fb-event" and d.get("job") == job]
                done = mine[-1][0]
                if done["type"] != "up-done":
                    raise RuntimeError(f"upload failed: {done}")
                start = next(t for d, t in mine if d["type"] == "progress")
                end = next(t for d, t in mine if d["type"] == "progress" and d["pct"] == 100)
                ours.append(end - start)
                stored = [f for f in os.listdir(www) if not f.startswith("curl-")]
                if r == 0:
                    assert harness.sha256sum(os.path.join(www, stored[0])) == want
                for f in stored:
                    os.unlink(os.path.join(www, f))
            up_ratio, up_spread = ratio(theirs, ours)
            print(f"upload of {a.mib} MiB to nginx over TLS, rounds: {a.rounds}")
            print(f"  curl -T            {median(theirs):.3f} s ({a.mib / median(theirs):.0f} MiB/s)")
            print(f"  the upload job     {median(ours):.3f} s ({a.mib / median(ours):.0f} MiB/s)")
            print(f"  ratio (ours / curl throughput): {up_ratio:.2f}x, rounds {up_spread} "
                  "(goal >= 0.9)")
            # Queue-time hashing: the command's whole call against sha256sum of the same file.
            os.unlink(src)
            big = os.path.join(store, "huge.mp4")
            benchlib.random_file(big, a.hash_mib)
            # Sent to an account with no link: nothing leaves; the job only waits in the queue.
            benchlib.ok(app, "fb_me_delete")
            sums, queues = [], []
            for r in range(a.rounds):
                t0 = time.perf_counter()
                harness.sha256sum(big)
                sums.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                benchlib.ok(app, "fb_send_version", {"req": {
                    "kind": "video", "session": f"h{r}", "link_id": link, "title": "bench",
                    "files": [{"path": big, "role": "video"}]}})
                queues.append(time.perf_counter() - t0)
            hash_ratio, hash_spread = ratio(sums, queues)
            print(f"queue-time hashing of {a.hash_mib} MiB, rounds: {a.rounds}")
            print(f"  sha256sum          {median(sums):.3f} s")
            print(f"  fb_send_version    {median(queues):.3f} s")
            print(f"  ratio (ours / sha256sum throughput): {hash_ratio:.2f}x, rounds "
                  f"{hash_spread} (goal >= 0.9)")
        finally:
            if app:
                app.stop()
            if nginx:
                nginx.terminate()
                nginx.wait()
            peer.stop()


if __name__ == "__main__":
    sys.exit(main())
