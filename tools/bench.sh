#!/bin/bash
# Builds the decoder benchmark and a corpus of at least 32 MB (binaries from
# /usr/bin and /usr/lib, text from /usr/share), packs it with vexapack and
# compresses it with `compress -b12`, then times the packed path, the copy
# path, ncompress's uncompress and cat on it in one run.
#   tools/bench.sh [benchmark flags...]
#   tools/bench.sh --end-to-end
# With --end-to-end it times whole processes instead, with hyperfine, each
# writing a file beside the corpus: `vexapack unpack` of the packed corpus
# against `uncompress -c` of the .Z file, and checks both outputs. VEXAPACK_BEFORE=PATH
# adds another vexapack (an older build) to the same runs.
# BENCH_DIR (default build-bench) holds the build and the corpus; delete
# its corpus/ to build the corpus afresh. BENCH_RUNS=N (default 1) repeats
# the whole run N times, keeps each run's output in BENCH_DIR/run-K.log and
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
ninja -C "$build" vexa_bench vexapack >"$build/ninja.log" || { cat "$build/ninja.log"; exit 1; }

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

if [ ! -s "$corpus/corpus.raw" ]; then
  mkdir -p "$corpus"
  rm -f "$corpus"/corpus.*
  export LC_ALL=C
  find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +16k -size -4096k 2>/dev/null | sort |
    while IFS= read -r f; do is_elf "$f" && echo "$f"; done | fill "$corpus/binaries" $((24 << 20))
  find /usr/share -type f \( -name '*.txt' -o -name '*.html' -o -name '*.py' -o -name '*.pl' \
    -o -name '*.pm' -o -name '*.xml' -o -name '*.css' -o -name '*.js' -o -name '*.md' \
    -o -name '*.rst' -o -name '*.tex' \) -size +2k -size -1024k 2>/dev/null | sort | fill "$corpus/text" $((12 << 20))
  cat "$corpus/binaries" "$corpus/text" >"$corpus/corpus.raw"
  rm "$corpus/binaries" "$corpus/text"
fi
# Each round times every command 10 times after a warm-up, one command
# after the other, and prints the medians and the ratio to uncompress's (a
# ratio of 1.00 or more: at least as fast). On a busy machine single rounds
# move by several percent, so the rounds are repeated.
end_to_end_runs() {
  local rounds=$1 k csv names=() commands=()
  names+=(uncompress) commands+=("$unc -c '$corpus/corpus.Z' >'$corpus/e2e.unc'")
  names+=(vexapack) commands+=("'$build/tools/vexapack' unpack '$corpus/corpus.vxp' '$corpus/e2e.vxp'")
  if [ -n "${VEXAPACK_BEFORE:-}" ]; then
    names+=(vexapack-before)
    commands+=("'$VEXAPACK_BEFORE' unpack '$corpus/corpus.vxp' '$corpus/e2e.before'")
  fi
  local args=()
  for k in "${!names[@]}"; do args+=(-n "${names[$k]}" "${commands[$k]}"); done
  echo "end to end, writing files in $corpus: ${names[*]}"
  for k in $(seq "$rounds"); do
    csv="$build/e2e-$k.csv"
    hyperfine --style none --warmup 1 --runs 10 --export-csv "$csv" "${args[@]}" >/dev/null
    # command,mean,stddev,median,user,system,min,max in seconds
    awk -F, -v k="$k" -v raw="$(stat -c %s "$corpus/corpus.raw")" '
      NR > 1 { median[$1] = $4; order[++n] = $1 }
      END {
        line = sprintf("round %d:", k)
        for (i = 1; i <= n; ++i) {
          c = order[i]
          line = line sprintf(" %s %.1f ms (%.0f MB/s)", c, median[c] * 1000, raw / median[c] / 1e6)
          if (c != "uncompress") line = line sprintf(", ratio %.2f;", median["uncompress"] / median[c])
          else line = line ";"
        }
        print line
      }' "$csv"
  done
  for out in e2e.unc e2e.vxp ${VEXAPACK_BEFORE:+e2e.before}; do
    cmp -s "$corpus/corpus.raw" "$corpus/$out" || { echo "bench.sh: $out differs from the corpus" >&2; exit 1; }
  done
  rm -f "$corpus"/e2e.*
}

"$build/tools/vexapack" pack "$corpus/corpus.raw" "$corpus/corpus.vxp"
compress -b12 -c "$corpus/corpus.raw" >"$corpus/corpus.Z" || [ $? -eq 2 ]
echo "corpus: $(stat -c %s "$corpus/corpus.raw") bytes; packed $(stat -c %s "$corpus/corpus.vxp");" \
  "compress -b12 $(stat -c %s "$corpus/corpus.Z"); uncompress is $unc"

runs=${BENCH_RUNS:-1}
if [ "$end_to_end" -eq 1 ]; then
  end_to_end_runs "$runs"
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
