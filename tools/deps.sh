#!/usr/bin/env bash
# Installs, on Debian, what building and testing need when it is missing.
#   tools/deps.sh            the build and the test suite
#   tools/deps.sh --fuzz     also clang for the fuzz targets
#   tools/deps.sh --bench    also Google Benchmark and ncompress for the benchmarks
set -euo pipefail
# libncurses-dev: the terminfo library; ncurses-base: the entries the tests
# name (vt100, dumb, xterm-256color); nlohmann-json3-dev: the preview's JSON.
packages=(cmake ninja-build g++ pkgconf libgtest-dev libgmock-dev zlib1g-dev libncurses-dev ncurses-base
  nlohmann-json3-dev tmux perl diffutils)
# Drives on file systems without extended attributes, mounted by the tests
# when they run as root: FAT and exFAT images through FUSE.
packages+=(dosfstools fusefat exfatprogs exfat-fuse)
for extra in "$@"; do
  case "$extra" in
    --fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    --bench) packages+=(libbenchmark-dev ncompress) ;;
    *)
      echo "usage: tools/deps.sh [--fuzz] [--bench]" >&2
      exit 2
      ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
