#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with. Safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 curl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  libbrotli-dev brotli zlib1g-dev libicu-dev libmimalloc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libayatana-appindicator3-dev
  xvfb xauth dbus dbus-x11
  libnotify-dev desktop-file-utils python3-gi
  chromium
  libzip-dev libxml2-dev libpoppler-glib-dev poppler-utils ghostscript imagemagick python3-docx
)

# One query for all packages; the ones not reported as installed get installed.
declare -A installed=()
while read -r name status; do
  if [ "$status" = installed ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages (web/): installed again only when the lock file changed.
cd "$(dirname "$0")/.."
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
