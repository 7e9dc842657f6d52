#!/usr/bin/env python3
"""Runs a renderer test program with the Khronos validation layer on: it must pass and the layer
must report nothing.

usage: validated.py PROGRAM LVP_ICD_JSON
"""
import os
import subprocess
import sys

program, icd = sys.argv[1], sys.argv[2]
env = dict(os.environ, VK_DRIVER_FILES=icd, VK_INSTANCE_LAYERS="VK_LAYER_KHRONOS_validation")
out = subprocess.run([program], env=env, capture_output=True, text=True, timeout=900)
text = out.stdout + out.stderr
reports = [line for line in text.splitlines() if "VUID-" in line or "Validation Error" in line
           or "Validation Warning" in line]
for line in reports[:20]:
    print(line)
print(out.stdout.splitlines()[-1] if out.stdout else "no output")
if out.returncode != 0:
    # What failed, with the lines the test printed about it.
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if "Failure" in line or "[  FAILED  ]" in line:
            print("\n".join(lines[i:i + 6]))
if out.returncode != 0 or reports:
    print(f"exit {out.returncode}, {len(reports)} validation reports")
    sys.exit(1)
