#!/usr/bin/env bash
# Installs, from Debian's packages, what building the firmware, the virtual board and the tests
# needs. Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config gcc-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev libcli11-dev libelf-dev liblodepng-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmgba-dev gdb-multiarch clang libclang-rt-14-dev
  gnuplot-nox libboost-dev libzstd-dev libxxhash-dev libjs-xterm node-xterm chromium
  pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed python3-pil)
# Node.js for the front panel's browser test: Debian's, unless the machine already has one.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these Debian packages are missing; run as root or install them: ${missing[*]}" >&2
    exit 2
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The browser test's one npm package (playwright-core, pinned by its lock file).
web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
if [ ! -f "$web/node_modules/playwright-core/package.json" ]; then
  echo "setup: installing the browser test's npm package"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
