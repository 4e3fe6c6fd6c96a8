#!/usr/bin/env bash
# Installs everything Velmarind needs to build, run and test on Debian 12.
# Safe to run again: apt skips what is there, npm ci restores the lockfile.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libicu-dev libfmt-dev libglib2.0-dev
  libheif-dev libwebp-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libgif-dev
  libraw-dev librsvg2-dev libcairo2-dev zlib1g-dev libstb-dev libbrotli-dev
  fontconfig libfontconfig-dev fonts-dejavu-core
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev webkit2gtk-driver xvfb xauth xdotool
  ffmpeg libimage-exiftool-perl strace
  webp libjpeg-turbo-progs libheif-examples netpbm time linux-perf flac libtiff-tools
  clang-19 libclang-rt-19-dev
  autoconf automake libtool nasm openssl
  python3-fusepy fuse3 eatmydata
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Node.js 20 with its npm usually comes with the machine (NodeSource);
# Debian's own packages are only the fall-back when neither is there.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
fi

# mozjpeg's source package into npm's cache, checked; every build folder
# then builds it from there without the network.
fetched=$(mktemp -d)
scripts/mozjpeg.sh fetch "$fetched" >/dev/null
rm -rf "$fetched"
