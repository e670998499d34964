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
# The installer keeps what it changes for an undo, as vexafix does; with
# --no-keeping the in-process run does without (the run at a terminal, below,
# is vexafix as it is run, which always keeps).
#
#   tools/drive_bench.sh [--no-keeping] [RUNS]     (best of RUNS, default 3)
#
# Each run also times the real vexafix at a terminal (tmux, 80x25) on a
# third copy: from the key that confirms "no bypass" to the completion box,
# less the 2,500 ms pause after the drive, the keys sent as each prompt
# shows (a prompt shows only once the program waits for its key).
#
# BENCH_DIR (default build-bench) holds the build; the machines go to a
# temporary directory under TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_DIR:-$root/build-bench}
keeping=()
if [ "${1:-}" = --no-keeping ]; then
  keeping=(--no-keeping)
  shift
fi
runs=${1:-3}

"$root/tools/deps.sh" --bench
if [ -x /usr/bin/uncompress.real ]; then unc=/usr/bin/uncompress.real; else unc="$(command -v compress) -d"; fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF \
  -DVEXA_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" vexa_drive_machine vexa_drive_bench vexafix >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-drive-bench-XXXXXX")
"$build/bench/vexa_drive_machine" "$work/template"
# What the shell is given beforehand: each packed module as compress -b12
# makes it.
mkdir -p "$work/Z"
while read -r name kind staged; do
  [ "$kind" = packed ] || continue
  compress -b12 -c "$work/template/bench/originals/$name" >"$work/Z/$name.Z" || [ $? -eq 2 ]
done <"$work/template/bench/modules.txt"

now() { date +%s%N; }

sock="vexa-drive-bench-$$"
tmx() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tmx kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT
shows() { tmx capture-pane -p -t bench 2>/dev/null | grep -qF -- "$1"; }
await() {
  local i
  for i in $(seq 6000); do shows "$1" && return 0; sleep 0.005; done
  echo "drive_bench.sh: the installer never showed: $1" >&2
  exit 1
}
# Seconds of the run at a terminal, as described at the top.
terminal_run() {
  local machine=$1 start end
  rm -f "$work/term-exit"
  tmx new-session -d -x 80 -y 25 -s bench \
    "'$build/run/vexafix' --machine '$machine'; echo \$? >'$work/term-exit'"
  await "Is Remedial Patchwork being installed"
  tmx send-keys -t bench y
  await "Press Enter"
  tmx send-keys -t bench Enter
  await "bypass a subdirectory"
  tmx send-keys -t bench n
  await "Are you sure"
  start=$(now)
  tmx send-keys -t bench y
  await "Module Replacement Completed."
  end=$(now)
  tmx send-keys -t bench Enter
  await "Please perform the following steps"
  tmx send-keys -t bench Enter
  for _ in $(seq 2000); do [ -s "$work/term-exit" ] && break; sleep 0.005; done
  [ "$(cat "$work/term-exit" 2>/dev/null)" = 0 ] || { echo "drive_bench.sh: the run at a terminal failed" >&2; exit 1; }
  tmx kill-server >/dev/null 2>&1 || true
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 - 2.5 }'
}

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

best_installer="" best_shell="" best_terminal="" rss=""
for run in $(seq "$runs"); do
  rm -rf "$work/installer" "$work/shell" "$work/terminal"
  cp -a "$work/template" "$work/installer"
  cp -a "$work/template" "$work/shell"
  cp -a "$work/template" "$work/terminal"
  sync
  out=$("$build/bench/vexa_drive_bench" "${keeping[@]}" "$work/installer")
  [ "$(sed -n 's/^exit //p' <<<"$out")" = 0 ] || { echo "the installer's run failed: $out" >&2; exit 1; }
  t=$(sed -n 's/^seconds //p' <<<"$out")
  rss=$(sed -n 's/^peak_rss_kb //p' <<<"$out")
  start=$(now)
  shell_equivalent "$work/shell"
  s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  tt=$(terminal_run "$work/terminal")
  wi=$(wrong_copies "$work/installer")
  ws=$(wrong_copies "$work/shell")
  wt=$(wrong_copies "$work/terminal")
  echo "run $run: installer ${t} s (at a terminal ${tt} s), shell ${s} s; wrong copies: installer $wi, at a terminal $wt, shell $ws"
  [ "$wi" = 0 ] && [ "$wt" = 0 ] || { echo "the installer left copies wrong" >&2; exit 1; }
  if [ -z "$best_terminal" ] || awk -v a="$tt" -v b="$best_terminal" 'BEGIN { exit !(a < b) }'; then
    best_terminal=$tt
  fi
  if [ -z "$best_installer" ] || awk -v a="$t" -v b="$best_installer" 'BEGIN { exit !(a < b) }'; then
    best_installer=$t
  fi
  if [ -z "$best_shell" ] || awk -v a="$s" -v b="$best_shell" 'BEGIN { exit !(a < b) }'; then
    best_shell=$s
  fi
done
mode="keeping for an undo"
[ ${#keeping[@]} -eq 0 ] || mode="without keeping"
awk -v i="$best_installer" -v s="$best_shell" -v t="$best_terminal" -v r="$rss" -v m="$mode" 'BEGIN {
  printf "installer (%s) %.3f s, shell equivalent %.3f s: ratio %.2f\n", m, i, s, i / s
  printf "installer at a terminal %.3f s: ratio %.2f (target at most 0.25)\n", t, t / s
  printf "installer peak resident memory %.1f MB (target under 16 MB)\n", r / 1024
}'
