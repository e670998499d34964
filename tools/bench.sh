#!/bin/bash
# Builds the benchmarks and a corpus of at least 32 MB (binaries from
# /usr/bin and /usr/lib, text from /usr/share), packs it with vexapack and
# checks that it unpacks to itself, and compresses it with `compress -b12`.
# Then it measures the packer on each kind of data (packed sizes and MB/s,
# greedy parsing against what vexapack does), and times the packed path, the
# copy path, ncompress's uncompress and cat on the corpus in one run.
#   tools/bench.sh [decoder benchmark flags...]
#   tools/bench.sh --end-to-end
# With --end-to-end it times whole processes instead, each writing a file
# beside the corpus: `vexapack unpack` of the packed corpus against
# `uncompress -c` of the .Z file, in BENCH_RUNS rounds (default 15), and
# checks both outputs. VEXAPACK_BEFORE=PATH adds another vexapack (an older
# build) to the same rounds.
# BENCH_DIR (default build-bench) holds the build and the corpus; delete
# its corpus/ to build the corpus afresh. BENCH_PACK=0 leaves out the
# packer's step (about half a minute). BENCH_RUNS=N (default 1) repeats the
# decoder's run N times, keeps each run's output in BENCH_DIR/run-K.log and
# prints one line per run (packed path, uncompress, their ratio), to show how
# steady the figures are.
set -euo pipefail
end_to_end=0
if [ "${1:-}" = --end-to-end ]; then
  end_to_end=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_DIR:-$root/build-bench}
corpus="$build/corpus"

"$root/tools/deps.sh" --bench
# ncompress's own decompressor; /usr/bin/uncompress may be gzip's wrapper.
if [ -x /usr/bin/uncompress.real ]; then unc=/usr/bin/uncompress.real; else unc="$(command -v compress)"; fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF \
  -DVEXA_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" vexa_bench vexa_pack_bench vexapack >"$build/ninja.log" || { cat "$build/ninja.log"; exit 1; }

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
# Times whole processes, each writing a file beside the corpus, one after
# the other and round after round, so that whatever else the machine does
# falls on all of them alike. Prints each one's median time over the rounds,
# and the ratio of uncompress's time to the other's (1.00 or more: at least
# as fast) of each round: lowest, median, highest. Both outputs are then
# compared with the corpus.
end_to_end_runs() {
  local rounds=$1 names=() commands=() i k t0 t1
  local LC_ALL=C
  names+=(uncompress) commands+=("$unc -c '$corpus/corpus.Z' >'$corpus/e2e.unc'")
  names+=(vexapack) commands+=("'$build/tools/vexapack' unpack '$corpus/corpus.vxp' '$corpus/e2e.vxp' >/dev/null")
  if [ -n "${VEXAPACK_BEFORE:-}" ]; then
    names+=(vexapack-before)
    commands+=("'$VEXAPACK_BEFORE' unpack '$corpus/corpus.vxp' '$corpus/e2e.before' >/dev/null")
  fi
  echo "end to end, writing files in $corpus, $rounds rounds: ${names[*]}"
  local times="$build/e2e-times.txt"
  : >"$times"
  # Round 0 warms the caches and is not counted.
  for k in $(seq 0 "$rounds"); do
    for i in "${!commands[@]}"; do
      t0=$EPOCHREALTIME
      eval "${commands[$i]}" || { echo "bench.sh: ${names[$i]} failed" >&2; exit 1; }
      t1=$EPOCHREALTIME
      [ "$k" -gt 0 ] && echo "$k ${names[$i]} $t0 $t1" >>"$times"
    done
  done
  awk -v raw="$(stat -c %s "$corpus/corpus.raw")" -v order="${names[*]}" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { t[$1, $2] = $4 - $3; if ($1 > rounds) rounds = $1 }
    END {
      n = split(order, names, " ")
      for (c = 1; c <= n; ++c) {
        name = names[c]
        for (k = 1; k <= rounds; ++k) { s[k] = t[k, name]; r[k] = t[k, "uncompress"] / t[k, name] }
        m = median(s, rounds)
        line = sprintf("%-16s median %6.1f ms, %4.0f MB/s", name, m * 1000, raw / m / 1e6)
        if (name != "uncompress") {
          median(r, rounds)
          line = line sprintf("; against uncompress: lowest %.2f, median %.2f, highest %.2f", r[1], median(r, rounds), r[rounds])
        }
        print line
      }
    }' "$times"
  for out in e2e.unc e2e.vxp ${VEXAPACK_BEFORE:+e2e.before}; do
    cmp -s "$corpus/corpus.raw" "$corpus/$out" || { echo "bench.sh: $out differs from the corpus" >&2; exit 1; }
  done
  rm -f "$corpus"/e2e.*
}

"$build/tools/vexapack" pack "$corpus/corpus.raw" "$corpus/corpus.vxp"
"$build/tools/vexapack" unpack "$corpus/corpus.vxp" "$corpus/corpus.back" >/dev/null
cmp "$corpus/corpus.raw" "$corpus/corpus.back" || { echo "bench.sh: the packed corpus does not unpack to itself" >&2; exit 1; }
rm "$corpus/corpus.back"
compress -b12 -c "$corpus/corpus.raw" >"$corpus/corpus.Z" || [ $? -eq 2 ]
echo "corpus: $(stat -c %s "$corpus/corpus.raw") bytes; packed $(stat -c %s "$corpus/corpus.vxp");" \
  "compress -b12 $(stat -c %s "$corpus/corpus.Z"); uncompress is $unc"

if [ "${BENCH_PACK:-1}" != 0 ] && [ "$end_to_end" -eq 0 ]; then
  "$build/bench/vexa_pack_bench" --corpus="$corpus" --benchmark_repetitions=3 --benchmark_color=false
fi

runs=${BENCH_RUNS:-1}
if [ "$end_to_end" -eq 1 ]; then
  end_to_end_runs "${BENCH_RUNS:-15}"
  exit 0
fi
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
