#!/usr/bin/env bash
# Builds the project and runs every test. With --sanitize, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer; with --release, in a
# Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
build=build
flags=()
case "${1:-}" in
  --sanitize)
    build=build-sanitize
    flags=(-DVEXA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    ;;
  --release)
    build=build-release
    flags=(-DCMAKE_BUILD_TYPE=Release)
    ;;
  "") ;;
  *)
    echo "usage: tools/test.sh [--sanitize | --release]" >&2
    exit 2
    ;;
esac
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
