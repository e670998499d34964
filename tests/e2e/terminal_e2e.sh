#!/usr/bin/env bash
# End-to-end checks of vexafix on a real terminal: tmux runs it in a pane of
# exactly 80x25, send-keys types at it, capture-pane reads the screen back,
# and a small wrapper in the pane records the exit code and the terminal's
# modes once vexafix has ended.
#
#   terminal_e2e.sh VEXAFIX SCENARIO
#
# Exit 0 on success, 1 on a failed check, 77 when tmux is missing.
set -uo pipefail

vexafix=$1
scenario=$2

source "$(dirname "$0")/e2e_lib.sh"

# A machine with an empty drive C:, enough to reach the first questions.
machine="$work/machine"
mkdir -p "$machine/dosdevices/c:"

pane_tty() { tm display-message -p -t e2e '#{pane_tty}'; }
# Whether an `stty -a` listing shows a flag set (not "-flag").
stty_has() { grep -qE "(^| )$2( |;|\$)" "$1"; }

start_pane() {
  cat >"$work/pane.sh" <<EOF
bash -c 'echo \$\$ > "$work/pid"; exec "$vexafix" --machine "$machine"'
code=\$?
stty -a > "$work/stty" 2>&1
echo "EXIT=\$code" > "$work/exit.tmp"
mv "$work/exit.tmp" "$work/exit"
tmux -L "$sock" wait-for after
printf AFTER
exec sleep 600
EOF
  tm new-session -d -x 80 -y 25 -s e2e "bash $work/pane.sh" || {
    fail "tmux could not start"
    exit 1
  }
  local size
  size=$(tm display-message -p -t e2e '#{pane_width}x#{pane_height}')
  [ "$size" = 80x25 ] || fail "pane is $size, not 80x25"
}


# After the end: the screen is blank, the cursor is shown at the top left,
# the terminal is back in cooked mode and later text has default colours.
check_cleared_and_handed_back() {
  local text
  text=$(screen_text | tr -d ' \n')
  [ -z "$text" ] || fail "screen not cleared: $(screen_text | grep -v '^ *$' | head -3)"
  [ "$(cursor)" = "1 0 0" ] || fail "cursor is '$(cursor)', expected shown at 0,0"
  check_cooked
  tm wait-for -S after
  wait_until "the shell's text" screen_has AFTER || return
  # Written where the cursor was, with the terminal's default colours.
  local first
  first=$(tm capture-pane -p -e -t e2e | head -1)
  [[ $first == AFTER* ]] || fail "text after the end is not in default colours: $(printf %q "$first")"
}

check_cooked() {
  stty_has "$work/stty" icanon || fail "icanon is off after the end: $(cat "$work/stty")"
  stty_has "$work/stty" echo || fail "echo is off after the end"
  stty_has "$work/stty" isig || fail "isig is off after the end"
}

