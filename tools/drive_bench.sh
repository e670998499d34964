#!/usr/bin/env bash
# The whole-drive benchmark: the installer against the shell on the work
# the installer exists for. It writes a machine whose drive C: holds 3,000
# directories and 20,000 files, among them 1,000 copies of 50 staged
# modules (8 to 60 KB, every other one packed), and an identical copy of
# it. On the first the installer's complete run (in-process, with a virtual
# clock, so its 2,500 ms pause costs nothing) replaces every copy; on the
# second the shell does the same work: for each module, `uncompress` its
# `compress -b12` form once when it is packed, then `find` every copy
# case-insensitively, leaving out the staging area, and
# `cp --preserve=timestamps` over it. Both results are checked copy by copy.
#
#   tools/drive_bench.sh [RUNS]     (best of RUNS, default 3)
#
# BENCH_DIR (default build-bench) holds the build; the machines go to a
# temporary directory under TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_DIR:-$root/build-bench}
runs=${1:-3}

"$root/tools/deps.sh" --bench
if [ -x /usr/bin/uncompress.real ]; then unc=/usr/bin/uncompress.real; else unc="$(command -v compress) -d"; fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF \
  -DVEXA_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" vexa_drive_machine vexa_drive_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-drive-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/vexa_drive_machine" "$work/template"
# What the shell is given beforehand: each packed module as compress -b12
# makes it.
mkdir -p "$work/Z"
while read -r name kind staged; do
  [ "$kind" = packed ] || continue
  compress -b12 -c "$work/template/bench/originals/$name" >"$work/Z/$name.Z" || [ $? -eq 2 ]
done <"$work/template/bench/modules.txt"

now() { date +%s%N; }

# Every copy holds its module as installed; prints the number of wrong ones.
wrong_copies() {
  local machine=$1 name copy wrong=0
  while read -r name copy; do
    cmp -s "$machine/drive_c/$copy" "$machine/bench/originals/$name" || wrong=$((wrong + 1))
  done <"$machine/bench/copies.txt"
  echo "$wrong"
}

shell_equivalent() {
  local machine=$1 c=$1/drive_c name kind staged src
  while read -r name kind staged; do
    src="$c/$staged"
    if [ "$kind" = packed ]; then
      $unc -c "$work/Z/$name.Z" >"$work/$name"
      touch -r "$src" "$work/$name"
      src="$work/$name"
    fi
    find "$c" -path "$c/ZORTEMP" -prune -o -type f -iname "$name" \
      -exec cp --preserve=timestamps "$src" {} \;
  done <"$machine/bench/modules.txt"
}

best_installer="" best_shell="" rss=""
for run in $(seq "$runs"); do
  rm -rf "$work/installer" "$work/shell"
  cp -a "$work/template" "$work/installer"
  cp -a "$work/template" "$work/shell"
  sync
  out=$("$build/bench/vexa_drive_bench" "$work/installer")
  [ "$(sed -n 's/^exit //p' <<<"$out")" = 0 ] || { echo "the installer's run failed: $out" >&2; exit 1; }
  t=$(sed -n 's/^seconds //p' <<<"$out")
  rss=$(sed -n 's/^peak_rss_kb //p' <<<"$out")
  start=$(now)
  shell_equivalent "$work/shell"
  s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  wi=$(wrong_copies "$work/installer")
  ws=$(wrong_copies "$work/shell")
  echo "run $run: installer ${t} s, shell ${s} s; wrong copies: installer $wi, shell $ws"
  [ "$wi" = 0 ] || { echo "the installer left $wi copies wrong" >&2; exit 1; }
  if [ -z "$best_installer" ] || awk -v a="$t" -v b="$best_installer" 'BEGIN { exit !(a < b) }'; then
    best_installer=$t
  fi
  if [ -z "$best_shell" ] || awk -v a="$s" -v b="$best_shell" 'BEGIN { exit !(a < b) }'; then
    best_shell=$s
  fi
done
awk -v i="$best_installer" -v s="$best_shell" -v r="$rss" 'BEGIN {
  printf "installer %.3f s, shell equivalent %.3f s: ratio %.2f (target at most 0.50)\n", i, s, i / s
  printf "installer peak resident memory %.1f MB (target under 16 MB)\n", r / 1024
}'
