#include "platform/console.h"

#include <utility>
#include <vector>

namespace vexa {

Console::Console(Screen& screen, KeySource& keys, Display& display, Clock& clock,
                 LeadByteTest is_lead_byte)
    : screen_(screen),
      keys_(keys),
      display_(display),
      clock_(clock),
      is_lead_byte_(std::move(is_lead_byte)) {
  screen_.set_observer(this);
}

Console::~Console() {
  if (screen_.observer() == this) screen_.set_observer(nullptr);
}

void Console::Present() {
  display_.Present();
  presented_ = true;
  presented_at_ms_ = clock_.NowMs();
  presented_generation_ = screen_.generation();
}

void Console::KeepUp() {
  if (presented_ && screen_.generation() == presented_generation_ && !display_.NeedsRedraw()) {
    return;
  }
  if (presented_ && clock_.NowMs() - presented_at_ms_ < kProgressIntervalMs) return;
  Present();
}

Key Console::ReadKey() {
  Present();
  return keys_.WaitKey();
}

std::string Console::ReadLine(size_t size) {
  std::string line;
  // Where each character starts, so Backspace removes a double-byte
  // character whole.
  std::vector<size_t> starts;
  const size_t limit = size > 0 ? size - 1 : 0;
  // A key read as the second byte of a double-byte character that turned
  // out to be a control key: it acts in its own right. (A flag beside a
  // key rather than an optional: GCC 12 at -Os takes the optional's key for
  // one read uninitialised and stops the build.)
  Key pending;
  bool has_pending = false;
  for (;;) {
    const Key key = has_pending ? pending : ReadKey();
    has_pending = false;
    if (key.ch == 13) break;
    if (key.ch == 8) {
      if (line.empty()) continue;
      const size_t width = line.size() - starts.back();
      starts.pop_back();
      line.resize(line.size() - width);
      for (size_t i = 0; i < width; ++i) {
        CursorPosition at = screen_.GetCursorPosition();
        if (at.column > 0) {
          --at.column;
        } else if (at.row > 0) {
          --at.row;
          at.column = kColumns - 1;
        }
        screen_.SetCursorPosition(at.row, at.column);
        screen_.WriteCellRun(Cell{' ', screen_.current_attribute()}, 1, at.row, at.column);
      }
      continue;
    }
    if (key.ch == 0 || key.ch < 0x20) continue;
    std::string typed(1, static_cast<char>(key.ch));
    if (is_lead_byte_(key.ch)) {
      const Key trail = ReadKey();
      if (IsControlKey(trail)) {
        // A lead byte never pairs with a control key: the lone lead byte
        // goes, and Enter still ends the line.
        pending = trail;
        has_pending = true;
        continue;
      }
      typed.push_back(static_cast<char>(trail.ch));
    }
    if (line.size() + typed.size() > limit) {
      Beep();
      continue;
    }
    starts.push_back(line.size());
    line += typed;
    screen_.WriteGlyphs(typed);
  }
  line.push_back('\r');
  return line;
}

}  // namespace vexa