case $scenario in
  sample-machine)
    # The demo's machine passes every start-up check: the run reaches the
    # replacement phase (its title, or the end of a completed run) and
    # never shows an error message.
    [ -n "${3:-}" ] || { echo "SKIP: no sample machine generator in this build"; exit 77; }
    machine="$work/sample"
    "$3" "$machine" || { fail "the sample machine could not be written"; exit 1; }
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    tm send-keys -t e2e Enter
    reached() { has_exited || screen_has "Module Replacement"; }
    wait_until "the replacement phase" reached || exit 1
    # The read-only question's box is no error.
    errors=$(screen_text | grep FIX0 | grep -v FIX0051)
    [ -n "$errors" ] && fail "an error message is shown: $errors"
    if has_exited; then
      [ "$(exit_code)" = 0 ] || fail "exit code $(exit_code), expected 0"
    fi
    ;;

  decline)
    start_pane
    wait_until "the install question" question_shown || exit 1
    [ "$(cursor)" = "1 54 5" ] || fail "cursor at the question is '$(cursor)', expected 1 54 5"
    tm capture-pane -p -e -t e2e | sed -n 6p | grep -qF $'\e[36m' ||
      fail "the question is not shown in cyan"
    tm send-keys -t e2e n
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 2 ] || fail "exit code $(exit_code), expected 2"
    check_cleared_and_handed_back
    ;;

  title-esc)
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    [ "$(cursor | cut -d' ' -f1)" = 0 ] || fail "cursor shown on the title screen"
    # Keys other than Enter and Esc leave the title screen up: Alt+Enter,
    # Alt+Esc and the pictures the screen shows for Esc and CR, typed.
    tm send-keys -t e2e x Up M-Enter M-Escape
    tm send-keys -t e2e -l '←♪◙'
    sleep 0.3
    screen_has "Esc to cancel." || fail "the title screen went away on another key"
    has_exited && fail "ended on a key other than Esc"
    tm send-keys -t e2e Escape
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 1 ] || fail "exit code $(exit_code), expected 1"
    check_cleared_and_handed_back
    ;;

  startup-failure)
    # The empty drive C: has no kernel: the first start-up check fails. Its
    # message stays on the normal screen, under the pop-up that ended, and
    # the shell's prompt comes on row 8.
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    tm send-keys -t e2e Enter
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 1 ] || fail "exit code $(exit_code), expected 1"
    [[ "$(screen_row 5)" == FIX0080:* ]] || fail "row 5 is '$(screen_row 5)', expected message 80"
    screen_has "Esc to cancel." && fail "the title screen is still shown"
    [ "$(cursor)" = "1 0 8" ] || fail "cursor is '$(cursor)', expected shown at 0,8"
    check_cooked
    ;;

  SIGTERM | SIGHUP | SIGINT)
    start_pane
    wait_until "the install question" question_shown || exit 1
    kill -s "${scenario#SIG}" "$(cat "$work/pid")"
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 1 ] || fail "exit code $(exit_code), expected 1"
    check_cooked
    [ "$(cursor | cut -d' ' -f1)" = 1 ] || fail "cursor not shown after $scenario"
    ;;

  suspend)
    # Stopping needs a shell with job control, as the operator's is: a
    # process group without one is orphaned and the kernel ignores its
    # SIGTSTP.
    tm new-session -d -x 80 -y 25 -s e2e \
      "env HISTFILE=/dev/null PS1='$ ' bash --norc --noprofile -i" || exit 1
    wait_until "the shell" screen_has '$' || exit 1
    tm send-keys -t e2e -l "bash -c 'echo \$\$ > $work/pid; exec $vexafix --machine $machine'"
    tm send-keys -t e2e Enter
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    pid=$(cat "$work/pid")
    tty=$(pane_tty)
    state() { awk '{print $3}' "/proc/$pid/stat"; }
    stopped() { [ "$(state)" = T ]; }
    kill -s TSTP "$pid"
    wait_until "the stop" stopped || exit 1
    wait_until "the shell's notice" screen_has Stopped || exit 1
    # The title screen hides the cursor and draws in colour: both are
    # given back before stopping. (The modes cannot be checked here: the
    # shell's line editor has taken the terminal for itself by now.)
    [ "$(cursor | cut -d' ' -f1)" = 1 ] || fail "cursor not shown while stopped"
    # Captured alone, the line's colours are not relative to the rows above.
    stopped_row=$(($(screen_text | grep -nF Stopped | head -1 | cut -d: -f1) - 1))
    stopped_line=$(tm capture-pane -p -e -t e2e -S "$stopped_row" -E "$stopped_row")
    before=${stopped_line%%"[1]+"*}
    before=${before//$'\e[39m'/}
    before=${before//$'\e[49m'/}
    before=${before//$'\e[0m'/}
    [ -z "$before" ] ||
      fail "the shell writes in the program's colours while it is stopped: $(printf %q "$stopped_line")"
    tm send-keys -t e2e -l "fg; echo \"EXIT=\$?\" > $work/exit"
    tm send-keys -t e2e Enter
    wait_until "the redraw" screen_has "Esc to cancel." || exit 1
    wait_until "the shell's text to go" bash -c "! tmux -L $sock capture-pane -p -t e2e | grep -q Stopped" ||
      exit 1
    stty -a -F "$tty" >"$work/stty-continued"
    stty_has "$work/stty-continued" icanon && fail "raw mode not taken again after fg"
    [ "$(cursor | cut -d' ' -f1)" = 0 ] || fail "cursor shown again after fg"
    # Ctrl+Z and Ctrl+C are ordinary keys in raw mode: the title stays.
    tm send-keys -t e2e C-z C-c
    sleep 0.3
    [ "$(state)" = T ] && fail "Ctrl+Z stopped the program"
    has_exited && fail "ended on Ctrl+Z or Ctrl+C"
    screen_has "Esc to cancel." || fail "the title screen is gone after Ctrl+Z and Ctrl+C"
    tm send-keys -t e2e Escape
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 1 ] || fail "exit code $(exit_code), expected 1"
    ;;

  signal-in-pop-up | resize-in-pause)
    # The sample machine's run reaches the replacement phase, which ends
    # each drive with a pause of 2.5 seconds on the pop-up screen.
    [ -n "${3:-}" ] || { echo "SKIP: no sample machine generator in this build"; exit 77; }
    machine="$work/sample"
    "$3" "$machine" || { fail "the sample machine could not be written"; exit 1; }
    # No read-only copy: the run goes to its pause without a question.
    rm "$machine/drive_c/vexa/bin/MODB.EXE"
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    tm send-keys -t e2e Enter
    wait_until "the replacement phase" screen_has "Module Replacement" || exit 1
    if [ "$scenario" = resize-in-pause ]; then
      # No bypass, and sure: the walk of drive C: and its pause follow.
      wait_until "the bypass question" screen_has "Do you want to bypass a subdirectory" || exit 1
      tm send-keys -t e2e n
      wait_until "the confirmation" screen_has "Are you sure ?" || exit 1
      tm send-keys -t e2e y
      wait_until "the pause" screen_has "Replacing WEP.SYS" || exit 1
    fi
    if [ "$scenario" = signal-in-pop-up ]; then
      # A signal nothing handles in particular: the normal screen comes
      # back (blank since the pop-up began), the terminal is usable, and
      # the process ends by that signal.
      kill -s USR1 "$(cat "$work/pid")"
      wait_until "the end" has_exited || exit 1
      [ "$(exit_code)" = $((128 + 10)) ] || fail "exit code $(exit_code), expected death by SIGUSR1"
      screen_has "Module Replacement" && fail "the pop-up is still shown after the end"
      # Apart from the shell's word on how the program ended.
      left=$(tm capture-pane -p -J -t e2e | grep -v "User defined signal 1" | tr -d ' \n')
      [ -z "$left" ] || fail "the normal screen is not back: $(screen_text | grep -v '^ *$' | head -3)"
      [ "$(cursor | cut -d' ' -f1)" = 1 ] || fail "cursor not shown after the end"
      check_cooked
    else
      # Redrawn while the pause lasts, not only at the next wait.
      tm resize-window -t e2e -x 60 -y 20
      start=$(date +%s%N)
      wait_until "the notice" screen_has "Terminal too small." || exit 1
      tm resize-window -t e2e -x 80 -y 25
      wait_until "the redraw" screen_has "Module Replacement" || exit 1
      took=$((($(date +%s%N) - start) / 1000000))
      ((took < 1500)) || fail "the notice and the redraw took ${took} ms, longer than the pause left"
      # The run goes on after the pause: drive D: is offered.
      wait_until "the offer of drive D:" screen_has "Do you want to replace modules on drive D:" ||
        exit 1
    fi
    ;;

  progress)
    # A drive whose replacement takes a while: the first module has copies
    # in 3,000 directories, each a link of one old file beside the drive,
    # so the names still linked to it say how many are to be replaced.
    # The module's line must reach the terminal while its copies are
    # written, before the last module's line.
    [ -n "${3:-}" ] || { echo "SKIP: no sample machine generator in this build"; exit 77; }
    machine="$work/sample"
    "$3" "$machine" || { fail "the sample machine could not be written"; exit 1; }
    rm "$machine/drive_c/vexa/bin/MODB.EXE"
    old="$machine/old-moda"
    cp "$machine/drive_c/apps/tools/MODA.DLL" "$old"
    perl -e 'my ($many, $old) = @ARGV;
      mkdir $many or die "$many: $!";
      for my $i (1 .. 30) {
        mkdir "$many/D$i" or die "$many/D$i: $!";
        for my $j (1 .. 100) {
          mkdir "$many/D$i/E$j" or die "$many/D$i/E$j: $!";
          link $old, "$many/D$i/E$j/MODA.DLL" or die "$many/D$i/E$j: $!";
        }
      }' "$machine/drive_c/MANY" "$old"
    left() { find "$machine/drive_c/MANY" -name MODA.DLL -samefile "$old" | wc -l; }
    [ "$(left)" = 3000 ] || fail "$(left) copies set up, not 3000"
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    tm send-keys -t e2e Enter
    wait_until "the bypass question" screen_has "Do you want to bypass a subdirectory" || exit 1
    tm send-keys -t e2e n
    wait_until "the confirmation" screen_has "Are you sure ?" || exit 1
    tm send-keys -t e2e y
    wait_until "the first module line" screen_has "Replacing MODA.DLL" || exit 1
    remaining=$(left)
    screen_has "Replacing WEP.SYS" && fail "the first and the last module line came together"
    ((remaining > 0)) || fail "the first module line came only after all its copies"
    # 3,000 copies take seconds in a plain build and four times as long
    # under the sanitizers, so the last line gets a minute.
    wait_tries=1200 wait_until "the last module line" screen_has "Replacing WEP.SYS" || exit 1
    wait_until "every copy replaced" bash -c "[ \"\$(find '$machine/drive_c/MANY' -name MODA.DLL -samefile '$old' | wc -l)\" = 0 ]" || exit 1
    ;;

  resize)
    start_pane
    wait_until "the install question" question_shown || exit 1
    tm resize-window -t e2e -x 60 -y 20
    wait_until "the notice" screen_has "Terminal too small." || exit 1
    question_shown && fail "the screen is still drawn on a small terminal"
    tm resize-window -t e2e -x 80 -y 25
    wait_until "the redraw" question_shown || exit 1
    screen_has "Terminal too small." && fail "the notice stays on a large terminal"
    tm send-keys -t e2e n
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 2 ] || fail "exit code $(exit_code), expected 2"
    ;;

  no-terminal | bad-argument | machine-twice | conf-fifo | conf-dev-zero | conf-escapes)
    # Each is one line on stderr and exit code 1, at once: nothing waits on
    # a FIFO, nothing reads a device without end, and no byte of the file
    # reaches the terminal as a control sequence.
    args=(--machine "$machine")
    expected="not a terminal"
    case $scenario in
      bad-argument) args+=(--frobnicate) expected="unknown argument '--frobnicate'" ;;
      machine-twice) args+=(--machine="$machine") expected="--machine is given twice" ;;
      conf-fifo | conf-dev-zero) expected="machine.conf: it is not a regular file" ;;
      conf-escapes) expected="line 1: '\x1B]0;owned\x07\x1B[2J\x0D0000" ;;
    esac
    case $scenario in
      conf-fifo) mkfifo "$machine/machine.conf" ;;
      conf-dev-zero) ln -s /dev/zero "$machine/machine.conf" ;;
      conf-escapes) printf 'codepage = \e]0;owned\a\e[2J\r%0500d\n' 0 >"$machine/machine.conf" ;;
    esac
    timeout 10 "$vexafix" "${args[@]}" </dev/null >"$work/out" 2>"$work/err"
    code=$?
    [ "$code" = 1 ] || fail "exit code $code, expected 1"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "stderr is not one line: $(cat "$work/err")"
    [ -s "$work/out" ] && fail "something was written to standard output: $(head -c 200 "$work/out" | od -c | head -3)"
    LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f]' "$work/err" &&
      fail "stderr holds control bytes: $(od -c "$work/err" | head -5)"
    [ "$(wc -c <"$work/err")" -lt 300 ] || fail "stderr is $(wc -c <"$work/err") bytes long"
    grep -qF -- "$expected" "$work/err" || fail "stderr does not say '$expected': $(cat "$work/err")"
    echo "stderr: $(cat "$work/err")"
    ;;

  help)
    # Both spellings show the usage and nothing else, with exit code 0.
    for option in -h --help; do
      timeout 10 "$vexafix" "$option" </dev/null >"$work/out" 2>"$work/err"
      code=$?
      [ "$code" = 0 ] || fail "$option: exit code $code, expected 0"
      head -1 "$work/out" | grep -q '^Usage: vexafix \[--machine DIR\]' ||
        fail "$option: no usage on standard output: $(head -c 200 "$work/out")"
      grep -q -- '-h, --help' "$work/out" || fail "$option: the usage does not name -h"
      [ -s "$work/err" ] && fail "$option: something was written to stderr: $(cat "$work/err")"
    done
    ;;

  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac

finish
