#!/usr/bin/env bash
# The real vexafix on a terminal without colours, in tmux at 80x25: a whole
# run of the sample machine under TERM=vt100, or under NO_COLOR on tmux's
# own colour terminal, sends no colour at all from the first byte to the
# last, and every box it puts up (the title screen, the confirmation, the
# read-only question's two, the completion notice, the diskette error)
# shows as reverse video, with the brackets of an answer standing out. On
# TERM=dumb, which cannot place its cursor, the run is refused in one line.
#
#   colourless_e2e.sh VEXAFIX SCENARIO [MAKE_SAMPLE_MACHINE]    SCENARIO: vt100 | NO_COLOR | dumb
#
# Exit 0 on success, 1 on a failed check, 77 when tmux or the sample
# machine generator is missing.
set -uo pipefail

vexafix=$1
scenario=$2
make_sample_machine=${3:-}

source "$(dirname "$0")/e2e_lib.sh"

# How one cell looks, as "CHAR BOLD REVERSE" (1 or 0), read back from what
# tmux shows; "colour" instead when tmux holds any colour for it.
look() {
  local row=$1 col=$2
  tm capture-pane -p -e -N -t e2e -S "$row" -E "$row" |
    COL=$col perl -CS -ne '
      chomp;
      my ($bold, $reverse, $colour) = (0, 0, 0);
      my @cells;
      while (length) {
        if (s/^\e\[([0-9;:]*)m//) {
          for my $p (split /[;:]/, ($1 eq "" ? "0" : $1)) {
            if ($p == 0) { ($bold, $reverse, $colour) = (0, 0, 0) }
            elsif ($p == 1) { $bold = 1 }
            elsif ($p == 22) { $bold = 0 }
            elsif ($p == 7) { $reverse = 1 }
            elsif ($p == 27) { $reverse = 0 }
            elsif ($p == 39 || $p == 49) { }
            elsif (($p >= 30 && $p <= 48) || ($p >= 90 && $p <= 107)) { $colour = 1 }
          }
          next;
        }
        next if s/^\e[^a-zA-Z]*[a-zA-Z]//;
        s/^(.)//s;
        push @cells, $colour ? "$1 colour" : "$1 $bold $reverse";
      }
      print defined $cells[$ENV{COL}] ? "$cells[$ENV{COL}]\n" : "(none)\n";'
}

expect_look() {
  local row=$1 col=$2 want=$3 what=$4 got
  got=$(look "$row" "$col")
  [ "$got" = "$want" ] || fail "$what at ($row, $col) looks '$got', expected '$want'"
}

# The row and column where TEXT first stands on the screen.
where() {
  screen_text | TEXT=$1 perl -CS -Mutf8 -ne '
    my $at = index($_, $ENV{TEXT});
    if ($at >= 0) { print $. - 1, " $at\n"; exit }'
}

# Every SGR sequence the program sent, one parameter list a line.
sent_sgr() { perl -ne 'print "$1\n" while /\e\[([0-9;:]*)m/g' "$work/output"; }

case $scenario in
  dumb)
    machine="$work/machine"
    mkdir -p "$machine/dosdevices/c:"
    cat >"$work/pane.sh" <<PANE
tmux -L "$sock" wait-for recording
TERM=dumb "$vexafix" --machine "$machine" 2>"$work/err"
echo "EXIT=\$?" > "$work/exit.tmp"
mv "$work/exit.tmp" "$work/exit"
exec sleep 600
PANE
    start_recorded_pane
    wait_until "the end" has_exited || exit 1
    [ "$(exit_code)" = 1 ] || fail "exit code $(exit_code), expected 1"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "stderr is not one line: $(cat "$work/err")"
    grep -qF "TERM=dumb is a terminal that cannot place its cursor" "$work/err" ||
      fail "stderr does not say why: $(cat "$work/err")"
    # Nothing was drawn: the terminal got no byte from the program.
    [ -s "$work/output" ] && fail "the terminal got $(wc -c <"$work/output") bytes: $(od -c "$work/output" | head -3)"
    echo "stderr: $(cat "$work/err")"
    finish
    exit
    ;;
  vt100) settings=(TERM=vt100) ;;
  NO_COLOR) settings=(NO_COLOR=1) ;;
  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac

if [ -z "$make_sample_machine" ]; then
  echo "SKIP: no sample machine generator in this build"
  exit 77
fi
machine="$work/machine"
"$make_sample_machine" "$machine" >/dev/null || {
  fail "the sample machine could not be written"
  exit 1
}
start_recorded_vexafix "$machine" "${settings[@]}"

# The install question on a plain screen; its brackets take the
# question's look until it is answered.
wait_until "the install question" question_shown || exit 1
expect_look 5 0 "I 0 0" "the question"
expect_look 5 53 "[ 0 0" "the left bracket"
expect_look 5 54 "  0 0" "the blank inside the brackets"
key_at_tone 1 y

