#!/usr/bin/env bash
# A complete run of the real vexafix on the sample machine, in tmux at
# 80x25, from the install question to exit code 0: the operator bypasses a
# tree on drive C:, has a read-only copy replaced, accepts drive D:, presses
# Enter at the completion box and the final instructions, finds the
# diskette box, inserts the delivery's first diskette from outside
# (re-pointing dosdevices/a:, as the README says) and presses Enter. Then
# the files the run leaves are checked, and vexafix --undo puts the drives
# back as they were.
#
#   complete_run_e2e.sh VEXAFIX MAKE_SAMPLE_MACHINE VEXAPACK
#
# Exit 0 on success, 1 on a failed check, 77 when tmux is missing.
set -uo pipefail

vexafix=$1
make_sample_machine=${2:-}
vexapack=${3:-}
scenario=complete-run

source "$(dirname "$0")/e2e_lib.sh"

if [ -z "$make_sample_machine" ] || [ -z "$vexapack" ]; then
  echo "SKIP: no sample machine generator or vexapack in this build"
  exit 77
fi
machine="$work/machine"
"$make_sample_machine" "$machine" || {
  fail "the sample machine could not be written"
  exit 1
}
drive_c="$machine/drive_c"
drive_d="$machine/drive_d"

# The clean-up removes the staged modules: what each unpacks to and its
# last-write time are taken first.
mkdir -p "$work/staged"
for module in VEX/MODA.DLL VEX/MODB.EXE VEX/ZORVGA.DLL KRA/KRAUTIL.EXE PELIX/MO2/PELMO2.DLL \
  TERVAN/WEP/WEP.SYS; do
  name=${module##*/}
  "$vexapack" unpack "$drive_c/ZORTEMP/$module" "$work/staged/$name" || {
    fail "the staged $module does not unpack"
    exit 1
  }
  stat -c %Y "$drive_c/ZORTEMP/$module" >"$work/staged/$name.mtime"
done
hidden_before=$(sha1sum <"$drive_c/vexa/sys/MODA.DLL")
bypassed_before=$(cat "$drive_c"/old/backup/* | sha1sum)

# The drives but for the fix log and the staging area, which an undo does
# not bring back: the names of every file and directory, each file's
# bytes, and each one's identity, size, mode, owner and times. A read or a
# listing stamps a last access when it is the first since the last change,
# so the stamps are taken after the sums and listings before the run, and
# before them after the undo, of the names listed before the run.
drive_names() {
  (cd "$machine" && find drive_c drive_d \( -path drive_c/ZORTEMP -o -path drive_c/FIXLOG.L10 \) \
    -prune -o -print0 | sort -z)
}
drive_sums() {
  (cd "$machine" && tr '\0' '\n' <"$work/names" | while read -r name; do
    [ -f "$name" ] && sha1sum "$name"
  done)
}
drive_stamps() {
  (cd "$machine" && xargs -0 stat -c '%n %F %i %h %s %a %u %g %x %y' <"$work/names")
}
drive_names >"$work/names"
drive_sums >"$work/sums-before"
drive_stamps >"$work/stamps-before"

start_recorded_vexafix "$machine"

# --- the operator's side ----------------------------------------------------

wait_until "the install question" question_shown || exit 1
key_at_tone 1 y
wait_until "the title screen" screen_has "Esc to cancel." || exit 1
key_at_tone 2 Enter

# Drive C:: the old backup is bypassed, typed in lower case.
wait_until "the bypass question" screen_has "Do you want to bypass a subdirectory on drive C:" ||
  exit 1
key_at_tone 3 y
wait_until "the path field" screen_has "Enter the fully qualified subdirectory to bypass" || exit 1
key_at_tone 4 'c:\old\backup'
tm send-keys -t e2e Enter
wait_until "the first confirmation" screen_has "Is this the correct subdirectory to bypass ?" ||
  exit 1
[ "$(screen_row 6)" = 'Bypassing subdirectory C:\OLD\BACKUP\' ] ||
  fail "row 6 is '$(screen_row 6)', expected the bypassed path"
key_at_tone 5 y
key_at_tone 6 y

# The read-only copy of MODB.EXE is put to the operator: replace it, and
# yes, sure.
wait_until "the read-only question" screen_has "Do you want the file replaced ?" || exit 1
[ "$(screen_row 17)" = '          C:\VEXA\BIN\MODB.EXE' ] ||
  fail "row 17 is '$(screen_row 17)', expected the read-only copy's path"
screen_has "Replacing MODB.EXE     to drive C:" || fail "no module line for MODB.EXE"
key_at_tone 7 y
wait_until "the confirmation" screen_has "Are you sure ? (y/n)" || exit 1
key_at_tone 8 y

# Drive D: is offered and accepted, without a bypass; E: is absent.
wait_until "the offer of drive D:" screen_has "Do you want to replace modules on drive D: ?" ||
  exit 1
key_at_tone 9 y
key_at_tone 10 y
wait_until "the bypass question on D:" screen_has "Do you want to bypass a subdirectory on drive D:" ||
  exit 1
key_at_tone 11 n
key_at_tone 12 y

# The service level update runs without a question; the completion box
# waits for Enter.
wait_until "the completion box" screen_has "Module Replacement Completed." || exit 1
screen_has "FIX0" && fail "an error message is shown: $(screen_text | grep FIX0)"
[ "$(screen_row 6)" = "                      ╔══════════════════════════════════╗" ] ||
  fail "row 6 is '$(screen_row 6)', expected the completion box's top border"
key_at_tone 13 Enter

wait_until "the final instructions" screen_has "Please perform the following steps:" || exit 1
wait_until "tone 14" tones_are 14 || exit 1
[ "$(screen_row 1)" = "               ZOR Vexa Platform Line Remedial Patchwork Clean Up" ] ||
  fail "row 1 is '$(screen_row 1)', expected the clean-up title"
[ "$(screen_row 24)" = " Enter" ] || fail "row 24 is '$(screen_row 24)', expected the Enter footer"
key_at_tone 14 Enter

# The installation diskette is still in drive A:: the program asks for the
# delivery's, and asks again on Enter until it is there.
diskette_box() { screen_has "Insert ZOR Vexa Remedial Patchwork Diskette 1 into drive A:"; }
wait_until "the diskette box" diskette_box || exit 1
[[ "$(screen_row 12)" == FIX0063:* ]] || fail "row 12 is '$(screen_row 12)', expected message 63"
key_at_tone 15 Enter
wait_until "the diskette box again" tones_are 16 || exit 1
has_exited && fail "ended without the delivery's diskette"
diskette_box || fail "the diskette box went away without the diskette"

ln -sfn ../diskettes/patchwork-1 "$machine/dosdevices/a:"
key_at_tone 16 Enter
wait_until "the end" has_exited || exit 1
[ "$(exit_code)" = 0 ] || fail "exit code $(exit_code), expected 0"
# The pop-up ends with the program: the clean-up title stays on the screen.
screen_has "Remedial Patchwork Clean Up" || fail "the clean-up title is not left on the screen"

# --- what the run leaves behind ---------------------------------------------

# Read-only as the host sees it: the installer mirrors the attribute onto
# the write permission bits.
read_only() { [ -z "$(stat -c %A "$1" | cut -c2- | tr -d -c w)" ]; }

# Bytes of a file from an offset, as hex.
bytes_at() { od -An -tx1 -v -j "$2" -N "$3" "$1" | tr -d ' \n'; }
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

check_log() {
  local log="$drive_c/FIXLOG.L10" expected="$work/expected-log"
  {
    # The completion stamp over the log's first two bytes.
    printf '\xfe\x00R Vexa Remedial Patchwork fix log\r\n'
    printf '\r\n---------------------------\r\nREPLACE MODULES ON DRIVE C:\r\n'
    printf -- '---------------------------\r\n'
    # Each staged module, in the staging walk's order, and its copies in
    # the inventory's: the root, its directories, theirs, by name.
    module() { printf '%-12s\0\r\n' "$1"; }
    replaced() { printf 'Replaced file %s\r\n' "$1"; }
    count() { printf '%s file(s) replaced.\r\n\r\n' "$1"; }
    none() { printf 'No files were replaced on drive %s:\r\n\r\n' "$1"; }
    printf 'Bypassing subdirectory C:\\OLD\\BACKUP\\\r\n\r\n'
    module MODA.DLL
    replaced 'C:\APPS\TOOLS\MODA.DLL'
    replaced 'C:\VEXA\DLL\MODA.DLL'
    count 2
    module MODB.EXE
    printf 'The following READ-ONLY file was found.\r\n'
    replaced 'C:\VEXA\BIN\MODB.EXE'
    count 1
    module ZORVGA.DLL
    replaced 'C:\VEXA\DLL\ZORVGA.DLL'
    count 1
    # The display pass: the driver's own name in the log.
    module ZORVGA.DLL
    replaced 'C:\VEXA\DLL\DISPLAY.DLL'
    count 1
    module KRAUTIL.EXE
    replaced 'C:\VEXA\BIN\KRAUTIL.EXE'
    count 1
    module PELMO2.DLL
    replaced 'C:\APPS\PELIX\PELMO2.DLL'
    count 1
    module WEP.SYS
    replaced 'C:\VEXA\SYS\WEP.SYS'
    count 1
    printf '\r\n---------------------------\r\nREPLACE MODULES ON DRIVE D:\r\n'
    printf -- '---------------------------\r\n'
    module MODA.DLL
    none D
    module MODB.EXE
    replaced 'D:\APPS\MODB.EXE'
    count 1
    module ZORVGA.DLL
    none D
    module ZORVGA.DLL
    replaced 'D:\APPS\DISPLAY.DLL'
    count 1
    module KRAUTIL.EXE
    none D
    module PELMO2.DLL
    none D
    module WEP.SYS
    none D
    printf '\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n'
    printf -- '--------------------------------\r\n\x1a\x00'
  } >"$expected"
  cmp -s "$log" "$expected" ||
    fail "the fix log differs: $(od -c "$log" | head -12)"
  read_only "$log" || fail "the fix log is not read-only"
}

check_levels() {
  # Each level record is at offset 64: seven product bytes, the current
  # level, the previous level.
  local file
  for file in "$drive_c/vexa/SYSLEVEL.VEX" "$drive_d/APPS/SYSLEVEL.APP"; do
    [ "$(bytes_at "$file" 64 23)" = "$(hex VEXA110XR10501_XR10400_)" ] ||
      fail "$file holds level record $(bytes_at "$file" 64 23)"
    read_only "$file" || fail "$file is not read-only"
  done
}

check_staging_removed() {
  [ -d "$drive_c/ZORTEMP" ] || fail "the staging area itself was removed"
  local left
  left=$(find "$drive_c/ZORTEMP" -mindepth 1)
  [ -z "$left" ] || fail "the staging area still holds: $left"
}

# A copy holds what its staged module unpacks to and has its last-write
# time, to the second.
expect_replaced() {
  local copy=$1 name=$2
  cmp -s "$copy" "$work/staged/$name" || fail "$copy does not hold the staged $name"
  [ "$(stat -c %Y "$copy")" = "$(cat "$work/staged/$name.mtime")" ] ||
    fail "$copy was last written $(stat -c %y "$copy"), not when the staged $name was"
}

check_modules() {
  expect_replaced "$drive_c/vexa/dll/moda.dll" MODA.DLL
  expect_replaced "$drive_c/apps/tools/MODA.DLL" MODA.DLL
  expect_replaced "$drive_c/vexa/bin/MODB.EXE" MODB.EXE
  expect_replaced "$drive_c/vexa/dll/ZORVGA.DLL" ZORVGA.DLL
  expect_replaced "$drive_c/vexa/dll/DISPLAY.DLL" ZORVGA.DLL
  expect_replaced "$drive_c/vexa/bin/KRAUTIL.EXE" KRAUTIL.EXE
  expect_replaced "$drive_c/apps/pelix/PELMO2.DLL" PELMO2.DLL
  expect_replaced "$drive_c/vexa/sys/WEP.SYS" WEP.SYS
  expect_replaced "$drive_d/APPS/MODB.EXE" MODB.EXE
  expect_replaced "$drive_d/APPS/DISPLAY.DLL" ZORVGA.DLL
  [ "$(sha1sum <"$drive_c/vexa/sys/MODA.DLL")" = "$hidden_before" ] ||
    fail "the hidden vexa/sys/MODA.DLL was changed"
  [ "$(cat "$drive_c"/old/backup/* | sha1sum)" = "$bypassed_before" ] ||
    fail "a copy in the bypassed tree old/backup was changed"
  read_only "$drive_c/vexa/bin/MODB.EXE" || fail "the replaced read-only MODB.EXE is writable"
  # Beside each replaced copy its old file, kept for an undo, and nothing
  # else.
  local left kept
  left=$(find "$drive_c" "$drive_d" -name '.vexafix-*' ! -name '.vexafix-*.kept')
  [ -z "$left" ] || fail "new files were left beside copies: $left"
  kept=$(find "$drive_c" "$drive_d" -name '.vexafix-*.kept' | wc -l)
  [ "$kept" = 10 ] || fail "$kept old copies kept, not the 10 replaced"
}

check_log
check_modules
check_levels
check_staging_removed

# --- the undo -------------------------------------------------------------------

cp "$drive_c/FIXLOG.L10" "$work/log-after-run"
"$vexafix" --undo --machine "$machine" >"$work/undo" 2>"$work/undo-err"
code=$?
[ "$code" = 0 ] || fail "the undo ended with $code: $(cat "$work/undo" "$work/undo-err")"
[ -s "$work/undo-err" ] && fail "the undo wrote to stderr: $(cat "$work/undo-err")"
head -1 "$work/undo" | grep -q '^Undoing the run of .*, which ended with exit code 0\.$' ||
  fail "the undo's first line is '$(head -1 "$work/undo")'"
[ "$(grep -c '^Restored [CD]:' "$work/undo")" = 12 ] ||
  fail "the undo restored other than the 10 copies and 2 level files: $(cat "$work/undo")"
grep -qxF 'Restored C:\VEXA\BIN\MODB.EXE' "$work/undo" || fail "the read-only copy was not restored"
drive_stamps >"$work/stamps-after"
diff "$work/stamps-before" "$work/stamps-after" >"$work/diff" ||
  fail "the drives' files are not as they were before the run: $(head -40 "$work/diff")"
drive_names | cmp -s - "$work/names" || fail "the drives hold other files than before the run"
drive_sums | cmp -s - "$work/sums-before" || fail "the drives' files hold other bytes than before the run"
cmp -s "$drive_c/FIXLOG.L10" "$work/log-after-run" || fail "the undo changed the fix log"
[ -e "$machine/.vexafix-undo" ] && fail "the undo left its manifest"
"$vexafix" --undo --machine "$machine" >/dev/null 2>"$work/undo-err"
code=$?
[ "$code" = 1 ] || fail "a second undo ended with $code"
grep -q "nothing to undo" "$work/undo-err" || fail "a second undo says '$(cat "$work/undo-err")'"

finish
