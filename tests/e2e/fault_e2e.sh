#!/usr/bin/env bash
# The real vexafix killed in the middle of replacing a module, in tmux at
# 80x25: a packed module of 160 MB has one copy, replaced whole, and a
# read-only one the operator lets replace, being written beside it when
# SIGTERM or SIGKILL comes. Each copy must then be the old one or the new
# one, byte for byte, the read-only one still read-only, with nothing
# beside them but the old file kept of the copy put in place; after SIGTERM
# the terminal is handed back. An undo of the killed run puts that copy
# back. A second run on the same machine replaces both whole and leaves
# nothing beside them but their kept old files.
#
#   fault_e2e.sh VEXAFIX VEXAPACK SCENARIO     SCENARIO: SIGTERM-mid-copy | SIGKILL-mid-copy
#
# Exit 0 on success, 1 on a failed check, 77 when tmux is missing.
set -uo pipefail

vexafix=$1
vexapack=$2
scenario=$3
signal=${scenario%%-*}

source "$(dirname "$0")/e2e_lib.sh"

# --- a machine whose only module is large -------------------------------------

machine="$work/machine"
c="$machine/dosdevices/c:"
a="$machine/dosdevices/a:"
mkdir -p "$c/ZORTEMP/VEX" "$c/APPS" "$c/RO" "$a"
# A kernel whose date stamp passes, the delivery's RPD file with the tag
# L10, a SYSLEVEL.FIX whose one record is not in use, the fix log, and a
# diskette in A: that is both the installation diskette and the delivery's
# first one, so that a run ends without waiting for a diskette.
head -c 52500 /dev/zero | tr '\0' K >"$c/VEXKRNL"
printf E8 | dd of="$c/VEXKRNL" bs=1 seek=52366 conv=notrunc status=none
printf 'RPD FILE HEADER.L10\rrest of the delivery record\r\n' >"$c/ZORTEMP/XR10501_.001"
{
  printf '\0\0\377'
  head -c 128 /dev/zero
} >"$c/ZORTEMP/SYSLEVEL.FIX"
printf 'FIX LOG\r\n' >"$c/FIXLOG.L10"
printf 'BUFFERS=20\r\n' >"$a/CONFIG.SYS"
printf 'Remedial Patchwork diskette 1\r\n' >"$a/XR10501_.001"

size=160000000
module() { head -c "$size" /dev/zero | tr '\0' x; }
module >"$work/module"
"$vexapack" pack "$work/module" "$c/ZORTEMP/VEX/BIG.DLL" >/dev/null || {
  fail "the module could not be packed"
  exit 1
}
rm "$work/module"
# An even second: DOS time stamps count in steps of two.
touch -d "2001-02-03 04:05:06" "$c/ZORTEMP/VEX/BIG.DLL"
staged_mtime=$(stat -c %Y "$c/ZORTEMP/VEX/BIG.DLL")

copy="$c/APPS/BIG.DLL"
read_only="$c/RO/BIG.DLL"
for file in "$copy" "$read_only"; do
  head -c 300000 /dev/zero | tr '\0' o >"$file"
  touch -d '2000-01-01 00:00:00' "$file"
done
# Without write permission bits, and no DOS attributes: read-only.
chmod a-w "$read_only"
old_sum=$(sha1sum <"$read_only")
old_stat=$(stat -c '%i %Y %s %A' "$read_only")
old_copy_stat=$(stat -c '%i %Y %X %s %A' "$copy")
ro_real=$(realpath "$c/RO")

# --- two runs in one pane -----------------------------------------------------

