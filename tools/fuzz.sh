#!/bin/bash
# Builds one fuzz target with clang and runs it for a bounded time.
#   tools/fuzz.sh unpack|roundtrip SECONDS [JOBS]
# The saved corpus in tests/fuzz/corpus/NAME seeds a working corpus in
# build-fuzz/; crash inputs land in build-fuzz/crashes-NAME/. Copy a crash
# into tests/fuzz/crashes/NAME/ once fixed, so the normal suite replays it;
# `tools/fuzz.sh NAME merge` folds the working corpus back, minimised.
set -euo pipefail
name=${1:?usage: tools/fuzz.sh unpack|roundtrip SECONDS [JOBS]}
seconds=${2:?usage: tools/fuzz.sh unpack|roundtrip SECONDS [JOBS]}
jobs=${3:-1}
case "$name" in unpack | roundtrip) ;; *) echo "fuzz.sh: no fuzz target '$name'" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVEXA_BUILD_FUZZERS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" "fuzz_$name" >/dev/null

saved="$root/tests/fuzz/corpus/$name"
work="$build/corpus-$name"
crashes="$build/crashes-$name"
mkdir -p "$work" "$crashes" "$saved"

if [ "$seconds" = merge ]; then
  fresh=$(mktemp -d)
  "$build/tests/fuzz/fuzz_$name" -merge=1 -max_len=65536 "$fresh" "$saved" "$work" 2>&1 | tail -n 2
  rm -rf "$saved" && mv "$fresh" "$saved"
  echo "merged: $(ls "$saved" | wc -l) files, $(du -sh "$saved" | cut -f1)"
  exit 0
fi

args=(-max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048
  -print_final_stats=1 -artifact_prefix="$crashes/")
if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
"$build/tests/fuzz/fuzz_$name" "${args[@]}" "$work" "$saved"
