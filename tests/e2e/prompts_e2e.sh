#!/usr/bin/env bash
# End-to-end checks of the yes/no prompts on a real terminal: tmux runs
# vexafix in a pane of exactly 80x25, send-keys types the answers,
# capture-pane reads the screen and its colours back, and the bytes the
# program sends are recorded to count its tones.
#
#   prompts_e2e.sh VEXAFIX SCENARIO [MAKE_SAMPLE_MACHINE]
#
# Exit 0 on success, 1 on a failed check, 77 when the scenario cannot run
# here (no tmux, or no sample machine generator in the build).
set -uo pipefail

vexafix=$1
scenario=$2
make_sample_machine=${3:-}

source "$(dirname "$0")/e2e_lib.sh"


# The character and colours of one cell, as "CHAR FG BG BOLD" with the SGR
# numbers tmux reports (39 and 49 for the defaults).
cell() {
  local row=$1 col=$2
  tm capture-pane -p -e -N -t e2e -S "$row" -E "$row" |
    COL=$col perl -CS -ne '
      chomp;
      my ($fg, $bg, $bold) = (39, 49, 0);
      my @cells;
      while (length) {
        if (s/^\e\[([0-9;:]*)m//) {
          my @p = split /[;:]/, ($1 eq "" ? "0" : $1);
          while (@p) {
            my $p = shift @p;
            if ($p == 0) { ($fg, $bg, $bold) = (39, 49, 0) }
            elsif ($p == 1) { $bold = 1 }
            elsif ($p == 22) { $bold = 0 }
            elsif (($p >= 30 && $p <= 37) || ($p >= 90 && $p <= 97) || $p == 39) { $fg = $p }
            elsif (($p >= 40 && $p <= 47) || ($p >= 100 && $p <= 107) || $p == 49) { $bg = $p }
            elsif ($p == 38 || $p == 48) {
              my $kind = shift @p;
              my $v = $kind == 5 ? "5;" . shift(@p) : "2;" . join(";", splice(@p, 0, 3));
              if ($p == 38) { $fg = "38;$v" } else { $bg = "48;$v" }
            }
          }
          next;
        }
        next if s/^\e[^a-zA-Z]*[a-zA-Z]//;
        s/^(.)//s;
        push @cells, "$1 $fg $bg $bold";
      }
      print defined $cells[$ENV{COL}] ? "$cells[$ENV{COL}]\n" : "(none)\n";'
}

expect_cell() {
  local row=$1 col=$2 want=$3 what=$4 got
  got=$(cell "$row" "$col")
  [ "$got" = "$want" ] || fail "$what at ($row, $col) is '$got', expected '$want'"
}

# Starts vexafix on the machine in the recorded pane, which must be 80x25.
start_pane() {
  start_recorded_vexafix "$1"
  local size
  size=$(tm display-message -p -t e2e '#{pane_width}x#{pane_height}')
  [ "$size" = 80x25 ] || fail "pane is $size, not 80x25"
}

only_question_shown() {
  [ "$(screen_text | grep -vc '^ *$')" = 1 ] && question_shown
}

case $scenario in
  install-x-then-y)
    machine="$work/machine"
    mkdir -p "$machine/dosdevices/c:"
    start_pane "$machine"
    wait_until "the install question" question_shown || exit 1
    wait_until "the first tone" tones_are 1 || exit 1
    [ "$(cursor)" = "1 54 5" ] || fail "cursor at the question is '$(cursor)', expected 1 54 5"
    # Before the answer: the question in cyan on black, the blank between
    # the brackets light grey on black.
    expect_cell 5 53 "[ 36 40 0" "the left bracket"
    expect_cell 5 54 "  37 40 0" "the blank inside the brackets"
    expect_cell 5 55 "] 36 40 0" "the right bracket"

    # Another key: the screen is cleared and the question asked again, with
    # a new tone, and nothing of the wrong answer is left.
    tm send-keys -t e2e x
    wait_until "the second tone" tones_are 2 || exit 1
    wait_until "the question alone on the screen" only_question_shown || exit 1
    screen_has x && fail "the wrong answer is still on the screen"
    [ "$(cursor)" = "1 54 5" ] || fail "cursor at the second asking is '$(cursor)', expected 1 54 5"
    expect_cell 5 53 "[ 36 40 0" "the left bracket at the second asking"
    expect_cell 5 54 "  37 40 0" "the blank at the second asking"
    has_exited && fail "ended on a key other than y or n"

    # The yes letter in lower case goes on to the title screen.
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    wait_until "the title screen's tone" tones_are 3 || exit 1
    tm send-keys -t e2e Escape
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 1 ] || fail "exit code $(exit_code), expected 1"
    ;;

  answer-colours)
    # The install question clears the screen after every answer, so its
    # answer is never on the terminal while the program waits. The bypass
    # question keeps its answer on row 7 while the confirmation below it
    # waits: that is where the colours can be read back.
    if [ -z "$make_sample_machine" ]; then
      echo "SKIP: no sample machine generator in this build"
      exit 77
    fi
    machine="$work/machine"
    "$make_sample_machine" "$machine" >/dev/null || {
      fail "the sample machine could not be written"
      exit 1
    }
    start_pane "$machine"
    wait_until "the install question" question_shown || exit 1
    tm send-keys -t e2e y
    wait_until "the title screen" screen_has "Esc to cancel." || exit 1
    tm send-keys -t e2e Enter
    bypass_shown() { screen_has "Do you want to bypass a subdirectory on drive C:"; }
    wait_until "the bypass question" bypass_shown || exit 1
    wait_until "the cursor inside the brackets" bash -c "[ \"\$(tmux -L $sock display-message -p -t e2e '#{cursor_x} #{cursor_y}')\" = '42 7' ]" ||
      exit 1
    tm send-keys -t e2e n
    wait_until "the confirmation" screen_has "Are you sure ? (y/n). . .   [ ]" || exit 1
    # Brackets bright magenta on black (0x0D), the answer bright white on
    # black (0x0F), as typed.
    expect_cell 7 41 "[ 95 40 0" "the left bracket"
    expect_cell 7 42 "n 97 40 0" "the answer"
    expect_cell 7 43 "] 95 40 0" "the right bracket"
    ;;

  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac

finish