cat >"$work/pane.sh" <<PANE
tmux -L "$sock" wait-for recording
bash -c 'echo \$\$ > "$work/pid"; exec "$vexafix" --machine "$machine"'
code=\$?
stty -a > "$work/stty" 2>&1
echo "EXIT=\$code" > "$work/exit.tmp"
mv "$work/exit.tmp" "$work/exit"
tmux -L "$sock" wait-for second
stty sane
clear
"$vexafix" --machine "$machine"
echo "EXIT=\$?" > "$work/exit2.tmp"
mv "$work/exit2.tmp" "$work/exit2"
exec sleep 600
PANE
start_recorded_pane
# As wait_until, for the steps that write 160 MB: up to two minutes, for
# slow disks and sanitizer builds.
wait_long() {
  local what=$1
  shift
  for _ in $(seq 2400); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for $what"
  echo "--- screen:"
  screen_text
  return 1
}
# The install question, the title, no bypass on drive C:, and sure.
start_run() {
  wait_until "the install question" question_shown || exit 1
  key_at_tone "$1" y
  key_at_tone $(($1 + 1)) Enter
  key_at_tone $(($1 + 2)) n
  key_at_tone $(($1 + 3)) y
}

# The size of the new copy the program is writing beside the read-only
# one: an unnamed file in the copy's directory, open in the process.
new_copy_size() {
  local fd link
  for fd in /proc/"$(cat "$work/pid")"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in
      "$ro_real/#"* | "$ro_real/.vexafix-"*)
        stat -L -c %s "$fd" 2>/dev/null
        return
        ;;
    esac
  done
  return 1
}
written=0
well_into_the_copy() {
  written=$(new_copy_size) && [ "$written" -ge $((32 << 20)) ]
}

start_run 1
# The read-only copy: replace it, and yes, sure.
wait_long "the read-only question" screen_has "Do you want the file replaced ?" || exit 1
key_at_tone 5 y
key_at_tone 6 y
wait_long "the new copy 32 MiB into its writing" well_into_the_copy || exit 1
screen_has "Replacing BIG.DLL      to drive C:" || fail "the module line is not shown during the copy"
kill -s "$signal" "$(cat "$work/pid")"
wait_until "the end of the first run" has_exited || exit 1
echo "killed with $written of $size bytes written beside the copy"
((written < size)) || fail "the kill came after the new copy was written"

# --- what the killed run leaves -------------------------------------------------

expected_code=1
[ "$signal" = SIGKILL ] && expected_code=137
[ "$(exit_code)" = "$expected_code" ] || fail "exit code $(exit_code), expected $expected_code"
if [ "$signal" = SIGTERM ]; then
  # The terminal is handed back: cooked mode, the cursor shown, the normal
  # screen again instead of the installer's own.
  stty_has() { grep -qE "(^| )$1( |;|\$)" "$work/stty"; }
  for flag in icanon echo isig; do
    stty_has $flag || fail "$flag is off after SIGTERM"
  done
  [ "$(cursor | cut -d' ' -f1)" = 1 ] || fail "cursor not shown after SIGTERM"
  screen_has "Replacing BIG.DLL" && fail "the installer's own screen is still shown"
fi
# A copy holds the whole module with the staged module's time.
expect_new() {
  module | cmp -s - "$1" || fail "$1 is not the module"
  [ "$(stat -c %Y "$1")" = "$staged_mtime" ] || fail "$1 does not have the staged module's time"
}
expect_new "$copy"
[ "$(sha1sum <"$read_only")" = "$old_sum" ] ||
  fail "the read-only copy is not the old one: $(head -c 40 "$read_only" | od -c | head -2)"
[ "$(stat -c '%i %Y %s %A' "$read_only")" = "$old_stat" ] ||
  fail "the read-only copy is not as it was: $(stat -c '%i %Y %s %A' "$read_only"), was $old_stat"
# The copy put in place has its old file kept beside it for an undo. The
# new copy has no name while it is written; only on a file system without
# unnamed files is one left, hidden, for the next run or an undo to remove.
kept_name='\.vexafix-BIG\.DLL\.[0-9a-f]\{8\}-[0-9]*\.kept'
beside=$(ls -A "$c/APPS" | grep -vx -e BIG.DLL)
[ -n "$beside" ] && [ -z "$(grep -vx -e "$kept_name" <<<"$beside")" ] ||
  fail "beside the replaced copy is not its kept old file alone: $beside"
