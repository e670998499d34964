/*
 * Drives the in-memory screen model through its write, clear and pop-up calls and reads the result
 * back cell by cell, with no terminal involved. Each test builds its own Screen, so no state
 * carries from one to the next. The cursor is the state that links the calls within a test:
 * WriteTty starts where SetCursorPosition or the previous write left it, while the run and clear
 * calls take explicit coordinates. Rectangle clearing is also checked from a table, against an
 * expectation computed separately for every cell.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Screen, TtyMovesOnCrLfAndTakesColourSequences) {
  Screen screen;
  screen.SetCursorPosition(5, 0);
  // The CR LF pair takes the cursor from (5,2) to (6,0). In the sequence, 1;37 gives bright white
  // (0x0F) and 44 a blue background (0x10), hence 0x1F for the 'c'.
  screen.WriteTty("ab\r\n\x1b[1;37;44mc");
  EXPECT_EQ(screen.At(5, 0), (Cell{'a', 0x07}));
  EXPECT_EQ(screen.At(6, 0), (Cell{'c', 0x1F}));
  EXPECT_EQ(screen.GetCursorPosition(), (CursorPosition{6, 1}));
  // An escape that starts no colour sequence is a glyph like any other.
  screen.WriteTty("\x1b[2J");
  EXPECT_EQ(screen.At(6, 1).ch, 0x1B);
}

TEST(Screen, TtyWrapsAtTheRightEdgeAndScrollsAtTheBottom) {
  Screen screen;
  screen.SetCursorPosition(0, 0);
  screen.WriteTty("top");
  screen.SetCursorPosition(24, 79);
  // 'x' fills the last cell, so 'y' needs a new row: everything moves up one, which puts 'x' on
  // row 23 and pushes "top" off the screen.
  screen.WriteTty("xy");
  EXPECT_EQ(screen.At(23, 79).ch, 'x');
  EXPECT_EQ(screen.At(24, 0).ch, 'y');
  EXPECT_EQ(screen.GetCursorPosition(), (CursorPosition{24, 1}));
  EXPECT_NE(screen.RowText(0).substr(0, 3), "top");
}

TEST(Screen, ClearRegionScrollsTheRectangleByTheCount) {
  Screen screen;
  // Rows 6 to 12 get the digits '0' to '6', so after a scroll by one row 6 must show '1', row 11
  // '6', and row 12 the fill. Row 13 lies just outside the rectangle and must not move.
  for (int row = 6; row <= 12; ++row) {
    screen.SetCursorPosition(row, 0);
    screen.WriteTty(std::string(1, static_cast<char>('0' + row - 6)));
  }
  screen.SetCursorPosition(13, 0);
  screen.WriteTty("prompt");
  screen.ClearRegion(6, 0, 12, 79, 1, Cell{' ', 0x07});
  EXPECT_EQ(screen.At(6, 0).ch, '1');
  EXPECT_EQ(screen.At(11, 0).ch, '6');
  EXPECT_EQ(screen.At(12, 0).ch, ' ');
  EXPECT_EQ(screen.At(13, 0).ch, 'p');
  // A count at least the height clears; -1s clear everything.
  screen.ClearRegion(13, 0, 24, 79, 13, Cell{' ', 0x07});
  EXPECT_EQ(screen.At(13, 0).ch, ' ');
  screen.ClearAll(Cell{' ', 0x11});
  EXPECT_EQ(screen.At(24, 79), (Cell{' ', 0x11}));
}

// The arguments as the program passes them, and the rectangle and shift
// they stand for: -1 is the 16-bit 0xFFFF, past every row, column and height.
struct ClearCase {
  const char* name;
  int top, left, bottom, right, lines;
  // Expected: rows and columns moved, and by how many lines (0: untouched).
  int want_top, want_left, want_bottom, want_right, want_shift;
};

// The expected shift is capped at the rectangle's height: rows 22 to 24 with a count of 100 give
// 3. Where it is 0, the expected rectangle is not consulted.
const ClearCase kClearCases[] = {
    {"whole screen", 0, 0, -1, -1, -1, 0, 0, 24, 79, 25},
    {"count -1 clears the rectangle", 6, 0, 12, 79, -1, 6, 0, 12, 79, 7},
    {"bottom -1 is the last row", 20, 0, -1, 79, 1, 20, 0, 24, 79, 1},
    {"right -1 is the last column", 3, 40, 5, -1, 3, 3, 40, 5, 79, 3},
    {"bottom and right -1, a scroll", 10, 10, -1, -1, 2, 10, 10, 24, 79, 2},
    {"bottom and right -1, count -1", 13, 0, -1, -1, -1, 13, 0, 24, 79, 12},
    {"a count past the height clears", 22, 0, 24, 79, 100, 22, 0, 24, 79, 3},
    {"count 0 moves nothing", 0, 0, -1, -1, 0, 0, 0, 0, 0, 0},
    {"top below bottom moves nothing", 12, 0, 6, 79, 1, 0, 0, 0, 0, 0},
    {"top -1 lies past the screen", -1, 0, -1, 79, 1, 0, 0, 0, 0, 0},
};

TEST(Screen, ClearRegionTakesMinusOneAsThe16BitMaximum) {
  const Cell fill{' ', 0x1F};
  for (const ClearCase& c : kClearCases) {
    Screen screen;
    // Every row says which row it is, so a scroll shows where each came from.
    for (int row = 0; row < kRows; ++row) {
      screen.WriteCellRun(Cell{static_cast<uint8_t>('A' + row), 0x07}, kColumns, row, 0);
    }
    screen.ClearRegion(c.top, c.left, c.bottom, c.right, c.lines, fill);
    std::string wrong;
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        Cell want{static_cast<uint8_t>('A' + row), 0x07};
        const bool inside = c.want_shift > 0 && row >= c.want_top && row <= c.want_bottom &&
                            column >= c.want_left && column <= c.want_right;
        if (inside) {
          // With rows 20 to 24 and a shift of 1, row 20 expects the letter of row 21, while row 24
          // would need row 25, past the bottom, and so expects the fill.
          const int source = row + c.want_shift;
          want = source <= c.want_bottom ? Cell{static_cast<uint8_t>('A' + source), 0x07} : fill;
        }
        if (screen.At(row, column) != want && wrong.empty()) {
          wrong = "first wrong cell (" + std::to_string(row) + "," + std::to_string(column) + ")";
        }
      }
    }
    EXPECT_EQ(wrong, "") << c.name;
  }
}

TEST(Screen, PopUpCopiesTheNormalScreenAndLeavesItAlone) {
  Screen screen;
  screen.WriteTty("normal");
  screen.BeginPopUp();
  EXPECT_EQ(screen.RowText(0).substr(0, 6), "normal");
  // Writing over the same cells that hold "normal" would show up after EndPopUp if the two screens
  // shared storage.
  screen.SetCursorPosition(0, 0);
  screen.WriteTty("POPUP!");
  EXPECT_EQ(screen.RowText(0).substr(0, 6), "POPUP!");
  screen.EndPopUp();
  EXPECT_EQ(screen.RowText(0).substr(0, 6), "normal");
  EXPECT_EQ(screen.GetCursorPosition(), (CursorPosition{0, 6}));
}

TEST(Screen, AttributeRunsKeepCharactersAndWrapAlongRows) {
  Screen screen;
  screen.SetCursorPosition(3, 78);
  screen.WriteTty("abc");
  screen.WriteAttributeRun(0x47, 3, 3, 78);
  EXPECT_EQ(screen.At(3, 78), (Cell{'a', 0x47}));
  EXPECT_EQ(screen.At(4, 0), (Cell{'c', 0x47}));
  screen.WriteCellRun(Cell{'[', 0x0D}, 1, 9, 0);
  EXPECT_EQ(screen.At(9, 0), (Cell{'[', 0x0D}));
  // Runs past the last cell stop there.
  screen.WriteAttributeRun(0x70, 500, 24, 0);
  // Only 80 cells remain from (24,0), far fewer than the 500 asked for.
  EXPECT_EQ(screen.At(24, 79).attr, 0x70);
}

}  // namespace
}  // namespace vexa
