#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests and benchmarks), and starts it.
# Installing and building stay quiet, so the program's own output comes first (headless, its
# first line is the bridge line); their output goes to build/setup.log and is shown on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/setup.log
if ! { bash scripts/install-deps.sh && bash scripts/build.sh vorn-rozirari vorn_desktop; } >"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  echo "run: installing or building failed (log: $log)" >&2
  exit 1
fi
exec ./build/vorn-rozirari "$@"
