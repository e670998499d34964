#!/usr/bin/env bash
# The real vexafix killed in the middle of replacing a module, in tmux at
# 80x25: a packed module of 400 MB is being written beside its copy when
# SIGTERM or SIGKILL comes. The copy must then be the old one, byte for
# byte, with nothing beside it; after SIGTERM the terminal is handed back.
# A second run on the same machine replaces the copy whole and leaves
# nothing beside it.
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
mkdir -p "$c/ZORTEMP/VEX" "$c/APPS" "$a"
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

size=400000000
module() { head -c "$size" /dev/zero | tr '\0' x; }
module >"$work/module"
"$vexapack" pack "$work/module" "$c/ZORTEMP/VEX/BIG.DLL" >/dev/null || {
  fail "the module could not be packed"
  exit 1
}
rm "$work/module"
staged_mtime=$(stat -c %Y "$c/ZORTEMP/VEX/BIG.DLL")

copy="$c/APPS/BIG.DLL"
head -c 300000 /dev/zero | tr '\0' o >"$copy"
touch -d '2000-01-01 00:00:00' "$copy"
old_sum=$(sha1sum <"$copy")
old_stat=$(stat -c '%i %Y %s' "$copy")
apps_real=$(realpath "$c/APPS")

# --- two runs in one pane -----------------------------------------------------

: >"$work/output"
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
tm new-session -d -x 80 -y 25 -s e2e "bash $work/pane.sh" || {
  fail "tmux could not start"
  exit 1
}
tm pipe-pane -t e2e -o "cat >> '$work/output'"
tm wait-for -S recording
# Each tone sounds just before a key is read: a key sent after the n-th
# tone is never one the keyboard flush drops.
tones_are() { [ "$(tr -cd '\a' <"$work/output" | wc -c)" -eq "$1" ]; }
key_at_tone() {
  wait_until "tone $1" tones_are "$1" || exit 1
  tm send-keys -t e2e "$2"
}
# The install question, the title, no bypass on drive C:, and sure.
start_run() {
  wait_until "the install question" question_shown || exit 1
  key_at_tone "$1" y
  key_at_tone $(($1 + 1)) Enter
  key_at_tone $(($1 + 2)) n
  key_at_tone $(($1 + 3)) y
}

# The size of the new copy the program is writing beside the old one: an
# unnamed file in the copy's directory, open in the process.
new_copy_size() {
  local fd link
  for fd in /proc/"$(cat "$work/pid")"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in
      "$apps_real/#"* | "$apps_real/.vexafix-"*)
        stat -L -c %s "$fd" 2>/dev/null
        return
        ;;
    esac
  done
  return 1
}
written=0
well_into_the_copy() {
  written=$(new_copy_size) && [ "$written" -ge $((64 << 20)) ]
}

start_run 1
wait_until "the new copy 64 MiB into its writing" well_into_the_copy || exit 1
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
[ "$(sha1sum <"$copy")" = "$old_sum" ] || fail "the copy is not the old one: $(head -c 40 "$copy" | od -c | head -2)"
[ "$(stat -c '%i %Y %s' "$copy")" = "$old_stat" ] ||
  fail "the copy is not the same file: $(stat -c '%i %Y %s' "$copy"), was $old_stat"
beside=$(ls -A "$c/APPS")
[ "$beside" = BIG.DLL ] || fail "left beside the copy: $beside"

header() {
  printf '\r\n---------------------------\r\nREPLACE MODULES ON DRIVE C:\r\n'
  printf -- '---------------------------\r\n'
}
# The records up to the module whose copy was being written.
{
  printf 'FIX LOG\r\n'
  header
  printf 'BIG.DLL     \0\r\n'
} >"$work/log-killed"
cmp -s "$c/FIXLOG.L10" "$work/log-killed" || fail "the log differs: $(od -c "$c/FIXLOG.L10" | head -8)"

# --- the next run ---------------------------------------------------------------

tm wait-for -S second
start_run 5
wait_until "the completion box" screen_has "Module Replacement Completed." || exit 1
key_at_tone 9 Enter
wait_until "the final instructions" screen_has "Please perform the following steps:" || exit 1
key_at_tone 10 Enter
wait_until "the end of the second run" test -s "$work/exit2" || exit 1
[ "$(sed -n 's/^EXIT=//p' "$work/exit2")" = 0 ] ||
  fail "the second run's exit code is $(cat "$work/exit2"), expected 0"
module | cmp -s - "$copy" || fail "the copy is not the module after the second run"
[ "$(stat -c %Y "$copy")" = "$staged_mtime" ] || fail "the copy does not have the staged module's time"
beside=$(ls -A "$c/APPS")
[ "$beside" = BIG.DLL ] || fail "left beside the copy after the second run: $beside"
{
  printf '\376\0X LOG\r\n'
  header
  printf 'BIG.DLL     \0\r\n'
  header
  printf 'BIG.DLL     \0\r\nReplaced file C:\\APPS\\BIG.DLL\r\n1 file(s) replaced.\r\n\r\n'
  printf '\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n'
  printf -- '--------------------------------\r\n\x1a\x00'
} >"$work/log-next"
cmp -s "$c/FIXLOG.L10" "$work/log-next" || fail "the log after the second run differs: $(od -c "$c/FIXLOG.L10" | tail -12)"

finish
