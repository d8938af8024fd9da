#!/usr/bin/env bash
# Installs the Debian packages trell needs to build, test and benchmark.
# Idempotent: packages already present are not touched, and apt-get runs
# (after an update) only when something is missing. Works as root or via sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libnetpbm-dev libcli11-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  python3-dev python3-venv pybind11-dev python3-numpy python3-pytest
  clang-14 libclang-rt-14-dev
  hyperfine  # times whole commands, as the README's timings do
  # the scene bank of bench/: photographs (opencv-doc, python3-skimage), the peers it scores
  # beside trell (python3-opencv) and GNU time for their peak memory
  python3-opencv opencv-doc python3-skimage time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
  echo "trell setup: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
