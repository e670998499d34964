#!/usr/bin/env bash
# The real vexafix --preview on a fresh sample machine, without a terminal:
# the report on standard output, nothing on standard error, exit code 0,
# and the machine exactly as it was; then a bad argument, one line and
# exit code 1.
#
#   preview_e2e.sh VEXAFIX MAKE_SAMPLE_MACHINE
set -uo pipefail

vexafix=$1
make_sample_machine=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-preview-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

machine="$work/machine"
"$make_sample_machine" "$machine" >/dev/null || {
  echo "FAIL: no sample machine"
  exit 1
}
# Every entry's type, mode, owner, size, times (a link's own access time
# aside, which following it stamps) and bytes.
state() {
  (cd "$machine" && find . -printf '%p %y %m %U:%G %s %T@ %C@\n' | sort &&
    find . ! -type l -printf '%p %A@\n' | sort &&
    find . -type f -exec cksum {} + | sort)
}
# Reading the tree to take its state stamps the access times that relatime
# finds at or before the last write; taken twice, the second state is what
# a preview must leave (the in-process test checks every access time).
state >/dev/null
state >"$work/before"

"$vexafix" --preview --machine "$machine" --bypass 'C:\OLD\BACKUP' --drives D \
  </dev/null >"$work/out" 2>"$work/err"
code=$?
[ "$code" = 0 ] || fail "exit code $code, expected 0"
[ -s "$work/err" ] && fail "something on stderr: $(head -c 300 "$work/err")"
grep -qx 'Drive C:, bypassing C:\\OLD\\BACKUP\\' "$work/out" || fail "no bypass on C: in the report"
grep -qx '    C:\\VEXA\\BIN\\MODB.EXE (read-only: the run will ask)' "$work/out" ||
  fail "the read-only copy is not listed"
[ "$(tail -1 "$work/out")" = "6 modules, 10 copies, 1 read-only copy, 2 level files" ] ||
  fail "last line: $(tail -1 "$work/out")"

"$vexafix" --preview --machine "$machine" --json </dev/null >"$work/json" 2>"$work/err"
code=$?
[ "$code" = 0 ] || fail "--json: exit code $code, expected 0"
head -c 1 "$work/json" | grep -q '{' || fail "--json: not a JSON object: $(head -c 100 "$work/json")"
grep -q '"read_only_copies": 1' "$work/json" || fail "--json: no count of read-only copies"

state >"$work/after"
diff "$work/before" "$work/after" >"$work/diff" || fail "the machine changed: $(head -20 "$work/diff")"

"$vexafix" --preview --machine "$machine" --drives E </dev/null >"$work/out" 2>"$work/err"
code=$?
[ "$code" = 1 ] || fail "bad --drives: exit code $code, expected 1"
[ "$(cat "$work/err")" = "vexafix: --drives: the machine has no drive E:" ] ||
  fail "bad --drives: stderr '$(cat "$work/err")'"
[ -s "$work/out" ] && fail "bad --drives: something on stdout"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "preview: ok"
