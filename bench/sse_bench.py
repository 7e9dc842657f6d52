#!/usr/bin/env python3
"""The event-stream splitter against Python: 10 MB of chat-like events pushed to the program's
splitter in 1 KB chunks (the Google Benchmark case BM_SseSplit10MBIn1KBChunks), and the same bytes
split in Python in one pass over the whole text (CRLF to LF, blocks at blank lines, data lines
joined). Both in one run; prints the medians and the ratio.

usage: sse_bench.py VORN_BENCH [--rounds 7]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def python_split(text):
    out = []
    for block in text.replace("\r\n", "\n").split("\n\n")[:-1]:
        payload = None
        for line in block.split("\n"):
            if line.startswith("data:"):
                value = line[5:].lstrip()
                payload = value if payload is None else payload + "\n" + value
        if payload:
            out.append(payload)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stream.txt")
        env = dict(os.environ, VORN_SSE_BENCH_FILE=path)
        run = subprocess.run(
            [args.bench, "--benchmark_filter=BM_SseSplit10MBIn1KBChunks",
             f"--benchmark_repetitions={args.rounds}", "--benchmark_format=json"],
            env=env, check=True, capture_output=True, text=True)
        report = json.loads(run.stdout)
        cpp = [b["real_time"] for b in report["benchmarks"] if b.get("run_type") == "iteration"]
        payloads = [b["payloads"] for b in report["benchmarks"] if b.get("run_type") == "iteration"]
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    times = []
    got = None
    for _ in range(args.rounds):
        t0 = time.perf_counter()
        got = python_split(text)
        times.append((time.perf_counter() - t0) * 1000)
    if len(got) != int(payloads[0]):
        sys.exit(f"payload counts differ: program {payloads[0]}, python {len(got)}")
    c, p = statistics.median(cpp), statistics.median(times)
    print(f"stream {len(text.encode()) / 1e6:.1f} MB, {len(got)} payloads")
    print(f"program, 1 KB chunks: median {c:.1f} ms")
    print(f"python, single pass:  median {p:.1f} ms")
    print(f"program / python: {c / p:.2f}")


if __name__ == "__main__":
    main()
