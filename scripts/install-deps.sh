#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with, a pinned Node.js when the
# system's is missing or too old, and the page's packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 curl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  libbrotli-dev brotli zlib1g-dev libicu-dev libmimalloc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libayatana-appindicator3-dev libx11-dev
  xvfb xauth dbus dbus-x11
  libnotify-dev desktop-file-utils python3-gi
  chromium
  libzip-dev libxml2-dev libpoppler-glib-dev poppler-utils ghostscript imagemagick python3-docx
  # The picture codecs of chat attachments: PNG, JPEG, GIF and WebP.
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  # The asset scheme's tests: nginx serves the same files for comparison, ffmpeg makes clips;
  # fontconfig and FreeType list the system fonts.
  nginx-light ffmpeg libfontconfig-dev libfreetype-dev fontconfig
  inotify-tools
  # tar.gz unpacking of downloads; the account key in the desktop's secret store (and the
  # keyring daemon and secret-tool its tests store a key with).
  libarchive-dev libsecret-1-dev gnome-keyring libsecret-tools
  # The trash's tests list and restore trashed files with `gio trash`, which needs the desktop
  # file-system daemon's trash backend.
  gvfs
  # The UTF-8 check of every text taken in (documents, call bodies) and of the save's strings.
  libsimdjson-dev
  # The GPU renderer: the Vulkan loader and headers, the shader compiler and SPIR-V validator;
  # for its tests Mesa's software device (lavapipe), vulkaninfo and the validation layer.
  libvulkan-dev glslang-tools spirv-tools mesa-vulkan-drivers vulkan-tools vulkan-validationlayers
)

# Node.js: the pinned one when it is already there, else the system's when it is new enough and
# has npm; otherwise the pinned one gets installed below, with Debian's npm (and its node) as the
# installer when there is no npm at all.
need_node=0
if vorn_pinned_node_ready; then
  :
elif [ ! -e "$VORN_NODE_BIN/node" ] && vorn_node_ok && command -v npm >/dev/null; then
  :
else
  need_node=1
  command -v npm >/dev/null || PACKAGES+=(npm)
fi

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

if [ "$need_node" -eq 1 ]; then
  hash -r
  mkdir -p "$VORN_NODE_PREFIX"
  npm install --prefix "$VORN_NODE_PREFIX" --save-exact --no-audit --no-fund --loglevel=error \
    "$VORN_NODE_PACKAGE@$VORN_NODE_VERSION" "npm@$VORN_NPM_VERSION"
  vorn_use_pinned_node
  if ! vorn_pinned_node_ready || ! vorn_node_ok; then
    echo "install-deps: the pinned Node.js $VORN_NODE_VERSION did not install into $VORN_NODE_PREFIX" >&2
    exit 1
  fi
fi

# The page's packages (web/): installed again only when the lock file changed.
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi

# The MCP servers the tests talk to, at the exact versions of their lock file, in the test tools
# folder; installed again only when the lock file changed.
mcp_src=tests/peers/mcp-servers
mcp_dir=.tools/mcp
if ! cmp -s "$mcp_src/package-lock.json" "$mcp_dir/installed.lock"; then
  rm -rf "$mcp_dir"
  mkdir -p "$mcp_dir"
  cp "$mcp_src/package.json" "$mcp_src/package-lock.json" "$mcp_dir/"
  (cd "$mcp_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$mcp_src/package-lock.json" "$mcp_dir/installed.lock"
fi
