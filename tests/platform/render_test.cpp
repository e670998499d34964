#include "platform/render.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "tests/platform/vt_screen.h"

namespace vexa {
namespace {

using testing::VtScreen;

// A terminal that already shows `frame`, drawn the way the program draws
// its first frame.
VtScreen ShowingFrame(const Frame& frame) {
  VtScreen vt;
  vt.Feed(RenderUpdate(Frame{}, frame, RenderOptions{.full_redraw = true}));
  return vt;
}

Screen BusyScreen() {
  Screen screen;
  screen.ClearAll(Cell{' ', 0x11});
  screen.SetCursorPosition(0, 0);
  screen.WriteTty("\x1b[1;37;44mZOR \xC9\xCD\xBB \xDB\xDF");
  screen.SetCursorPosition(5, 0);
  screen.WriteTty("\x1b[0;36;40mIs it being installed ? (y/n). . .   [ ]");
  screen.WriteAttributeRun(0x0D, 1, 5, 52);
  screen.WriteAttributeRun(0x8F, 3, 7, 10);
  // The bottom-right cell: where a careless renderer scrolls the screen.
  screen.WriteCellRun(Cell{'#', 0x47}, 1, 24, 79);
  screen.SetCursorPosition(5, 54);
  return screen;
}

TEST(Render, SgrFollowsThePcColourOrder) {
  const struct {
    uint8_t attr;
    const char* sgr;
  } cases[] = {
      {0x07, "\x1b[0;37;40m"}, {0x0F, "\x1b[0;97;40m"},   {0x1F, "\x1b[0;97;44m"},
      {0x03, "\x1b[0;36;40m"}, {0x01, "\x1b[0;34;40m"},   {0x02, "\x1b[0;32;40m"},
      {0x04, "\x1b[0;31;40m"}, {0x05, "\x1b[0;35;40m"},   {0x06, "\x1b[0;33;40m"},
      {0x0D, "\x1b[0;95;40m"}, {0x0E, "\x1b[0;93;40m"},   {0x08, "\x1b[0;90;40m"},
      {0x47, "\x1b[0;37;41m"}, {0x70, "\x1b[0;30;47m"},   {0x60, "\x1b[0;30;43m"},
      {0x11, "\x1b[0;34;44m"}, {0x8F, "\x1b[0;5;97;40m"}, {0xF0, "\x1b[0;5;30;47m"},
      {0x30, "\x1b[0;30;46m"}, {0x52, "\x1b[0;32;45m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SgrFor(c.attr), c.sgr) << "attribute 0x" << std::hex << int(c.attr);
  }
}

TEST(Render, AFullFrameShowsEveryCellWithItsGlyphAndColour) {
  Screen screen = BusyScreen();
  // Every byte once, the control range included: each must arrive as its
  // glyph, never as the control byte itself.
  for (int b = 0; b < 256; ++b) screen.WriteCellRun(Cell{uint8_t(b), 0x07}, 1, 10 + b / 80, b % 80);
  const Frame frame = CaptureFrame(screen);
  const std::string bytes = RenderUpdate(Frame{}, frame, RenderOptions{.full_redraw = true});
  VtScreen vt;
  vt.Feed(bytes);
  EXPECT_TRUE(vt.errors().empty()) << vt.errors().front();
  EXPECT_EQ(vt.DiffersFrom(frame.cells), "");
  EXPECT_EQ(vt.clears(), 1);
  EXPECT_EQ(vt.RowText(0), "ZOR ╔═╗ █▀");
  EXPECT_EQ(vt.At(10, 1).glyph, U'☺');
  EXPECT_EQ(vt.At(10 + 0x7F / 80, 0x7F % 80).glyph, U'⌂');
  EXPECT_EQ((vt.row()), 5);
  EXPECT_EQ((vt.column()), 54);
  EXPECT_TRUE(vt.cursor_visible());
  EXPECT_EQ(vt.bells(), 0);
  // Colours are sent when they change along the screen, not for every cell.
  int changes = 0;
  int last = -1;
  for (const auto& row : frame.cells) {
    for (const Cell& cell : row) {
      if (cell.attr != last) ++changes;
      last = cell.attr;
    }
  }
  int sgr = 0;
  for (size_t at = bytes.find("\x1b[0;"); at != std::string::npos;
       at = bytes.find("\x1b[0;", at + 1)) {
    ++sgr;
  }
  EXPECT_EQ(sgr, changes);
}

TEST(Render, AnUpdateWritesOnlyTheChangedCells) {
  Screen screen = BusyScreen();
  const Frame before = CaptureFrame(screen);
  VtScreen vt = ShowingFrame(before);

  screen.SetCursorPosition(5, 54);
  screen.WriteTty("Y");
  screen.WriteAttributeRun(0x0F, 1, 5, 54);
  screen.WriteCellRun(Cell{'x', 0x07}, 1, 12, 79);  // the last column, then
  screen.WriteCellRun(Cell{'y', 0x07}, 1, 13, 0);   // the next row's first
  screen.WriteCellRun(Cell{'z', 0x70}, 1, 20, 40);
  const Frame after = CaptureFrame(screen);
  const std::string bytes = RenderUpdate(before, after, RenderOptions{});
  vt.Feed(bytes);

  EXPECT_TRUE(vt.errors().empty()) << vt.errors().front();
  EXPECT_EQ(vt.DiffersFrom(after.cells), "");
  EXPECT_EQ(vt.glyphs_written(), 2000 + 4);
  EXPECT_EQ(vt.clears(), 1);
  EXPECT_EQ(vt.row(), 5);
  EXPECT_EQ(vt.column(), 55);
  EXPECT_TRUE(vt.cursor_visible());
}

TEST(Render, NothingChangedSendsNothing) {
  const Frame frame = CaptureFrame(BusyScreen());
  EXPECT_EQ(RenderUpdate(frame, frame, RenderOptions{}), "");
}

TEST(Render, CursorMovesAndShowsAsTheModelSays) {
  Screen screen = BusyScreen();
  const Frame shown = CaptureFrame(screen);

  screen.SetCursorPosition(8, 0);
  Frame moved = CaptureFrame(screen);
  EXPECT_EQ(RenderUpdate(shown, moved, RenderOptions{}), "\x1b[9;1H");

  CursorShape hidden = screen.GetCursorShape();
  hidden.attribute = -1;
  screen.SetCursorShape(hidden);
  const Frame hid = CaptureFrame(screen);
  EXPECT_EQ(RenderUpdate(moved, hid, RenderOptions{}), "\x1b[?25l");

  // Drawn while hidden, the cursor stays hidden and is not shown to draw.
  screen.WriteCellRun(Cell{'!', 0x07}, 1, 0, 0);
  const Frame drawn_hidden = CaptureFrame(screen);
  VtScreen vt = ShowingFrame(hid);
  EXPECT_FALSE(vt.cursor_visible());
  vt.Feed(RenderUpdate(hid, drawn_hidden, RenderOptions{}));
  EXPECT_FALSE(vt.cursor_visible());
  EXPECT_EQ(vt.row(), 8);
  EXPECT_EQ(vt.column(), 0);
  EXPECT_EQ(vt.DiffersFrom(drawn_hidden.cells), "");
}

TEST(Render, EachNewToneIsOneBell) {
  Screen screen;
  const Frame before = CaptureFrame(screen);
  screen.Tone();
  screen.Tone();
  const Frame after = CaptureFrame(screen);
  EXPECT_EQ(RenderUpdate(before, after, RenderOptions{}), "\a\a");
  EXPECT_EQ(RenderUpdate(before, after, RenderOptions{.linux_console = true}),
            "\x1b[10;800]\x1b[11;425]\a\a");
  // A redraw repaints; it does not sound the tones again.
  VtScreen vt;
  vt.Feed(RenderUpdate(after, after, RenderOptions{.full_redraw = true, .linux_console = true}));
  EXPECT_EQ(vt.bells(), 0);
  EXPECT_TRUE(vt.tone_settings().empty());
}

TEST(Render, ThePopUpShowsWhileActiveAndTheNormalScreenComesBack) {
  Screen screen;
  screen.WriteTty("normal screen");
  const Frame normal = CaptureFrame(screen);
  VtScreen vt = ShowingFrame(normal);

  screen.BeginPopUp();
  screen.ClearAll(Cell{' ', 0x11});
  screen.SetCursorPosition(3, 3);
  screen.WriteTty("pop-up");
  const Frame popup = CaptureFrame(screen);
  vt.Feed(RenderUpdate(normal, popup, RenderOptions{}));
  EXPECT_EQ(vt.DiffersFrom(popup.cells), "");

  screen.EndPopUp();
  const Frame back = CaptureFrame(screen);
  vt.Feed(RenderUpdate(popup, back, RenderOptions{}));
  EXPECT_EQ(vt.DiffersFrom(normal.cells), "");
  EXPECT_EQ(vt.RowText(0), "normal screen");
  EXPECT_EQ(vt.column(), 13);
  EXPECT_TRUE(vt.errors().empty());
}

TEST(Render, SmallTerminalNoticeAndRestore) {
  VtScreen vt(60, 20);
  vt.Feed(RenderSmallNotice(60, 20));
  EXPECT_TRUE(vt.errors().empty());
  EXPECT_EQ(vt.RowText(0), "Terminal too small.");
  EXPECT_EQ(vt.RowText(1), "Needs 80x25, has 60x20.");
  EXPECT_FALSE(vt.cursor_visible());

  EXPECT_EQ(RenderRestore(CursorPosition{8, 0}, false), "\x1b[0m\x1b[9;1H\x1b[?25h");
  EXPECT_EQ(RenderRestore(CursorPosition{0, 0}, true), "\x1b[0m\x1b[10]\x1b[11]\x1b[1;1H\x1b[?25h");
  EXPECT_EQ(RenderRestore(std::nullopt, false), "\x1b[0m\x1b[?25h");
}

}  // namespace
}  // namespace vexa
