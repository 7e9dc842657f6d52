#!/usr/bin/env bash
# Builds the page into front/ (embedded by CMake), then configures and builds into build/: the
# targets named as arguments, or everything without any.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh

# The page: npm ci only when the lock file changed, the Vite build only when a source is newer.
stamp=web/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ web/package-lock.json -nt "$stamp" ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
if [ ! -f front/index.html ] || [ -n "$(find web/src web/public web/index.html web/early.js web/first.js web/vite.config.ts web/package-lock.json -newer front/index.html -print -quit)" ]; then
  (cd web && npm run --silent build)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
ninja -C build "$@"
