// What the operator's terminal can show: its terminfo entry, found by the
// name in TERM, says whether it has colours and whether it can place its
// cursor; NO_COLOR, when set to anything, asks for no colours whatever the
// terminal has.
#pragma once

#include <string>

namespace vexa {

struct TerminalKind {
  // The value of TERM, for naming the terminal when it is refused.
  std::string name;
  // Attributes as SGR colours; without them, as intensity and reverse
  // video only.
  bool colours = true;
  // The screen is drawn by placing the cursor on each changed cell; a
  // terminal that cannot do that cannot show it.
  bool cursor_addressing = true;
  // The Linux console takes the tone's pitch and length by escape codes.
  bool linux_console = false;
};

// The kind of terminal that `term` and `no_color`, the values of TERM and
// NO_COLOR (nullptr when unset), describe. A TERM that is unset, empty or
// without a terminfo entry here is taken for what nearly every terminal
// today is, one with colours and cursor addressing, as the installer has
// always drawn; colours come from an entry with at least eight of them.
// NO_COLOR counts only when it is not empty.
TerminalKind DescribeTerminal(const char* term, const char* no_color);

// Whether the terminal TERM names can place its cursor, as a full-screen
// run needs; false only when its terminfo entry says it cannot (dumb).
bool TerminalCanAddressCursor(const char* term);

}  // namespace vexa
