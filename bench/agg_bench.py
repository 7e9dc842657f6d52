#!/usr/bin/env python3
"""AI service figures: a 50 MB image answer through agg_generate (the real --headless bridge, the
local peer over TLS, the bridge's answer read by curl) against `curl -o /dev/null` of the same
request from the same peer, alternating in the same run; the program's peak memory above its idle
size against the answer's size; and the "load" events of an answer dripped over a few seconds,
per second of its download.

usage: agg_bench.py EXECUTABLE [--mb 50] [--rounds 5]"""
import argparse
import json
import os
import subprocess
import sys
import time

from benchlib import AnonWatch, median, ratio, status_kib, workspace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import client  # noqa: E402  (the local peer)
import harness  # noqa: E402

KEY = "sk-bench"
GEN = "/v1/ai/generate"


def loads(events, key):
    """(arrival time, payload) of the "load" events of one request."""
    with events.cv:
        return [(t, d) for t, (n, d) in zip(events.times, events.items)
                if n == "agg-progress" and d["key"] == key and d["phase"] == "load"]


HEAD, TAIL = '{"result":{"data":[{"b64_json":"', '"}]},"credits_charged":1,"credits_left":9}'


def image_answer(size):
    """A successful image answer of `size` bytes as JSON text."""
    return HEAD + "A" * (size - len(HEAD) - len(TAIL)) + TAIL


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    size = a.mb * 1000 * 1000
    with workspace(a.exe, "vorn-agg-") as work:
        peer = client.start(os.path.join(work, "peer"))
        try:
            peer.answer(GEN, method="POST", body=image_answer(size),
                        headers={"Content-Type": "application/json"})
            env = harness.env_for(os.path.join(work, "home"))
            key_dir = os.path.join(env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
            os.makedirs(key_dir)
            fd = os.open(os.path.join(key_dir, "account.key"), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, KEY.encode())
            os.close(fd)
            harness.write(os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "legal.json"),
                          json.dumps({"accepted": {"offer": {
                              "version": "1.1", "ui_text_sha256": "0" * 64, "lang": "ru",
                              "at": "2026-01-01T00:00:00+00:00"}}}))
            app = harness.Headless(peer.env(env))
            events = harness.Events(app)
            try:
                pid = app.proc.pid
                port = peer.port("tls")
                out = os.path.join(work, "answer.json")

                def theirs(n):
                    body = json.dumps({"key": KEY, "idempotency_key": f"curl-{n}", "kind": "image",
                                       "model": "m", "params": {}})
                    t = time.perf_counter()
                    subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "--cacert",
                                    peer.ca_file, "--resolve", f"maker.test:{port}:127.0.0.1",
                                    "-H", "content-type: application/json", "--data", body,
                                    f"https://maker.test:{port}{GEN}"], check=True)
                    return time.perf_counter() - t

                phases = []  # (to the first "load", the download, the handing over) per round

                answer_size = []  # the bridge's answer's length, read whole once

                def ours(n, key):
                    body = json.dumps({"req": {"idempotency_key": key, "kind": "image",
                                               "model": "m", "job": "bench"}})
                    # Like curl's side, the answer goes to /dev/null; the first one is read whole.
                    target = out if not answer_size else "/dev/null"
                    t0 = time.monotonic()
                    t = time.perf_counter()
                    p = subprocess.run(["curl", "-sS", "--fail", "-o", target, "-w",
                                        "%{size_download}", "-H", "x-vorn-ipc-token: " + app.token,
                                        "-H", "content-type: application/json", "--data", body,
                                        f"{app.url}/ipc/agg_generate"], check=True,
                                       capture_output=True, text=True)
                    took = time.perf_counter() - t
                    t1 = time.monotonic()
                    seen = loads(events, key)
                    if seen:
                        phases.append((seen[0][0] - t0, seen[-1][0] - seen[0][0],
                                       t1 - seen[-1][0]))
                    if not answer_size:
                        with open(out) as f:
                            got = json.load(f)
                        if len(got["result"]["data"][0]["b64_json"]) != size - len(HEAD) - len(TAIL):
                            raise RuntimeError("the answer came back short")
                        os.remove(out)
                        answer_size.append(int(p.stdout))
                    elif int(p.stdout) != answer_size[0]:
                        raise RuntimeError("the answer came back short")
                    return took

                ours(0, "warm")  # the first request sets up the connection and the slots
                theirs(0)
                idle_anon = status_kib(pid, "RssAnon")
                idle_rss = status_kib(pid, "VmRSS")
                mine, peer_times, peaks = [], [], []
                for n in range(1, a.rounds + 1):
                    peer_times.append(theirs(n))
                    watch = AnonWatch(pid, every=0.002)
                    watch.start()
                    mine.append(ours(n, f"bench-{n}"))
                    watch.done.set()
                    watch.join()
                    peaks.append(watch.peak)
                    # Nothing waits in the journal between rounds.
                    app.call("job_ack", {"key": f"bench-{n}"})
                hwm = status_kib(pid, "VmHWM")
                fast = loads(events, f"bench-{a.rounds}")

                # A smaller answer dripped over a few seconds: the throttle's rate.
                peer.reset()
                peer.fault(GEN, "drip", bytes=50_000, interval=0.02)
                peer.answer(GEN, method="POST", body=image_answer(5_000_000),
                            headers={"Content-Type": "application/json"})
                ours_key = "bench-drip"
                body = json.dumps({"req": {"idempotency_key": ours_key, "kind": "image",
                                           "model": "m"}})
                subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-H",
                                "x-vorn-ipc-token: " + app.token, "-H",
                                "content-type: application/json", "--data", body,
                                f"{app.url}/ipc/agg_generate"], check=True)
                harness.wait_for("the last load event", lambda: any(
                    d["got"] == d["total"] for _, d in loads(events, ours_key)))
                dripped = loads(events, ours_key)
            finally:
                events.close()
                app.stop()
            r, spread = ratio(mine, peer_times)
            print(f"image answer {size / 1e6:.0f} MB, {a.rounds} rounds")
            print(f"  agg_generate       median {median(mine) * 1000:.0f} ms")
            print(f"  curl -o /dev/null  median {median(peer_times) * 1000:.0f} ms")
            print(f"  time ratio {r:.2f} (rounds {spread}); goal <= 1.10")
            head, body, hand = (median([p[i] for p in phases[1:]]) * 1000 for i in range(3))
            print(f"  agg_generate's median phases: {head:.0f} ms to the head, {body:.0f} ms "
                  f"downloading and decoding, {hand:.0f} ms writing the answer and handing it "
                  f"over the bridge")
            growth = (max(peaks) - idle_anon) * 1024
            print(f"  peak anonymous memory above idle {growth / 1e6:.1f} MB = {growth / size:.2f}x "
                  f"the body; peak resident above idle {(hwm - idle_rss) * 1024 / 1e6:.1f} MB; "
                  f"goal <= 3x")
            for what, seen in (("50 MB answer", fast), ("5 MB answer dripped", dripped)):
                span = seen[-1][0] - seen[0][0] if len(seen) > 1 else 0.0
                between = len(seen) - 2  # all but the first (got 0) and the last
                rate = between / span if span > 0 else 0.0
                print(f"  {what}: {len(seen)} load events over {span:.2f} s, "
                      f"{rate:.1f} per second besides the first and the last; goal <= 5")
        finally:
            peer.stop()


if __name__ == "__main__":
    main()
