#!/usr/bin/env python3
"""Start-up figure: from the start of `--headless` to its first bridge line ("vorn-ipc URL TOKEN"),
over many runs on fresh per-user folders, with the shared libraries mapped at that moment.

The peer in the same run is a bare C program (built here with cc) that prints a line and exits: the
floor of starting any dynamically linked process on this machine.

With --against OTHER, a second build (an earlier one, say) alternates with the first in the same
run.

usage: startup_bench.py EXECUTABLE [--against OTHER] [--runs 101]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

BARE_C = r"""
#include <stdio.h>
int main(void) { printf("vorn-ipc bare\n"); fflush(stdout); return 0; }
"""


def mapped_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            if ".so" in os.path.basename(path):
                libs.add(path)
    return libs


def rss_and_threads(pid):
    """Resident memory in MiB and the number of threads."""
    with open(f"/proc/{pid}/status") as f:
        st = dict(line.split(":", 1) for line in f)
    return int(st["VmRSS"].split()[0]) / 1024, int(st["Threads"])


def later_growth(exe, env, wait=3.0):
    """Memory and threads at the first line and `wait` seconds later, no call made meanwhile."""
    proc = subprocess.Popen([exe, "--headless"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        proc.stdout.readline()
        at_line = rss_and_threads(proc.pid)
        time.sleep(wait)
        return at_line, rss_and_threads(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


def first_line_ms(argv, env, look=None):
    """Milliseconds from the spawn to the first line on standard output, and the CPU time the
    process had used when it was killed right after; look(pid) runs while it is still alive."""
    start = time.perf_counter_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    took = (time.perf_counter_ns() - start) / 1e6
    if not line.startswith(b"vorn-ipc "):
        raise RuntimeError(f"unexpected first line {line!r}")
    seen = look(proc.pid) if look else None
    proc.kill()
    # The CPU time counts little of what other processes do to the machine: the figure to read
    # when the wall time is noisy.
    cpu = None
    if proc.returncode is None:  # not yet reaped (a program that ended by itself may be)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        cpu = (usage.ru_utime + usage.ru_stime) * 1000
    proc.stdout.close()
    return took, seen, cpu


def figures(samples):
    q = statistics.quantiles(samples, n=20)
    return f"median {statistics.median(samples):6.1f} ms  p5 {q[0]:6.1f}  p95 {q[-1]:6.1f}"


def ratio_text(ours, theirs):
    """The ratio of the medians, with the 5th and 95th percentiles of the per-run ratios (the
    runs alternate, so each pair saw the same moment of the machine)."""
    pairs = [a / b for a, b in zip(ours, theirs) if a and b]
    q = statistics.quantiles(pairs, n=20)
    return (f"{statistics.median(ours) / statistics.median(theirs):.2f}x "
            f"(per-run p5 {q[0]:.2f}, median {statistics.median(pairs):.2f}, p95 {q[-1]:.2f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--against")
    ap.add_argument("--runs", type=int, default=101)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-startup-")
    try:
        bare = os.path.join(work, "bare")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", bare], input=BARE_C.encode(), check=True)
        program, other, peer, libs, other_libs = [], [], [], None, None
        program_cpu, other_cpu = [], []
        for i in range(args.runs):
            env = harness.env_for(os.path.join(work, f"run{i}"))
            # Peer and program alternate so a busy moment of the machine hits both.
            peer.append(first_line_ms([bare], env)[0])
            took, seen, cpu = first_line_ms([args.exe, "--headless"], env,
                                            look=mapped_libraries if libs is None else None)
            program.append(took)
            program_cpu.append(cpu)
            if seen is not None:
                libs = seen
            if args.against:
                took, seen, cpu = first_line_ms([args.against, "--headless"], env,
                                                look=mapped_libraries if other_libs is None else None)
                other.append(took)
                other_cpu.append(cpu)
                if seen is not None:
                    other_libs = seen
            shutil.rmtree(os.path.join(work, f"run{i}"), ignore_errors=True)
        print(f"--headless to the first bridge line: {figures(program)}  ({args.runs} runs)")
        print(f"  CPU time at that line:             {figures(program_cpu)}")
        if args.against:
            print(f"{args.against} (--against): {figures(other)}, {len(other_libs)} libraries")
            print(f"  CPU time at that line:             {figures(other_cpu)}")
            print(f"  ratio to it (wall): {ratio_text(program, other)}; (CPU): "
                  f"{ratio_text(program_cpu, other_cpu)}")
        print(f"bare C program to its first line:    {figures(peer)}")
        for name, exe in [("program", args.exe)] + ([("--against", args.against)] if args.against else []):
            (m0, t0), (m1, t1) = later_growth(exe, harness.env_for(os.path.join(work, "later-" + name)))
            print(f"{name}: at the line {m0:.1f} MiB resident and {t0} threads; 3 s later, no call "
                  f"made: {m1:.1f} MiB and {t1} threads")
        print(f"shared libraries mapped at the first line: {len(libs)}")
        for path in sorted(libs):
            print("  " + os.path.basename(path))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
