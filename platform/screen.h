// The 25x80 text screen the program draws on: a normal screen and a pop-up
// screen of cells (a code page byte and a PC attribute), a cursor, the
// current colour and a count of tones. The real terminal renders this model;
// tests read it directly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

inline constexpr int kRows = 25;
inline constexpr int kColumns = 80;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CursorPosition {
  int row = 0;
  int column = 0;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// Start line, end line, width and attribute, 16 bits each. Attribute -1 hides
// the cursor; any other value shows it.
struct CursorShape {
  uint16_t start_line = 6;
  uint16_t end_line = 7;
  uint16_t width = 1;
  int16_t attribute = 0;
  bool hidden() const { return attribute == -1; }
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

using CellGrid = std::array<std::array<Cell, kColumns>, kRows>;

// Told after each change to what the screen shows (cells, cursor, cursor
// shape, which screen is up, tones), once the operation that made it is
// complete, so the model it reads is never half-written.
class ScreenObserver {
 public:
  virtual void ScreenChanged() = 0;

 protected:
  ~ScreenObserver() = default;
};

class Screen {
 public:
  Screen();

  // Scrolls the rectangle up by `lines`, filling the freed lines with `fill`.
  // A count at least the rectangle's height clears it; -1 for the count
  // clears it too, and -1 for bottom or right is the last row or column, so
  // bottom, right and lines all -1 mean the whole screen.
  void ClearRegion(int top, int left, int bottom, int right, int lines, Cell fill);
  void ClearAll(Cell fill) { ClearRegion(0, 0, -1, -1, -1, fill); }

  void SetCursorPosition(int row, int column);
  CursorPosition GetCursorPosition() const { return active().cursor; }

  // Writes at the cursor in the current colour. CR and LF move the cursor,
  // the four colour sequences set the colour, everything else is a glyph.
  void WriteTty(std::string_view text);
  // Writes every byte as its glyph, control bytes too, at the cursor in
  // the current colour: for text that came from outside the program.
  void WriteGlyphs(std::string_view text);
  void WriteAttributeRun(uint8_t attr, int count, int row, int column);
  void WriteCellRun(Cell cell, int count, int row, int column);

  CursorShape GetCursorShape() const { return cursor_shape_; }
  void SetCursorShape(CursorShape shape) {
    cursor_shape_ = shape;
    Changed();
  }

  // The pop-up starts as a copy of the normal screen and is what is shown
  // while active.
  void BeginPopUp();
  void EndPopUp();
  bool popup_active() const { return popup_active_; }

  void Tone() {
    ++tones_;
    Changed();
  }
  int tones() const { return tones_; }

  uint8_t current_attribute() const { return current_attr_; }
  void set_current_attribute(uint8_t attr) { current_attr_ = attr; }

  // Reading the model: the screen being shown, or either one by name.
  const CellGrid& visible() const { return active().cells; }
  const CellGrid& normal() const { return normal_.cells; }
  const CellGrid& popup() const { return popup_.cells; }
  CursorPosition visible_cursor() const { return active().cursor; }
  CursorPosition normal_cursor() const { return normal_.cursor; }
  Cell At(int row, int column) const { return visible()[row][column]; }

  // The characters of one row of the visible screen as code page bytes.
  std::string RowText(int row) const;
  // The visible screen's characters as 25 lines of 80 bytes joined by '\n'.
  std::string Text() const;
  // Counts the changes to what the screen shows, so a caller can tell that
  // nothing changed since it last looked.
  uint64_t generation() const { return generation_; }

  // One observer at a time (the run's console); nullptr for none.
  void set_observer(ScreenObserver* observer) { observer_ = observer; }
  ScreenObserver* observer() const { return observer_; }

 private:
  struct Page {
    CellGrid cells;
    CursorPosition cursor;
  };
  Page& active() { return popup_active_ ? popup_ : normal_; }
  const Page& active() const { return popup_active_ ? popup_ : normal_; }
  void PutGlyph(uint8_t ch);
  void LineFeed();
  // The scroll itself, on bounds already checked; tells no one.
  void ScrollUp(int top, int left, int bottom, int right, int lines, Cell fill);
  void Changed() {
    ++generation_;
    if (observer_ != nullptr) observer_->ScreenChanged();
  }

  Page normal_;
  Page popup_;
  bool popup_active_ = false;
  CursorShape cursor_shape_;
  uint8_t current_attr_ = 0x07;
  int tones_ = 0;
  uint64_t generation_ = 0;
  ScreenObserver* observer_ = nullptr;
};

// The program's four colour sequences and the attribute each sets.
struct ColourSequence {
  std::string_view text;
  uint8_t attr;
};
inline constexpr std::array<ColourSequence, 4> kColourSequences{{
    {"\x1b[1;37;40m", 0x0F},
    {"\x1b[0;36;40m", 0x03},
    {"\x1b[1;37;44m", 0x1F},
    {"\x1b[0;37;40m", 0x07},
}};

}  // namespace vexa
