#!/bin/bash
# Builds one fuzz target with clang and runs it for a bounded time.
#   tools/fuzz.sh NAME SECONDS [JOBS]    NAME: one of the targets below
#   tools/fuzz.sh NAME merge
# The saved corpus in tests/fuzz/corpus/NAME seeds a working corpus in
# build-fuzz/; crash inputs land in build-fuzz/crashes-NAME/. Copy a crash
# into tests/fuzz/crashes/NAME/ once fixed, so the normal suite replays it;
# `tools/fuzz.sh NAME merge` folds the working corpus back, minimised.
# tests/fuzz/NAME.dict, where there is one, gives libFuzzer the tokens of
# the format.
set -euo pipefail
targets="unpack roundtrip syslevel rpd config kernel machine_conf keys typed_line"
usage="usage: tools/fuzz.sh NAME SECONDS|merge [JOBS], NAME one of: $targets"
name=${1:?$usage}
seconds=${2:?$usage}
jobs=${3:-1}
case " $targets " in *" $name "*) ;; *) echo "fuzz.sh: no fuzz target '$name'; $usage" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
"$root/tools/deps.sh" --fuzz
# libstdc++'s <expected> needs a newer clang than 14.
cc=clang cxx=clang++
if command -v clang++-19 >/dev/null; then cc=clang-19 cxx=clang++-19; fi
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DVEXA_BUILD_FUZZERS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" "fuzz_$name" >/dev/null

saved="$root/tests/fuzz/corpus/$name"
work="$build/corpus-$name"
crashes="$build/crashes-$name"
mkdir -p "$work" "$crashes" "$saved"
dict=()
if [ -f "$root/tests/fuzz/$name.dict" ]; then dict=(-dict="$root/tests/fuzz/$name.dict"); fi

if [ "$seconds" = merge ]; then
  fresh=$(mktemp -d)
  "$build/tests/fuzz/fuzz_$name" -merge=1 -max_len=65536 "$fresh" "$saved" "$work" 2>&1 | tail -n 2
  rm -rf "$saved" && mv "$fresh" "$saved"
  echo "merged: $(ls "$saved" | wc -l) files, $(du -sh "$saved" | cut -f1)"
  exit 0
fi

args=(-max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048
  -print_final_stats=1 -artifact_prefix="$crashes/" "${dict[@]}")
if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
"$build/tests/fuzz/fuzz_$name" "${args[@]}" "$work" "$saved"
