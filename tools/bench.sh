#!/bin/bash
# Builds the benchmarks and a corpus of at least 32 MB (binaries from
# /usr/bin and /usr/lib, text from /usr/share), packs it with vexapack and
# checks that it unpacks to itself, and compresses it with `compress -b12`.
# Then it measures the packer on each kind of data (packed sizes and MB/s,
# greedy parsing against what vexapack does), and times the packed path, the
# copy path, ncompress's uncompress and cat on the corpus in one run.
#   tools/bench.sh [decoder benchmark flags...]
# BENCH_DIR (default build-bench) holds the build and the corpus; delete
# its corpus/ to build the corpus afresh. BENCH_PACK=0 leaves out the
# packer's step (about half a minute). BENCH_RUNS=N (default 1) repeats the
# decoder's run N times, keeps each run's output in BENCH_DIR/run-K.log and
# prints one line per run (packed path, uncompress, their ratio), to show how
# steady the figures are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_DIR:-$root/build-bench}
corpus="$build/corpus"

"$root/tools/deps.sh" --bench
# ncompress's own decompressor; /usr/bin/uncompress may be gzip's wrapper.
if [ -x /usr/bin/uncompress.real ]; then unc=/usr/bin/uncompress.real; else unc="$(command -v compress)"; fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF \
  -DVEXA_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" vexa_bench vexa_pack_bench vexapack >/dev/null

# Appends whole files from the list on stdin to $1 until it holds $2 bytes.
fill() {
  local out=$1 want=$2 have=0 f size
  while IFS= read -r f; do
    [ "$have" -ge "$want" ] && break
    size=$(stat -c %s "$f")
    cat "$f" >>"$out"
    have=$((have + size))
  done
  cat >/dev/null  # the rest of the list, so that its writers end cleanly
  [ "$have" -ge "$want" ] || { echo "bench.sh: not enough data for $out" >&2; exit 1; }
}
is_elf() { LC_ALL=C IFS= read -r -N 4 magic <"$1" 2>/dev/null && [ "$magic" = $'\x7fELF' ]; }

# The two kinds are kept beside the whole, for the packer's figures.
if [ ! -s "$corpus/corpus.raw" ] || [ ! -s "$corpus/binaries.raw" ] || [ ! -s "$corpus/text.raw" ]; then
  mkdir -p "$corpus"
  rm -f "$corpus"/corpus.* "$corpus"/*.raw
  export LC_ALL=C
  find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +16k -size -4096k 2>/dev/null | sort |
    while IFS= read -r f; do is_elf "$f" && echo "$f"; done | fill "$corpus/binaries.raw" $((24 << 20))
  find /usr/share -type f \( -name '*.txt' -o -name '*.html' -o -name '*.py' -o -name '*.pl' \
    -o -name '*.pm' -o -name '*.xml' -o -name '*.css' -o -name '*.js' -o -name '*.md' \
    -o -name '*.rst' -o -name '*.tex' \) -size +2k -size -1024k 2>/dev/null | sort | fill "$corpus/text.raw" $((12 << 20))
  cat "$corpus/binaries.raw" "$corpus/text.raw" >"$corpus/corpus.raw"
fi
"$build/tools/vexapack" pack "$corpus/corpus.raw" "$corpus/corpus.vxp"
"$build/tools/vexapack" unpack "$corpus/corpus.vxp" "$corpus/corpus.back" >/dev/null
cmp "$corpus/corpus.raw" "$corpus/corpus.back" || { echo "bench.sh: the packed corpus does not unpack to itself" >&2; exit 1; }
rm "$corpus/corpus.back"
compress -b12 -c "$corpus/corpus.raw" >"$corpus/corpus.Z" || [ $? -eq 2 ]
echo "corpus: $(stat -c %s "$corpus/corpus.raw") bytes; packed $(stat -c %s "$corpus/corpus.vxp");" \
  "compress -b12 $(stat -c %s "$corpus/corpus.Z"); uncompress is $unc"

if [ "${BENCH_PACK:-1}" != 0 ]; then
  "$build/bench/vexa_pack_bench" --corpus="$corpus" --benchmark_repetitions=3 --benchmark_color=false
fi

runs=${BENCH_RUNS:-1}
run() {
  "$build/bench/vexa_bench" --corpus="$corpus" --uncompress="$unc" \
    --benchmark_repetitions=5 --benchmark_min_time=1 --benchmark_color=false "$@"
}
if [ "$runs" -le 1 ]; then
  run "$@"
  exit 0
fi
for k in $(seq "$runs"); do
  run "$@" >"$build/run-$k.log" 2>&1
  awk -v k="$k" '/packed path \(/ { p = $NF } /uncompress \(/ { u = $NF }
    /^packed \/ uncompress/ { printf "run %d: packed path %s MB/s, uncompress %s MB/s, ratio %s\n", k, p, u, $5 }' \
    "$build/run-$k.log"
done
