#!/usr/bin/env python3
"""A stand-in for nvidia-smi, linked by a test as "nvidia-smi" into a folder put on PATH. It
prints NVIDIA_SMI_STAND_IN_OUT as it is (CR LF and all) and exits with NVIDIA_SMI_STAND_IN_EXIT
(0); with NVIDIA_SMI_STAND_IN_ARGS set to a file it writes its arguments there, one per line."""
import os
import sys

args_file = os.environ.get("NVIDIA_SMI_STAND_IN_ARGS")
if args_file:
    with open(args_file, "w", encoding="utf-8") as f:
        f.write("\n".join(sys.argv[1:]) + "\n")
sys.stdout.buffer.write(os.environ.get("NVIDIA_SMI_STAND_IN_OUT", "").encode())
sys.stdout.flush()
sys.exit(int(os.environ.get("NVIDIA_SMI_STAND_IN_EXIT", "0")))
