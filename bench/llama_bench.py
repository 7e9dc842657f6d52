#!/usr/bin/env python3
"""The local model server's status: llama_status through the real --headless bridge (one
kept-alive connection) on a ready server stand-in (tests/peers/llama_server.py, started by the
program), against curl fetching the same two addresses (/v1/models, /props) in one run of its own,
alternating round by round. Goal: at most 1.2x curl. Then a chat naming a model while the
program's server runs: the probes it adds, counted in the stand-in's request log (goal: none).

usage: llama_bench.py EXECUTABLE [--rounds 9] [--calls 200]"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from benchlib import Bridge, harness, ok, program, workspace

STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers",
                        "llama_server.py")


def probes(log):
    with open(log, encoding="utf-8") as f:
        return sum(1 for line in f if line.strip() == "GET /v1/models")


def ours(bridge, calls):
    took = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        got = bridge.call("llama_status", "{}")
        took.append((time.perf_counter_ns() - start) / 1000)
        assert got["running"] and got["ctx"] == 8192, got
    return statistics.median(took)


def curl(base, calls):
    took = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        subprocess.run(["curl", "-sf", "-o", "/dev/null", base + "/v1/models", "-o", "/dev/null",
                        base + "/props"], check=True)
        took.append((time.perf_counter_ns() - start) / 1000)
    return statistics.median(took)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--calls", type=int, default=200)
    args = ap.parse_args()
    with workspace(args.exe, "vorn-llama-bench-") as work:
        storage = os.path.join(work, "storage")
        weights = os.path.join(storage, "files", "_models", "m", "w.gguf")
        os.makedirs(os.path.dirname(weights))
        with open(weights, "wb") as f:
            f.write(b"GGUF")
        exe = os.path.join(work, "engine", "llama-server")
        os.makedirs(os.path.dirname(exe))
        shutil.copyfile(STAND_IN, exe)
        os.chmod(exe, 0o755)
        log = os.path.join(work, "requests.log")
        os.environ["LLAMA_STAND_IN_LOG"] = log
        os.environ["LLAMA_STAND_IN_DELAY"] = "0.05"
        port = harness.free_port()
        base = f"http://127.0.0.1:{port}"
        with program(work) as app:
            ok(app, "init_storage_root", {"path": storage})
            ok(app, "llama_set_path", {"path": exe, "idleMin": 0, "ctx": 0})
            ok(app, "llama_start", {"modelId": "m", "file": "w.gguf", "port": port})
            bridge = Bridge(app)
            ours(bridge, 20)
            curl(base, 20)
            got = ([], [])
            for r in range(args.rounds):
                for who in ((0, 1) if r % 2 == 0 else (1, 0)):
                    got[who].append(ours(bridge, args.calls) if who == 0 else curl(base, args.calls))
            ratio = statistics.median(got[0]) / statistics.median(got[1])
            per_round = sorted(o / c for o, c in zip(*got))
            print(f"llama_status, {args.rounds} rounds of {args.calls}: bridge "
                  f"{statistics.median(got[0]):7.1f} us, curl (two requests) "
                  f"{statistics.median(got[1]):7.1f} us: {ratio:.2f}x, per round "
                  f"{per_round[0]:.2f}-{per_round[-1]:.2f} (goal <= 1.2: "
                  f"{'met' if ratio <= 1.2 else 'MISSED'})")

            before = probes(log)
            req = {"kind": "local", "job": "bench", "base_url": base, "model_id": "m",
                   "weights_file": "w.gguf", "messages": [{"role": "user", "text": "Привет"}]}
            answer = ok(app, "llm_chat", {"req": req})
            added = probes(log) - before
            print(f"chat with the program's server running: answer {json.dumps(answer['text'], ensure_ascii=False)}, "
                  f"probes added {added} (goal 0: {'met' if added == 0 else 'MISSED'})")
            bridge.conn.close()
            # The program is killed at the end, which leaves no time for its exit clean-up.
            ok(app, "llama_stop")
    return 0 if ratio <= 1.2 and added == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
