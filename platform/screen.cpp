#include "platform/screen.h"

#include <algorithm>

namespace vexa {

Screen::Screen() {
  for (auto& row : normal_.cells) row.fill(Cell{});
  popup_ = normal_;
}

void Screen::ClearRegion(int top, int left, int bottom, int right, int lines, Cell fill) {
  if (bottom == -1 && right == -1 && lines == -1) {
    top = 0;
    left = 0;
    bottom = kRows - 1;
    right = kColumns - 1;
    lines = kRows;
  }
  top = std::clamp(top, 0, kRows - 1);
  bottom = std::clamp(bottom, 0, kRows - 1);
  left = std::clamp(left, 0, kColumns - 1);
  right = std::clamp(right, 0, kColumns - 1);
  if (top > bottom || left > right || lines <= 0) return;
  const int height = bottom - top + 1;
  lines = std::min(lines, height);
  auto& cells = active().cells;
  for (int row = top; row <= bottom; ++row) {
    const int source = row + lines;
    for (int col = left; col <= right; ++col) {
      cells[row][col] = source <= bottom ? cells[source][col] : fill;
    }
  }
  ++generation_;
}

void Screen::SetCursorPosition(int row, int column) {
  active().cursor = {std::clamp(row, 0, kRows - 1), std::clamp(column, 0, kColumns - 1)};
  ++generation_;
}

void Screen::LineFeed() {
  auto& page = active();
  if (page.cursor.row < kRows - 1) {
    ++page.cursor.row;
    return;
  }
  // At the bottom a line feed scrolls the whole screen up, as a teletype does;
  // the new line takes the current colour.
  ClearRegion(0, 0, kRows - 1, kColumns - 1, 1, Cell{' ', current_attr_});
}

void Screen::PutGlyph(uint8_t ch) {
  auto& page = active();
  page.cells[page.cursor.row][page.cursor.column] = Cell{ch, current_attr_};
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
        i += match->text.size() - 1;
        continue;
      }
    }
    PutGlyph(ch);
  }
  ++generation_;
}

void Screen::WriteAttributeRun(uint8_t attr, int count, int row, int column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return;
  auto& cells = active().cells;
  for (int pos = row * kColumns + column,
           end = std::min(pos + std::max(count, 0), kRows * kColumns);
       pos < end; ++pos) {
    cells[pos / kColumns][pos % kColumns].attr = attr;
  }
  ++generation_;
}

void Screen::WriteCellRun(Cell cell, int count, int row, int column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return;
  auto& cells = active().cells;
  for (int pos = row * kColumns + column,
           end = std::min(pos + std::max(count, 0), kRows * kColumns);
       pos < end; ++pos) {
    cells[pos / kColumns][pos % kColumns] = cell;
  }
  ++generation_;
}

void Screen::BeginPopUp() {
  if (popup_active_) return;
  popup_ = normal_;
  popup_active_ = true;
  ++generation_;
}

void Screen::EndPopUp() {
  popup_active_ = false;
  ++generation_;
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
    if (row) text.push_back('\n');
    text += RowText(row);
  }
  return text;
}

}  // namespace vexa
