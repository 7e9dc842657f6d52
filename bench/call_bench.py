#!/usr/bin/env python3
"""Small-call figures: job_peek over one kept-alive connection to the real --headless bridge,
against the same calls to a one-thread C HTTP server (upload_peer.c, which answers every small
call with null at once), alternating round by round in one run. Two clients: a tight C one
(call_client.c: the round trip itself) and Python's http.client (a client with a cost of its own,
as a page's fetch has). Goal: at most 1.5x the C server.

usage: call_bench.py EXECUTABLE [--rounds 9] [--calls 5000]"""
import argparse
import os
import statistics
import subprocess
import sys
import time

from benchlib import Bridge, program, workspace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upload_bench import Peer  # noqa: E402

BODY = '{"key":"k"}'


def build(work, name):
    exe = os.path.join(work, name)
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(os.path.dirname(__file__), name + ".c")],
                   check=True)
    return exe


def tight(client, port, token, calls):
    """The median round trip of `calls` calls, in microseconds, from the C client."""
    out = subprocess.run([client, str(port), token, "job_peek", BODY, str(calls)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0])


def python(bridge, calls):
    took = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        bridge.call("job_peek", BODY)
        took.append((time.perf_counter_ns() - start) / 1000)
    return statistics.median(took)


def line(name, ours, peer):
    ratios = sorted(o / p for o, p in zip(ours, peer))
    ratio = statistics.median(ours) / statistics.median(peer)
    print(f"{name:16} bridge {statistics.median(ours):7.1f} us, C server {statistics.median(peer):7.1f} us"
          f" (medians of the rounds' medians): {ratio:.2f}x, per round {ratios[0]:.2f}-{ratios[-1]:.2f}"
          f" (goal <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")
    return ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--calls", type=int, default=5000)
    args = ap.parse_args()
    with workspace(args.exe, "vorn-call-bench-") as work, program(work) as app:
        client = build(work, "call_client")
        peer_dir = os.path.join(work, "peer")
        os.makedirs(peer_dir)
        peer = Peer(build(work, "upload_peer"), peer_dir)
        try:
            # The C server takes one connection at a time: each client's connection ends before
            # the next one opens.
            def py_round(target, calls):
                bridge = Bridge(target)
                try:
                    return python(bridge, calls)
                finally:
                    bridge.conn.close()

            # Warm both: first connections, first pages touched.
            for target, token in ((app, app.token), (peer, "-")):
                tight(client, target.port, token, 1000)
                py_round(target, 500)
            got = {"c": ([], []), "py": ([], [])}
            for r in range(args.rounds):
                for who in (("peer", "ours") if r % 2 == 0 else ("ours", "peer")):
                    i = 0 if who == "ours" else 1
                    target, token = (app, app.token) if who == "ours" else (peer, "-")
                    got["c"][i].append(tight(client, target.port, token, args.calls))
                    got["py"][i].append(py_round(target, args.calls // 5))
            print(f"job_peek, {args.rounds} rounds, {args.calls} calls a round (C client), "
                  f"{args.calls // 5} (Python client)")
            worst = max(line("C client", *got["c"]), line("Python client", *got["py"]))
        finally:
            peer.stop()
    return 0 if worst <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