# The title screen is one reversed block, its text bold on it.
wait_until "the title screen" screen_has "Esc to cancel." || exit 1
expect_look 0 0 "  0 1" "the title screen's corner"
read -r row col <<<"$(where "Fix Module Installer")"
expect_look "$row" "$col" "F 1 1" "the title"
key_at_tone 2 Enter

# No bypass on C:. While the confirmation box waits, the answer above it
# and its brackets are bold on the plain screen; the box is one reversed
# block, its prompt included.
wait_until "the bypass question" screen_has "Do you want to bypass a subdirectory on drive C:" ||
  exit 1
key_at_tone 3 n
wait_until "the confirmation" screen_has "Are you sure ? (y/n). . .   [ ]" || exit 1
expect_look 7 40 "  0 0" "the blank before the answered bypass question's bracket"
expect_look 7 41 "[ 1 0" "the answered bypass question's left bracket"
expect_look 7 42 "n 1 0" "the answer to the bypass question"
expect_look 7 43 "] 1 0" "the answered bypass question's right bracket"
read -r row col <<<"$(where "Are you sure ?")"
expect_look "$row" "$col" "A 0 1" "the confirmation's text"
expect_look "$row" $((col - 3)) "║ 0 1" "the confirmation box's left border"
expect_look "$row" $((col - 4)) "  0 0" "the screen left of the confirmation box"
expect_look "$row" $((col + 28)) "[ 0 1" "the confirmation's left bracket"
expect_look "$row" $((col + 29)) "  0 1" "the confirmation's blank"
expect_look $((row - 1)) "$col" "═ 0 1" "the confirmation box's top border"
key_at_tone 4 y

# The read-only question: both boxes reversed, the copy's path between
# them bold and not reversed; once answered, its brackets and the answer
# bold in the box while the confirmation waits.
wait_until "the read-only question" screen_has "Do you want the file replaced ?" || exit 1
read -r row col <<<"$(where "The following READ-ONLY file was found.")"
expect_look "$row" "$col" "T 0 1" "the read-only box's text"
read -r row col <<<"$(where 'C:\VEXA\BIN\MODB.EXE')"
expect_look "$row" "$col" "C 1 0" "the read-only copy's path"
expect_look "$row" 0 "  1 0" "the read-only copy's row"
read -r row col <<<"$(where "Do you want the file replaced ?")"
expect_look "$row" "$col" "D 0 1" "the read-only question"
key_at_tone 5 y
wait_until "the confirmation" screen_has "Are you sure ? (y/n)" || exit 1
expect_look "$row" $((col + 44)) "  0 1" "the blank before the read-only question's bracket"
expect_look "$row" $((col + 45)) "[ 1 1" "the read-only question's left bracket"
expect_look "$row" $((col + 46)) "y 1 1" "the read-only question's answer"
expect_look "$row" $((col + 47)) "] 1 1" "the read-only question's right bracket"
expect_look "$row" $((col + 48)) "  0 1" "the blank after the read-only question's bracket"
key_at_tone 6 y

# Drive D: declined, then the completion box: reversed.
wait_until "the offer of drive D:" screen_has "Do you want to replace modules on drive D: ?" ||
  exit 1
key_at_tone 7 n
key_at_tone 8 y
wait_until "the completion box" screen_has "Module Replacement Completed." || exit 1
read -r row col <<<"$(where "Module Replacement Completed.")"
expect_look "$row" "$col" "M 0 1" "the completion box"
key_at_tone 9 Enter

# The clean-up's plain instructions, then the diskette's error box below
# them: reversed.
wait_until "the final instructions" screen_has "Please perform the following steps:" || exit 1
read -r row col <<<"$(where "Please perform the following steps:")"
expect_look "$row" "$col" "P 0 0" "the final instructions"
key_at_tone 10 Enter
box_text="Insert ZOR Vexa Remedial Patchwork Diskette 1 into drive A:"
wait_until "the diskette box" screen_has "$box_text" || exit 1
read -r row col <<<"$(where "$box_text")"
expect_look "$row" "$col" "I 0 1" "the diskette box"
expect_look "$row" 0 "  0 0" "the screen left of the diskette box"
ln -sfn ../diskettes/patchwork-1 "$machine/dosdevices/a:"
key_at_tone 11 Enter
wait_until "the end" has_exited || exit 1
[ "$(exit_code)" = 0 ] || fail "exit code $(exit_code), expected 0"

# From the first byte to the last, not one colour: only resets, bold,
# blink and reverse.
colours=$(sent_sgr | tr ';:' '\n\n' | grep -vxE '0?|1|5|7' | sort -u | tr '\n' ' ')
[ -z "$colours" ] || fail "SGR parameters other than 0, 1, 5 and 7 were sent: $colours"
sent_sgr | grep -qxE '0;7|0;1;7' || fail "nothing was sent in reverse video"
echo "SGR sequences sent: $(sent_sgr | sort | uniq -c | tr -s ' \n' ' ')"

finish
