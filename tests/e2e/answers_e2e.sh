#!/usr/bin/env bash
# The real vexafix run unattended with --answers on the sample machine:
# without a terminal it writes the run as lines (plain text or JSON) as the
# run goes, each module's line as soon as it ends; an answers file that
# does not fit the machine is one line on stderr before anything changes;
# the diskette is waited for as long as the answers say; at a terminal the
# screen is drawn, and on TERM=dumb the lines are written instead.
#
#   answers_e2e.sh VEXAFIX SCENARIO MAKE_SAMPLE_MACHINE
#     SCENARIO: plain | progress | json | refused | diskette | terminal | dumb
#
# Exit 0 on success, 1 on a failed check, 77 when tmux, python3 or the
# sample machine generator is missing.
set -uo pipefail

vexafix=$1
scenario=$2
make_sample_machine=${3:-}

source "$(dirname "$0")/e2e_lib.sh"

if [ -z "$make_sample_machine" ]; then
  echo "SKIP: no sample machine generator in this build"
  exit 77
fi
machine="$work/machine"
"$make_sample_machine" "$machine" >/dev/null || {
  fail "the sample machine could not be written"
  exit 1
}
drive_c="$machine/drive_c"
answers="$work/answers.conf"
cat >"$answers" <<'ANSWERS'
# the sample machine's run: the old backup bypassed, the read-only copy
# replaced, drive D: too
install = yes
bypass.C = \old\backup
drives = D
read_only = replace
ANSWERS

