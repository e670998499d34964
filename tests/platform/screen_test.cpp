#include "platform/screen.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Screen, TtyMovesOnCrLfAndTakesColourSequences) {
  Screen screen;
  screen.SetCursorPosition(5, 0);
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
  screen.WriteTty("xy");
  EXPECT_EQ(screen.At(23, 79).ch, 'x');
  EXPECT_EQ(screen.At(24, 0).ch, 'y');
  EXPECT_EQ(screen.GetCursorPosition(), (CursorPosition{24, 1}));
  EXPECT_NE(screen.RowText(0).substr(0, 3), "top");
}

TEST(Screen, ClearRegionScrollsTheRectangleByTheCount) {
  Screen screen;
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

TEST(Screen, PopUpCopiesTheNormalScreenAndLeavesItAlone) {
  Screen screen;
  screen.WriteTty("normal");
  screen.BeginPopUp();
  EXPECT_EQ(screen.RowText(0).substr(0, 6), "normal");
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
  EXPECT_EQ(screen.At(24, 79).attr, 0x70);
}

}  // namespace
}  // namespace vexa
