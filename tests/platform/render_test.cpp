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

// ---------------------------------------------------------------------------
// Without colours.

TEST(MonochromeRender, SgrIsIntensityBlinkAndReverseOnly) {
  const struct {
    uint8_t attr;
    const char* sgr;
  } cases[] = {
      // Text on black: plain, or bold when bright.
      {0x07, "\x1b[0m"},
      {0x03, "\x1b[0m"},
      {0x00, "\x1b[0m"},
      {0x0F, "\x1b[0;1m"},
      {0x0D, "\x1b[0;1m"},
      // Any background: reverse, whichever of the two is lighter.
      {0x70, "\x1b[0;7m"},
      {0x60, "\x1b[0;7m"},
      {0x67, "\x1b[0;7m"},
      {0x47, "\x1b[0;7m"},
      {0x11, "\x1b[0;7m"},
      {0x1F, "\x1b[0;1;7m"},
      {0x7D, "\x1b[0;1;7m"},
      {0x6D, "\x1b[0;1;7m"},
      {0x6F, "\x1b[0;1;7m"},
      // Blink stays blink.
      {0x87, "\x1b[0;5m"},
      {0x8F, "\x1b[0;1;5m"},
      {0xF0, "\x1b[0;5;7m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MonochromeSgrFor(c.attr), c.sgr) << "attribute 0x" << std::hex << int(c.attr);
  }
  // No attribute at all sends a colour, or anything that hides a character.
  for (int a = 0; a < 256; ++a) {
    VtScreen vt = VtScreen::Monochrome();
    vt.Feed(MonochromeSgrFor(static_cast<uint8_t>(a)) + "x");
    EXPECT_TRUE(vt.errors().empty()) << "attribute 0x" << std::hex << a << ": " << vt.errors()[0];
    EXPECT_EQ(vt.At(0, 0).glyph, U'x');
  }
}

// Writes `text` (code page bytes) at a row and column in one attribute.
void Put(Screen& screen, int row, int column, std::string_view text, uint8_t attr) {
  for (size_t i = 0; i < text.size(); ++i) {
    screen.WriteCellRun(Cell{static_cast<uint8_t>(text[i]), attr}, 1, row,
                        column + static_cast<int>(i));
  }
}

// A box of `attr` from `first_row` to `last_row`, columns 10 to 49, its
// borders and one line of text.
void Box(Screen& screen, int first_row, int last_row, uint8_t attr, std::string_view text) {
  for (int row = first_row; row <= last_row; ++row) {
    const bool edge = row == first_row || row == last_row;
    const char* left = row == first_row ? "\xC9" : row == last_row ? "\xC8" : "\xBA";
    const char* right = row == first_row ? "\xBB" : row == last_row ? "\xBC" : "\xBA";
    Put(screen, row, 10, left, attr);
    Put(screen, row, 11, std::string(38, edge ? '\xCD' : ' '), attr);
    Put(screen, row, 49, right, attr);
  }
  Put(screen, first_row + 1, 12, text, attr);
}

// The program's boxes and prompts in the colours they are drawn in: a
// question on black with its brackets and answer, the confirmation box,
// the read-only question's two boxes with the path between them, an error
// box, the title screen's blue fill and a black fill with characters left
// in them, and a blinking cell.
Screen BoxesScreen() {
  Screen screen;
  Put(screen, 0, 0, "Replace ? (y/n). . .   ", 0x03);
  Put(screen, 0, 23, "[", 0x0D);
  Put(screen, 0, 24, "n", 0x0F);
  Put(screen, 0, 25, "]", 0x0D);

  Box(screen, 2, 4, 0x70, "Are you sure ? (y/n). . .   [ ]");
  Put(screen, 3, 40, "[", 0x7D);
  Put(screen, 3, 42, "]", 0x7D);

  Box(screen, 6, 8, 0x60, "A READ-ONLY file was found.");
  Put(screen, 9, 0, std::string(79, ' '), 0x0F);
  Put(screen, 9, 10, "C:\\VEXA\\BIN\\MODB.EXE", 0x0F);
  Box(screen, 10, 12, 0x60, "Do you want the file replaced ? [ ]");
  Put(screen, 11, 44, "[", 0x6D);
  Put(screen, 11, 45, "y", 0x6F);
  Put(screen, 11, 46, "]", 0x6D);

  Box(screen, 14, 18, 0x47, "Insert the diskette into drive A:");

  Put(screen, 20, 0, std::string(80, ' '), 0x11);
  Put(screen, 20, 5, "Fix Module Installer", 0x1F);
  Put(screen, 20, 60, "x", 0x11);
  Put(screen, 21, 0, std::string(80, ' '), 0x00);
  Put(screen, 21, 60, "o", 0x00);
  Put(screen, 23, 0, "Blinking", 0x8F);
  screen.SetCursorPosition(0, 24);
  return screen;
}

TEST(MonochromeRender, EveryBoxAndPromptStaysReadable) {
  const Frame frame = CaptureFrame(BoxesScreen());
  VtScreen vt = VtScreen::Monochrome();
  vt.Feed(RenderUpdate(Frame{}, frame, RenderOptions{.full_redraw = true, .monochrome = true}));
  // No colour was sent: the terminal fails on any.
  ASSERT_TRUE(vt.errors().empty()) << vt.errors().front();
  // Every character shows, those in the fills of equal colours too.
  EXPECT_EQ(vt.GlyphsDifferFrom(frame.cells), "");
  EXPECT_EQ(vt.At(20, 60).glyph, U'x');
  EXPECT_EQ(vt.At(21, 60).glyph, U'o');

  const auto look = [&](int row, int column) { return vt.At(row, column).look; };
  const auto reverse = [&](int row, int column) {
    return (look(row, column) & VtScreen::kReverse) != 0;
  };
  // Each box is one reversed block, its prompt inside included, on a
  // screen that is not reversed around it.
  const struct {
    const char* name;
    int first_row;
    int last_row;
  } boxes[] = {
      {"confirmation", 2, 4},
      {"read-only, first", 6, 8},
      {"read-only, second", 10, 12},
      {"error", 14, 18},
  };
  for (const auto& box : boxes) {
    for (int row = box.first_row; row <= box.last_row; ++row) {
      for (int column = 10; column <= 49; ++column) {
        EXPECT_TRUE(reverse(row, column)) << box.name << " box at " << row << "," << column;
      }
      EXPECT_FALSE(reverse(row, 9)) << box.name << " box, left of row " << row;
      EXPECT_FALSE(reverse(row, 50)) << box.name << " box, right of row " << row;
    }
    EXPECT_FALSE(reverse(box.first_row - 1, 20)) << box.name << " box, above";
  }
  // The read-only copy's path between the two boxes is no part of them, and
  // stands out from the plain screen.
  EXPECT_FALSE(reverse(9, 10));
  EXPECT_EQ(look(9, 10), VtScreen::kBold);
  // The brackets stand out from the text around them, on black and inside
  // each box, and so does the answer given.
  const struct {
    const char* name;
    int row;
    int left;
    int right;
  } brackets[] = {{"question", 0, 23, 25}, {"confirmation", 3, 40, 42}, {"read-only", 11, 44, 46}};
  for (const auto& b : brackets) {
    EXPECT_NE(look(b.row, b.left), look(b.row, b.left - 1)) << b.name << " left bracket";
    EXPECT_NE(look(b.row, b.right), look(b.row, b.right + 1)) << b.name << " right bracket";
    EXPECT_EQ(look(b.row, b.left), look(b.row, b.right)) << b.name << " brackets";
  }
  EXPECT_NE(look(3, 41), look(3, 40)) << "the confirmation's blank";
  EXPECT_NE(look(0, 24), look(0, 22)) << "the answer on black";
  EXPECT_NE(look(11, 45), look(11, 43)) << "the read-only answer";
  // The title screen is one block too; its text stands out on it.
  EXPECT_TRUE(reverse(20, 0));
  EXPECT_TRUE(reverse(20, 5));
  EXPECT_NE(look(20, 5), look(20, 4));
  EXPECT_FALSE(reverse(21, 0));
  EXPECT_EQ(look(23, 0), VtScreen::kBold | VtScreen::kBlink);
}

TEST(MonochromeRender, AnUpdateSendsOnlyWhatLooksDifferent) {
  Screen screen;
  Put(screen, 0, 0, "Replace ? (y/n). . .   ", 0x03);
  Put(screen, 0, 23, "[", 0x0D);
  Put(screen, 0, 25, "]", 0x0D);
  screen.SetCursorPosition(0, 24);
  const Frame question = CaptureFrame(screen);
  const RenderOptions mono{.monochrome = true};

  // The answer typed, bright, and the cursor after it.
  Put(screen, 0, 24, "y", 0x0F);
  screen.SetCursorPosition(0, 25);
  const Frame answered = CaptureFrame(screen);
  EXPECT_EQ(RenderUpdate(question, answered, mono), "\x1b[?25l\x1b[0;1my\x1b[?25h");

  // Cyan text turned light grey looks the same without colours: nothing
  // to send, where the colour terminal repaints it.
  screen.WriteAttributeRun(0x07, 23, 0, 0);
  const Frame greyed = CaptureFrame(screen);
  EXPECT_EQ(RenderUpdate(answered, greyed, mono), "");
  EXPECT_NE(RenderUpdate(answered, greyed, RenderOptions{}), "");

  // A whole redraw starts from the terminal's defaults and sends no colour.
  VtScreen vt = VtScreen::Monochrome();
  vt.Feed(RenderUpdate(greyed, greyed, RenderOptions{.full_redraw = true, .monochrome = true}));
  EXPECT_TRUE(vt.errors().empty()) << vt.errors().front();
  EXPECT_EQ(vt.RowText(0), "Replace ? (y/n). . .   [y]");
  EXPECT_EQ(vt.At(0, 23).look, VtScreen::kBold);
  EXPECT_EQ(vt.At(0, 22).look, 0);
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