beside=$(ls -A "$c/RO" | grep -vx -e BIG.DLL -e '\.vexafix-BIG\.DLL\.[0-9a-f]\{8\}\.new')
[ -z "$beside" ] || fail "left beside the read-only copy: $beside"

header() {
  printf '\r\n---------------------------\r\nREPLACE MODULES ON DRIVE C:\r\n'
  printf -- '---------------------------\r\n'
}
# The records up to the copy that was being written.
killed_records() {
  header
  printf 'BIG.DLL     \0\r\nReplaced file C:\\APPS\\BIG.DLL\r\n'
  printf 'The following READ-ONLY file was found.\r\n'
}
{
  printf 'FIX LOG\r\n'
  killed_records
} >"$work/log-killed"
cmp -s "$c/FIXLOG.L10" "$work/log-killed" || fail "the log differs: $(od -c "$c/FIXLOG.L10" | head -8)"

# --- the killed run undone --------------------------------------------------------

"$vexafix" --undo --machine "$machine" >"$work/undo" 2>&1
code=$?
[ "$code" = 0 ] || fail "the undo of the killed run ended with $code: $(cat "$work/undo")"
grep -q "which was interrupted" "$work/undo" || fail "the undo does not say the run was interrupted: $(cat "$work/undo")"
grep -qxF 'Restored C:\APPS\BIG.DLL' "$work/undo" || fail "the undo did not restore the copy: $(cat "$work/undo")"
[ "$(stat -c '%i %Y %X %s %A' "$copy")" = "$old_copy_stat" ] ||
  fail "the copy is not its old file after the undo: $(stat -c '%i %Y %X %s %A' "$copy"), was $old_copy_stat"
[ "$(stat -c '%i %Y %s %A' "$read_only")" = "$old_stat" ] || fail "the undo changed the read-only copy"
for dir in APPS RO; do
  beside=$(ls -A "$c/$dir")
  [ "$beside" = BIG.DLL ] || fail "left beside the copy in $dir after the undo: $beside"
done
cmp -s "$c/FIXLOG.L10" "$work/log-killed" || fail "the undo changed the log"

# --- the next run ---------------------------------------------------------------

tm wait-for -S second
start_run 7
wait_long "the read-only question again" screen_has "Do you want the file replaced ?" || exit 1
key_at_tone 11 y
key_at_tone 12 y
wait_long "the completion box" screen_has "Module Replacement Completed." || exit 1
key_at_tone 13 Enter
wait_until "the final instructions" screen_has "Please perform the following steps:" || exit 1
key_at_tone 14 Enter
wait_long "the end of the second run" test -s "$work/exit2" || exit 1
[ "$(sed -n 's/^EXIT=//p' "$work/exit2")" = 0 ] ||
  fail "the second run's exit code is $(cat "$work/exit2"), expected 0"
expect_new "$copy"
expect_new "$read_only"
[ -z "$(stat -c %A "$read_only" | tr -d -c w)" ] || fail "the replaced read-only copy is writable"
for dir in APPS RO; do
  beside=$(ls -A "$c/$dir" | grep -vx -e BIG.DLL)
  [ -n "$beside" ] && [ -z "$(grep -vx -e "$kept_name" <<<"$beside")" ] && [ "$(wc -l <<<"$beside")" = 1 ] ||
    fail "beside the copy in $dir after the second run is not its one kept old file: $beside"
done
{
  printf '\376\0X LOG\r\n'
  killed_records
  killed_records
  printf 'Replaced file C:\\RO\\BIG.DLL\r\n2 file(s) replaced.\r\n\r\n'
  printf '\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n'
  printf -- '--------------------------------\r\n\x1a\x00'
} >"$work/log-next"
cmp -s "$c/FIXLOG.L10" "$work/log-next" || fail "the log after the second run differs: $(od -c "$c/FIXLOG.L10" | tail -12)"

finish