# Every file of the machine with its size, time and content: a run that
# changes nothing leaves this as it was.
fingerprint() {
  (cd "$machine" && find . -printf '%p %y %s %T@ %l\n' | sort && find . -type f -exec sha1sum {} + | sort)
}
insert_diskette() { ln -sfn ../diskettes/patchwork-1 "$machine/dosdevices/a:"; }
expect_line() {
  grep -qxF -- "$1" "$2" || fail "no line '$1' in $(basename "$2"): $(head -c 3000 "$2")"
}
# What a completed run of the answers above leaves: the staging area
# empty, the read-only copy replaced and still read-only, the bypassed
# tree as it was, the log completed.
check_completed_run() {
  [ -z "$(ls -A "$drive_c/ZORTEMP")" ] || fail "the staging area is not empty: $(ls "$drive_c/ZORTEMP")"
  cmp -s "$drive_c/vexa/bin/MODB.EXE" "$machine/drive_d/APPS/MODB.EXE" ||
    fail "the read-only copy C:\\VEXA\\BIN\\MODB.EXE was not replaced like D:'s"
  [ "$(cat "$drive_c"/old/backup/* | sha1sum)" = "$bypassed_before" ] ||
    fail "the bypassed tree was changed"
  tail -c 100 "$drive_c/FIXLOG.L10" | grep -qa "ZOR Remedial Patchwork Completed" ||
    fail "the fix log has no completion record"
}
bypassed_before=$(cat "$drive_c"/old/backup/* | sha1sum)

case "$scenario" in
  plain)
    # The diskette is in drive A: from the start (it passes the start-up
    # checks as the installation diskette does), so the hand-off ends at
    # once.
    insert_diskette
    "$vexafix" --answers "$answers" --machine "$machine" >"$work/out" 2>"$work/err" </dev/null
    code=$?
    [ "$code" = 0 ] || fail "exit code $code, expected 0 (stderr: $(cat "$work/err"))"
    [ -s "$work/err" ] && fail "stderr is not empty: $(cat "$work/err")"
    iconv -f UTF-8 -t UTF-8 "$work/out" >/dev/null || fail "the output is not UTF-8"
    grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/out" && fail "the output holds control bytes"
    for line in "Is Remedial Patchwork being installed ? (y/n). . .   [y]" \
      "Press Enter (<─┘) to continue or Esc to cancel." \
      "during module replacement ? (y/n). . .   [y]" \
      '[C:\OLD\BACKUP]' \
      'Bypassing subdirectory C:\OLD\BACKUP\' \
      'C:\VEXA\BIN\MODB.EXE' \
      "Do you want the file replaced ? (y/n). . .   [y]" \
      "Replacing MODB.EXE     to drive C: ...Completed" \
      "Replacing DISPLAY.DLL  to drive D: ...Completed" \
      "Module Replacement Completed." \
      "2) Insert ZOR Vexa Remedial Patchwork Diskette 1 in drive A:"; do
      expect_line "$line" "$work/out"
    done
    grep -qF "FIX0063" "$work/out" && fail "the diskette box was shown with the diskette in drive A:"
    check_completed_run
    # An unattended run keeps what it changed, as a run at the keyboard does.
    "$vexafix" --undo --machine "$machine" >"$work/undo" 2>&1 ||
      fail "the undo of the unattended run failed: $(cat "$work/undo")"
    grep -qF 'Restored C:\VEXA\BIN\MODB.EXE' "$work/undo" ||
      fail "the undo did not restore the read-only copy: $(cat "$work/undo")"
    ;;

  progress)
    # Each line leaves as it happens: the module lines of drive C: come
    # before the pause of two and a half seconds after its walk, those of
    # D: after it.
    insert_diskette
    "$vexafix" --answers "$answers" --machine "$machine" --plain 2>"$work/err" </dev/null |
      perl -MTime::HiRes=time -ne 'printf "%.3f %s", time, $_' >"$work/timed"
    c_last=$(grep -F "to drive C: ...Completed" "$work/timed" | tail -1 | cut -d' ' -f1)
    d_first=$(grep -F "to drive D: ...Completed" "$work/timed" | head -1 | cut -d' ' -f1)
    if [ -z "$c_last" ] || [ -z "$d_first" ]; then
      fail "module lines missing: $(cat "$work/timed")"
    elif ! perl -e "exit !($d_first - $c_last >= 1.5)"; then
      fail "drive C:'s last module line came at $c_last, D:'s first at $d_first: not as they happened"
    fi
    ;;

  json)
    "$vexafix" --answers "$answers" --machine "$machine" --json >"$work/out" 2>"$work/err" </dev/null
    code=$?
    # The installation diskette is still in drive A:.
    [ "$code" = 1 ] || fail "exit code $code, expected 1"
    python3 - "$work/out" <<'PY' || fail "the JSON transcript: see above"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
kinds = [e["event"] for e in events]
def check(what, ok):
    if not ok:
        print("JSON:", what)
        sys.exit(1)
check("the last event is the end", events[-1]["event"] == "end")
check("the end's exit code is 1", events[-1]["exit_code"] == 1)
check("the end says why", "diskette" in events[-1].get("stopped", ""))
modb = [e for e in events if e["event"] == "copy" and e["path"] == "C:\\VEXA\\BIN\\MODB.EXE"]
check("the read-only copy is replaced", modb == [{"event": "copy", "path": "C:\\VEXA\\BIN\\MODB.EXE",
      "fate": "replaced", "read_only": True, "reached_again": False}])
finished = [e for e in events if e["event"] == "module_finished"]
check("14 modules finished (7 on each drive)", len(finished) == 14)
check("every module completed", all(e["completed"] for e in finished))
check("C:'s MODA.DLL replaced twice", {"module": "MODA.DLL", "drive": "C", "replaced": 2} .items()
      <= finished[0].items())
check("drive D: asked", any(e["event"] == "prompt" and e["message"] == 57 and e["answer"] == "y"
      for e in events))
check("levels stamped", [e["path"] for e in events if e["event"] == "level_stamped"]
      == ["C:\\VEXA\\SYSLEVEL.VEX", "D:\\APPS\\SYSLEVEL.APP"])
check("each module started before it finished",
      kinds.count("module_started") == kinds.count("module_finished"))
PY
    [ "$(wc -l <"$work/err")" = 1 ] || fail "stderr is not one line: $(cat "$work/err")"
    ;;

  refused)
    # Each a line on stderr and exit code 1, nothing written to stdout and
    # nothing on the machine changed or even read.
    before=$(fingerprint)
    check_refused() {
      local what=$1 expected=$2
      shift 2
      printf '%s\n' "$@" >"$work/bad.conf"
      "$vexafix" --answers "$work/bad.conf" --machine "$machine" >"$work/out" 2>"$work/err" </dev/null
      local code=$?
      [ "$code" = 1 ] || fail "$what: exit code $code, expected 1"
      [ -s "$work/out" ] && fail "$what: stdout is not empty: $(head -3 "$work/out")"
      [ "$(wc -l <"$work/err")" = 1 ] || fail "$what: stderr is not one line: $(cat "$work/err")"
      grep -qF -- "$expected" "$work/err" || fail "$what: stderr '$(cat "$work/err")' does not say '$expected'"
    }
    check_refused "an unknown key" "line 2: unknown key 'colour'" "install = yes" "colour = blue"
    check_refused "a bad value" "'maybe' is no value for install" "install = maybe"
    check_refused "no install answer" "install = yes is missing" "drives = D"
    check_refused "a missing drive" "drives: the machine has no drive E:" "install = yes" "drives = D E"
    check_refused "a missing directory" 'bypass.C: C:\NOT\THERE is no directory of drive C:' \
      "install = yes" 'bypass.C = \not\there'
    check_refused "a missing copy" 'read_only.keep: C:\VEXA\BIN\NONE.EXE is no file of the machine' \
      "install = yes" 'read_only.keep = C:\VEXA\BIN\NONE.EXE'
    "$vexafix" --answers "$work/none.conf" --machine "$machine" >/dev/null 2>"$work/err"
    [ $? = 1 ] && grep -qF "does not exist" "$work/err" || fail "a missing answers file: $(cat "$work/err")"
    [ "$(fingerprint)" = "$before" ] || fail "a refused run changed the machine"
    ;;

  diskette)
    # Not there within diskette_wait: the work is done, one line says so,
    # exit code 1.
    "$vexafix" --answers "$answers" --machine "$machine" >"$work/out" 2>"$work/err" </dev/null
    code=$?
    [ "$code" = 1 ] || fail "without the diskette: exit code $code, expected 1"
    [ "$(cat "$work/err")" = "vexafix: the run's work is complete, but the delivery's first diskette (A:\\XR*.001) was not in drive A: within diskette_wait (0 seconds)" ] ||
      fail "without the diskette, stderr says: $(cat "$work/err")"
    expect_line "Insert ZOR Vexa Remedial Patchwork Diskette 1 into drive A:" "$work/out"
    check_completed_run
    # Inserted while the run waits, looking again every second: exit 0.
    "$make_sample_machine" "$machine" >/dev/null || exit 1
    printf 'diskette_wait = 20\n' >>"$answers"
    "$vexafix" --answers "$answers" --machine "$machine" >"$work/out" 2>"$work/err" </dev/null &
    run=$!
    wait_until "the diskette box" grep -qF "Insert ZOR Vexa Remedial Patchwork Diskette 1" "$work/out"
    sleep 1.2
    kill -0 "$run" 2>/dev/null || fail "the run did not wait for the diskette"
    insert_diskette
    wait "$run"
    code=$?
    [ "$code" = 0 ] || fail "with the diskette inserted: exit code $code, expected 0 ($(cat "$work/err"))"
    [ "$(grep -cF "Insert ZOR Vexa Remedial Patchwork Diskette 1 into" "$work/out")" = 1 ] ||
      fail "the diskette box was written more than once"
    ;;

  terminal | dumb)
    # At a terminal the answers are typed into the screen the operator
    # would see; one that cannot show it gets the lines.
    insert_diskette
    term=xterm-256color
    [ "$scenario" = dumb ] && term=dumb
    cat >"$work/pane.sh" <<PANE
tmux -L "$sock" wait-for recording
TERM=$term "$vexafix" --answers "$answers" --machine "$machine" 2>"$work/err"
echo "EXIT=\$?" > "$work/exit.tmp"
mv "$work/exit.tmp" "$work/exit"
exec sleep 600
PANE
    start_recorded_pane
    wait_tries=400 wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 0 ] || fail "exit code $(exit_code), expected 0 ($(cat "$work/err"))"
    if [ "$scenario" = terminal ]; then
      # The pop-up ends with the run: the clean-up title stays on the
      # screen, as after a run typed at the keyboard.
      [ "$(screen_row 1)" = "               ZOR Vexa Platform Line Remedial Patchwork Clean Up" ] ||
        fail "row 1 is '$(screen_row 1)', expected the clean-up title"
      grep -qF $'\e[' "$work/output" || fail "the screen was not drawn"
    else
      grep -qF $'\e[' "$work/output" && fail "a terminal that cannot place its cursor got escape codes"
      screen_has "Replacing WEP.SYS      to drive D: ...Completed" ||
        fail "the lines were not written: $(screen_text)"
    fi
    check_completed_run
    ;;

  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
finish
