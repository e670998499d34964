/*
 * Keeps the 80x25 model up to date as text, scrolls and runs of cells are drawn on it. Drawing
 * goes through active(), so while the pop-up is up the normal page stays untouched. Public
 * operations finish their work before calling Changed(), while PutGlyph, LineFeed and ScrollUp
 * stay silent, so a long text is announced once. The current colour belongs to neither page and
 * carries over between them.
 */
#include "platform/screen.h"

#include <algorithm>

namespace vexa {

Screen::Screen() {
  for (auto& row : normal_.cells) row.fill(Cell{});
  popup_ = normal_;
}

void Screen::ClearRegion(int top, int left, int bottom, int right, int lines, Cell fill) {
  // The values are the 16-bit words the program passes: -1 is 0xFFFF, past
  // every row, column and height, so a bottom or right of -1 is the last row
  // or column and a count of -1 clears the rectangle.
  const auto word = [](int value) { return static_cast<int>(static_cast<uint16_t>(value)); };
  top = word(top);
  left = word(left);
  bottom = std::min(word(bottom), kRows - 1);
  right = std::min(word(right), kColumns - 1);
  lines = word(lines);
  // A top or left of -1 has become 65535 and is not clamped, so it makes the rectangle empty and
  // nothing is announced.
  if (top > bottom || left > right || lines == 0) return;
  ScrollUp(top, left, bottom, right, lines, fill);
  Changed();
}

void Screen::ScrollUp(int top, int left, int bottom, int right, int lines, Cell fill) {
  const int height = bottom - top + 1;
  lines = std::min(lines, height);
  auto& cells = active().cells;
  // Top to bottom, so a source row is read before it is overwritten. For rows 0 to 24 and one
  // line, row 0 takes row 1, and row 24, whose source would be 25, takes the fill.
  for (int row = top; row <= bottom; ++row) {
    const int source = row + lines;
    for (int col = left; col <= right; ++col) {
      cells[row][col] = source <= bottom ? cells[source][col] : fill;
    }
  }
}

void Screen::SetCursorPosition(int row, int column) {
  active().cursor = {std::clamp(row, 0, kRows - 1), std::clamp(column, 0, kColumns - 1)};
  Changed();
}

void Screen::LineFeed() {
  auto& page = active();
  if (page.cursor.row < kRows - 1) {
    ++page.cursor.row;
    return;
  }
  // At the bottom a line feed scrolls the whole screen up, as a teletype does;
  // the new line takes the current colour.
  ScrollUp(0, 0, kRows - 1, kColumns - 1, 1, Cell{' ', current_attr_});
}

void Screen::PutGlyph(uint8_t ch) {
  auto& page = active();
  page.cells[page.cursor.row][page.cursor.column] = Cell{ch, current_attr_};
  // Wraps as soon as column 79 is filled, so a glyph in the bottom right corner scrolls the screen
  // at once.
  if (++page.cursor.column == kColumns) {
    page.cursor.column = 0;
    LineFeed();
  }
}

void Screen::WriteTty(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<uint8_t>(text[i]);
    if (ch == '\r') {
      active().cursor.column = 0;
      continue;
    }
    if (ch == '\n') {
      LineFeed();
      continue;
    }
    if (ch == 0x1B) {
      const auto rest = text.substr(i);
      const auto match =
          std::find_if(kColourSequences.begin(), kColourSequences.end(),
                       [&](const ColourSequence& s) { return rest.starts_with(s.text); });
      if (match != kColourSequences.end()) {
        current_attr_ = match->attr;
        // The loop's own ++i takes the last byte: a 10-byte match adds 9 here. An ESC that starts
        // no known sequence is drawn as a glyph.
        i += match->text.size() - 1;
        continue;
      }
    }
    PutGlyph(ch);
  }
  Changed();
}

void Screen::WriteGlyphs(std::string_view text) {
  for (const char ch : text) PutGlyph(static_cast<uint8_t>(ch));
  Changed();
}

void Screen::WriteAttributeRun(uint8_t attr, int count, int row, int column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return;
  auto& cells = active().cells;
  // Runs continue into the next row and stop at the last cell: 20 cells from row 24, column 70
  // cover positions 1990 to 1999.
  for (int pos = row * kColumns + column,
           end = std::min(pos + std::max(count, 0), kRows * kColumns);
       pos < end; ++pos) {
    cells[pos / kColumns][pos % kColumns].attr = attr;
  }
  Changed();
}

void Screen::WriteCellRun(Cell cell, int count, int row, int column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return;
  auto& cells = active().cells;
  for (int pos = row * kColumns + column,
           end = std::min(pos + std::max(count, 0), kRows * kColumns);
       pos < end; ++pos) {
    cells[pos / kColumns][pos % kColumns] = cell;
  }
  Changed();
}

void Screen::BeginPopUp() {
  // Copying again would wipe what is already drawn on the pop-up.
  if (popup_active_) return;
  popup_ = normal_;
  popup_active_ = true;
  Changed();
}

void Screen::EndPopUp() {
  popup_active_ = false;
  Changed();
}

std::string Screen::RowText(int row) const {
  std::string text;
  text.reserve(kColumns);
  for (const Cell& cell : visible()[row]) text.push_back(static_cast<char>(cell.ch));
  return text;
}

std::string Screen::Text() const {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    // A cell may itself hold 0x0A, so row r is found at offset r * 81, not by counting newlines.
    if (row) text.push_back('\n');
    text += RowText(row);
  }
  return text;
}

}  // namespace vexa
