#!/usr/bin/env bash
# Installs, on Debian, what building and testing need when it is missing.
#   tools/deps.sh            the build and the test suite
#   tools/deps.sh --fuzz     also clang for the fuzz targets
#   tools/deps.sh --bench    also Google Benchmark and ncompress for the benchmarks
set -euo pipefail
# libncurses-dev: the terminfo library; ncurses-base: the entries the tests
# name (vt100, dumb, xterm-256color); nlohmann-json3-dev: the JSON
# transcript; python3: the end-to-end tests read JSON back.
packages=(cmake ninja-build g++ pkgconf libgtest-dev libgmock-dev zlib1g-dev libncurses-dev ncurses-base
  nlohmann-json3-dev tmux perl diffutils python3)
# Drives on file systems without extended attributes, mounted by the tests
# when they run as root: FAT and exFAT images through FUSE.
packages+=(dosfstools fusefat exfatprogs exfat-fuse)
# The fleet tests' tools, installed without what they recommend: for
# ansible-core that is the whole collection of Ansible's modules, which the
# README's playbook does not use.
lean=(ansible-core parallel)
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
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_lean=()
for p in "${lean[@]}"; do
  installed "$p" || missing_lean+=("$p")
done
if ((${#missing[@]} + ${#missing_lean[@]})); then
  echo "Installing: ${missing[*]} ${missing_lean[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
  fi
  if ((${#missing_lean[@]})); then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing_lean[@]}"
  fi
fi
