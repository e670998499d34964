# Shared by the end-to-end scripts: a private tmux server whose pane of
# exactly 80x25 runs vexafix, and the helpers that read its screen back.
# The script that sources this sets `scenario` first.

if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed"
  exit 77
fi

# A run draws in colour unless a scenario asks otherwise, whatever the
# environment the suite was started from.
unset NO_COLOR

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-e2e-XXXXXX")
sock="vexa-e2e-$$-$scenario"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  tm kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$scenario]: $*"
  failures=$((failures + 1))
}

# Runs a check until it holds, for at most ten seconds (wait_tries of
# 50 ms each, 200 unless the caller sets it).
wait_until() {
  local what=$1
  shift
  for _ in $(seq "${wait_tries:-200}"); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for $what"
  echo "--- screen:"
  tm capture-pane -p -t e2e 2>/dev/null
  return 1
}

screen_row() { tm capture-pane -p -t e2e | sed -n "$(($1 + 1))p"; }
screen_text() { tm capture-pane -p -t e2e; }
screen_has() { screen_text | grep -qF -- "$1"; }
cursor() { tm display-message -p -t e2e '#{cursor_flag} #{cursor_x} #{cursor_y}'; }
exit_code() { sed -n 's/^EXIT=//p' "$work/exit"; }
has_exited() { [ -s "$work/exit" ]; }

question="Is Remedial Patchwork being installed ? (y/n). . .   [ ]"
question_shown() { [ "$(screen_row 5)" = "$question" ]; }

# The program's output is recorded to count its tones: each tone sounds
# just before the keyboard is flushed and a key read, so a key sent after
# the n-th tone is never one the flush drops.
tones() { tr -cd '\a' <"$work/output" | wc -c; }
tones_are() { [ "$(tones)" -eq "$1" ]; }
# Sends a key once the program waits for it after its n-th tone.
key_at_tone() {
  wait_until "tone $1" tones_are "$1" || exit 1
  tm send-keys -t e2e "$2"
}

# Starts the pane at 80x25 on $work/pane.sh, which must begin with
# `tmux -L "$sock" wait-for recording`: the recording of its output is in
# place before the program starts.
start_recorded_pane() {
  : >"$work/output"
  tm new-session -d -x 80 -y 25 -s e2e "bash $work/pane.sh" || {
    fail "tmux could not start"
    exit 1
  }
  tm pipe-pane -t e2e -o "cat >> '$work/output'"
  tm wait-for -S recording
}

# Runs "$vexafix" --machine MACHINE in a recorded pane, with the NAME=VALUE
# settings after MACHINE added to its environment; its exit code goes to
# $work/exit once it has ended.
start_recorded_vexafix() {
  local machine=$1
  shift
  local settings=""
  (($#)) && settings="env $(printf '%q ' "$@")"
  cat >"$work/pane.sh" <<PANE
tmux -L "$sock" wait-for recording
$settings"$vexafix" --machine "$machine"
echo "EXIT=\$?" > "$work/exit.tmp"
mv "$work/exit.tmp" "$work/exit"
exec sleep 600
PANE
  start_recorded_pane
}

# The end of a script: its verdict from the failures counted.
finish() {
  if ((failures)); then
    exit 1
  fi
  echo "PASS [$scenario]"
}
