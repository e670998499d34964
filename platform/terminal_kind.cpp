#include "platform/terminal_kind.h"

#include <optional>

// Last: the terminfo header names every capability as a macro.
#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace vexa {

namespace {

struct Entry {
  bool colours;
  bool cursor_addressing;
};

// What the terminfo entry named `term` says; nothing when there is no
// entry, or only one that describes no particular terminal.
std::optional<Entry> LookUpEntry(const char* term) {
  // The screen's size comes from the terminal itself; LINES and COLUMNS
  // are none of the library's business here.
  use_env(false);
  // The entry is read into a description of its own and dropped again, so
  // nothing of it outlives the question.
  TERMINAL* const before = set_curterm(nullptr);
  int found = 0;
  // Without `found` the library would print and end the process. A
  // hard-copy terminal's entry is loaded and refused at once; it is read
  // all the same, as it says what the terminal cannot do.
  setupterm(term, -1, &found);
  std::optional<Entry> entry;
  if (cur_term != nullptr) {
    const char* const cup = tigetstr("cup");
    entry =
        Entry{tigetnum("colors") >= 8, cup != nullptr && cup != reinterpret_cast<const char*>(-1)};
    del_curterm(cur_term);
  }
  set_curterm(before);
  return entry;
}

}  // namespace

TerminalKind DescribeTerminal(const char* term, const char* no_color) {
  TerminalKind kind;
  if (term != nullptr) kind.name = term;
  kind.linux_console = kind.name == "linux";
  if (!kind.name.empty()) {
    if (const auto entry = LookUpEntry(kind.name.c_str())) {
      kind.colours = entry->colours;
      kind.cursor_addressing = entry->cursor_addressing;
    }
  }
  if (no_color != nullptr && *no_color != '\0') kind.colours = false;
  return kind;
}

bool TerminalCanAddressCursor(const char* term) {
  return DescribeTerminal(term, nullptr).cursor_addressing;
}

}  // namespace vexa
