#!/usr/bin/env bash
# End-to-end checks of the module replacement on a real terminal: tmux runs
# vexafix on the sample machine in a pane of exactly 80x25, send-keys answers
# its questions, and the files on the machine are checked afterwards.
#
#   replace_e2e.sh VEXAFIX SCENARIO MAKE_SAMPLE_MACHINE VEXAPACK
#
# Exit 0 on success, 1 on a failed check, 77 when tmux is missing.
set -uo pipefail

vexafix=$1
scenario=$2
make_sample_machine=$3
vexapack=$4

source "$(dirname "$0")/e2e_lib.sh"

machine="$work/sample"
"$make_sample_machine" "$machine" >/dev/null || {
  fail "the sample machine could not be written"
  exit 1
}
c="$machine/drive_c"

start_pane() {
  cat >"$work/pane.sh" <<PANE
"$vexafix" --machine "$machine"
echo "EXIT=\$?" > "$work/exit.tmp"
mv "$work/exit.tmp" "$work/exit"
exec sleep 600
PANE
  tm new-session -d -x 80 -y 25 -s e2e "bash $work/pane.sh" || {
    fail "tmux could not start"
    exit 1
  }
}

# A copy holds the staged module as the installer unpacks it.
expect_replaced() {
  local copy=$1 staged=$2
  "$vexapack" unpack "$staged" "$work/expected" 2>/dev/null || {
    fail "the staged $staged does not unpack"
    return
  }
  cmp -s "$copy" "$work/expected" || fail "$copy does not hold the staged module"
  # The copy has the staged module's last-write stamp, to the second.
  [ "$(stat -c %Y "$copy")" = "$(stat -c %Y "$staged")" ] ||
    fail "$copy was last written $(stat -c %y "$copy"), the staged module $(stat -c %y "$staged")"
}

case $scenario in
  read-only-question)
    hidden_before=$(sha1sum <"$c/vexa/sys/MODA.DLL")
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    tm send-keys -t e2e Enter
    wait_until "the read-only question" screen_has "Do you want the file replaced ?" || exit 1
    [ "$(screen_row 17)" = "          C:\\VEXA\\BIN\\MODB.EXE" ] ||
      fail "row 17 is '$(screen_row 17)', expected the read-only copy's path"
    screen_has "Replacing MODB.EXE     to drive C:" || fail "no module line for MODB.EXE"
    tm send-keys -t e2e y
    wait_until "the confirmation" screen_has "Are you sure ? (y/n)" || exit 1
    tm send-keys -t e2e y
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 0 ] || fail "exit code $(exit_code), expected 0"

    expect_replaced "$c/vexa/dll/moda.dll" "$c/ZORTEMP/VEX/MODA.DLL"
    expect_replaced "$c/apps/tools/MODA.DLL" "$c/ZORTEMP/VEX/MODA.DLL"
    expect_replaced "$c/vexa/bin/MODB.EXE" "$c/ZORTEMP/VEX/MODB.EXE"
    expect_replaced "$c/vexa/dll/DISPLAY.DLL" "$c/ZORTEMP/VEX/ZORVGA.DLL"
    expect_replaced "$c/apps/pelix/PELMO2.DLL" "$c/ZORTEMP/PELIX/MO2/PELMO2.DLL"
    [ "$(sha1sum <"$c/vexa/sys/MODA.DLL")" = "$hidden_before" ] ||
      fail "the hidden vexa/sys/MODA.DLL was changed"
    # The read-only copy stays read-only, for host tools too.
    [ -w "$c/vexa/bin/MODB.EXE" ] && [ "$(id -u)" != 0 ] && fail "MODB.EXE is writable"
    [ "$(stat -c %A "$c/vexa/bin/MODB.EXE" | cut -c3,6,9)" = "---" ] ||
      fail "MODB.EXE has write bits: $(stat -c %A "$c/vexa/bin/MODB.EXE")"
    ls -A "$c/vexa/bin" | grep -q vexafix && fail "a new file was left beside a copy"

    log="$c/FIXLOG.L10"
    [ "$(head -c 2 "$log" | od -An -tx1 | tr -d ' ')" = fe00 ] ||
      fail "the log does not start with its completion stamp"
    grep -aqF $'The following READ-ONLY file was found.\r\nReplaced file C:\\VEXA\\BIN\\MODB.EXE\r\n' "$log" ||
      fail "the log does not record the read-only copy as replaced"
    grep -aqF $'Replaced file C:\\VEXA\\DLL\\DISPLAY.DLL\r\n' "$log" ||
      fail "the log does not record the display driver"
    ;;

  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac

finish
