#!/usr/bin/env python3
"""read_document of a large .docx (a document part of many plain paragraphs, packed with Python's
zipfile) over the real --headless bridge, against `unzip -p FILE word/document.xml | sed` turning
the same part into text, alternating in one run (medians). Also the program's peak resident size
across the reads, since the part is read as a stream.

usage: docread_bench.py EXECUTABLE [--dir FOLDER] [--mib 250] [--rounds 5]"""
import argparse
import os
import subprocess
import sys
import time
import zipfile

from benchlib import MIB, median, ok, program, ratio, workspace

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
# The peer: paragraph ends to line breaks, then every tag dropped.
SED = r"s/<\/w:p>/\n/g; s/<[^>]*>//g"


def make_docx(path, mib):
    para = ('<w:p><w:r><w:t xml:space="preserve">Строка отчёта номер {} с обычным текстом '
            'и цифрами 0123456789.</w:t></w:r></w:p>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}"><w:body>'
                    .encode())
            written, n = 0, 0
            while written < mib * MIB:
                block = "".join(para.format(n + i) for i in range(1000)).encode()
                f.write(block)
                written += len(block)
                n += 1000
            f.write(b"</w:body></w:document>")
    return written


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--dir", default=os.getcwd())
    ap.add_argument("--mib", type=int, default=250)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with workspace(args.exe, "vorn-docread-bench-", args.dir) as work:
        docx = os.path.join(work, "big.docx")
        part = make_docx(docx, args.mib)
        with program(work) as app:
            return measure(app, docx, part, args.rounds)


def measure(app, docx, part, rounds):
    idle = peak_kib(app.proc.pid)
    peer_times, prog_times, chars = [], [], 0
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(f"unzip -p '{docx}' word/document.xml | sed '{SED}' > /dev/null",
                       shell=True, check=True)
        peer_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        value = ok(app, "read_document", {"path": docx}, timeout=900)
        prog_times.append(time.perf_counter() - start)
        chars = value["chars"]
    peak = peak_kib(app.proc.pid)
    peer_m, prog_m = median(peer_times), median(prog_times)
    times, spread = ratio(prog_times, peer_times)
    print(f"docx              {os.path.getsize(docx) / MIB:.1f} MiB packed, document part "
          f"{part / MIB:.0f} MiB, {chars} characters of text; {rounds} rounds (medians)")
    print(f"unzip -p | sed    {peer_m:7.3f} s")
    print(f"read_document     {prog_m:7.3f} s (the answer over the bridge included)")
    print(f"ratio             {times:7.2f} x (target <= 1.50): "
          f"{'met' if times <= 1.5 else 'MISSED'}; per-round {spread}")
    print(f"peak memory       {peak / 1024:7.1f} MiB VmHWM ({idle / 1024:.1f} MiB before)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
