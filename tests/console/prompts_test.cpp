/*
 * Checks how the console prompts look and behave by driving them through a rig that scripts the
 * keys and records the cursor, the screen cells and the tone count at a wait. The parameterised
 * tests share one order: build the rig for a display type, set the path insertion where one is
 * needed, place the cursor, queue the keys, run the prompt, then compare cells and answer code.
 * The keys are queued first because a prompt reads them before it returns. Expected positions and
 * attributes are literals, so a change to message text, box size or colours needs a matching
 * change in the tables.
 */
#include "console/prompts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "console/colours.h"
#include "console/output.h"
#include "platform/codepage.h"
#include "tests/support/run_rig.h"

namespace vexa::testing {
namespace {

using Position = std::pair<int, int>;

// High half first: 0x6F gives digits[6] and digits[15], so "6F". The braces build a string from
// the two characters.
std::string Hex(uint8_t value) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[value >> 4], digits[value & 15]};
}

// ---------------------------------------------------------------------------
// The cells of every prompt on both kinds of display, for every kind of key.

struct PromptCase {
  const char* name;
  int message;  // picks the attribute row
  // The cursor is put at column 0 of this row before ask runs, so wait_at depends on it.
  int show_row;
  std::function<void(Run&)> ask;
  CursorPosition wait_at;  // the blank between "[" and "]"
};

// The confirmation appears twice to show that its cells move with the starting row: from row 8 the
// blank is at (10, 53), from row 21 at (23, 53), two rows down both times. The row handed to
// AskConfirmation and AskReplaceReadOnly is the box's top, one below show_row.
const PromptCase kPrompts[] = {
    {"Install102",
     msg::kInstallQuestion,
     5,
     [](Run& r) { AskYesNo(r, msg::kInstallQuestion); },
     {5, 54}},
    {"Bypass37",
     msg::kBypassQuestion,
     5,
     [](Run& r) { AskYesNo(r, msg::kBypassQuestion); },
     {7, 42}},
    {"NextDrive57", msg::kDriveOffer, 5, [](Run& r) { AskYesNo(r, msg::kDriveOffer); }, {6, 59}},
    {"BypassPath73",
     msg::kBypassConfirmQuestion,
     8,
     [](Run& r) { AskYesNo(r, msg::kBypassConfirmQuestion); },
     {8, 59}},
    {"Confirm38Row9", msg::kAreYouSure, 8, [](Run& r) { AskConfirmation(r, 9); }, {10, 53}},
    {"Confirm38Row22", msg::kAreYouSure, 21, [](Run& r) { AskConfirmation(r, 22); }, {23, 53}},
    {"ReadOnly51", msg::kReadOnlyQuestion, 13, [](Run& r) { AskReplaceReadOnly(r, 14); }, {19, 56}},
};

struct DisplayCase {
  const char* name;
  uint16_t display_type;
  // Stated beside display_type rather than worked out from it, so the test does not repeat the
  // rule it is checking.
  bool monochrome;
};

const DisplayCase kDisplays[] = {
    {"Mono0", 0, true},
    {"Mono3", 3, true},
    {"Colour2", 2, false},
    {"Colour4", 4, false},
};

struct KeyCase {
  const char* name;
  uint8_t ch;
  uint8_t code;
};

// Either case of a letter gives the same code. Enter, Esc and a key without a character all count
// as kAnswerOther, so none of them stands for a default yes or no.
const KeyCase kKeys[] = {
    {"LowerY", 'y', kAnswerYes}, {"UpperY", 'Y', kAnswerYes},      {"LowerN", 'n', kAnswerNo},
    {"UpperN", 'N', kAnswerNo},  {"X", 'x', kAnswerOther},         {"Enter", '\r', kAnswerOther},
    {"Esc", 0x1B, kAnswerOther}, {"FunctionKey", 0, kAnswerOther}, {"Digit", '1', kAnswerOther},
};

// Inner, bracket and answer attributes, as the operator must see them.
AnswerAttributes Expected(int message, bool monochrome) {
  // The one message here whose attributes depend on the display. The numbers are compared as
  // literals, so the table's message constants must equal 38 and 51 to reach their own rows;
  // others fall through to the last line.
  if (message == 38)
    return monochrome ? AnswerAttributes{0x07, 0x0F, 0x0F} : AnswerAttributes{0x70, 0x7D, 0x70};
  if (message == 51) return {0x67, 0x6D, 0x6F};
  return {0x07, 0x0D, 0x0F};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes a failure show the case's name instead of a dump of the struct.
void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

// The parameter is one entry from each table, so 7 prompts, 4 displays and 9 keys make 252 tests.
class PromptCells : public ::testing::TestWithParam<std::tuple<PromptCase, DisplayCase, KeyCase>> {
};

TEST_P(PromptCells, CursorBracketsAnswerAndCode) {
  const auto& [prompt, display, key] = GetParam();
  RunRig rig(display.display_type);
  vexa::Run& run = rig.run;
  // A path this short leaves the read-only question on row 19. One that needs a second row would
  // push it to row 20 and break wait_at.
  run.insertions[6] = "C:\\VEXA\\DLL\\MODA.DLL";
  rig.screen.SetCursorPosition(prompt.show_row, 0);
  // A key without a character is told apart by its scan code, so the zero character gets 0x3B and
  // the others get 0.
  rig.keys.Press(Key{key.ch, static_cast<uint8_t>(key.ch == 0 ? 0x3B : 0)});

  prompt.ask(run);

  const AnswerAttributes want = Expected(prompt.message, display.monochrome);
  const auto [row, col] = prompt.wait_at;
  // Fatal on failure, because the next lines index the first recorded wait. It also proves that
  // one key settles the question.
  ASSERT_EQ(rig.watched.cursors.size(), 1u);
  EXPECT_EQ(rig.watched.cursors[0], prompt.wait_at);
  const CellGrid& before = rig.watched.grids[0];
  EXPECT_EQ(before[row][col - 1].ch, '[');
  EXPECT_EQ(before[row][col], (Cell{' ', want.inner}));
  EXPECT_EQ(before[row][col + 1].ch, ']');
  // One tone, and it came before the wait.
  EXPECT_EQ(rig.keys.tones_at_wait(), std::vector<int>{1});
  // Still one after the prompt has returned, so no further tone followed the key.
  EXPECT_EQ(rig.screen.tones(), 1);

  // After the key exactly the three cells changed: the brackets, and the
  // answer echoed as typed (not upper-cased) unless it moves the cursor.
  CellGrid want_after = before;
  // The expected grid starts as the screen at the wait and takes just these edits. With 'y' at the
  // install question the three cells become '[' in 0x0D, 'y' in 0x0F and ']' in 0x0D.
  want_after[row][col - 1].attr = want.brackets;
  want_after[row][col + 1].attr = want.brackets;
  want_after[row][col].attr = want.answer;
  // Enter leaves the blank in place with the answer attribute. A function key is echoed as
  // character 0, and Esc as 0x1B.
  if (key.ch != '\r') want_after[row][col].ch = key.ch;
  // The whole screen is compared, so a stray write far from the prompt fails too.
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const Cell got = rig.screen.At(r, c);
      const Cell& exp = want_after[r][c];
      EXPECT_EQ(got, exp) << "cell (" << r << ", " << c << ") is " << Hex(got.ch) << "/"
                          << Hex(got.attr) << ", want " << Hex(exp.ch) << "/" << Hex(exp.attr);
    }
  }
  EXPECT_EQ(run.answer_code, key.code);
  EXPECT_EQ(rig.keys.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllPrompts, PromptCells,
                         ::testing::Combine(::testing::ValuesIn(kPrompts),
                                            ::testing::ValuesIn(kDisplays),
                                            ::testing::ValuesIn(kKeys)),
                         [](const auto& info) {
                           // Gives names such as Install102_Mono0_LowerY. GoogleTest needs them
                           // unique and made of letters, digits and underscores, which limits what
                           // the name fields may hold.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Box painting: which cells take which attribute.

struct Rect {
  // All four edges are inclusive: {9, 21, 11, 57} covers 3 rows and 37 columns.
  int top, left, bottom, right;
  uint8_t attr;
};

struct BoxCase {
  const char* name;
  uint16_t display_type;
  int show_row;
  std::string path;  // %7
  std::function<void(Run&)> act;
  std::vector<Rect> painted;  // later rectangles override earlier ones
  // Left out of the region check, because the brackets and the answer take attributes of their
  // own.
  std::set<Position> prompt_cells;
};

// 20 characters, so after ten blanks it fills columns 10 to 29 of a single row.
const std::string kShortPath = "C:\\VEXA\\DLL\\MODA.DLL";
// Takes a second row after the ten blanks that precede it.
const std::string kLongPath =
    "C:\\VEXA\\A-RATHER-LONG-DIRECTORY-NAME\\ANOTHER-LONG-DIRECTORY-NAME\\THIRD-LEVEL-DIR\\MODA."
    "DLL";

std::vector<BoxCase> BoxCases() {
  auto confirm = [](Run& r) { AskConfirmation(r, 9); };
  auto read_only = [](Run& r) { AskReplaceReadOnly(r, 14); };
  auto error_box = [](int message, int rows) {
    // Captured by value, since the returned function runs long after error_box has ended.
    return [message, rows](Run& r) {
      ShowMessage(r, message);
      // The last argument is a count of rows, not a bottom row: 9 rows from row 6 end at row 14,
      // and 5 rows end at row 10.
      HighlightBox(r, r.scheme.error_box, 6, rows);
    };
  };
  // Left bracket, answer and right bracket. The long path moves the read-only question, and so its
  // three cells, from row 19 to row 20.
  const std::set<Position> confirm_cells{{10, 52}, {10, 53}, {10, 54}};
  const std::set<Position> short_cells{{19, 55}, {19, 56}, {19, 57}};
  const std::set<Position> long_cells{{20, 55}, {20, 56}, {20, 57}};
  // In the read-only cases the second rectangle is the path's own rows, painted 0x0F over the box
  // and beyond its sides, from column 0 to 78. It is row 17 for the short path and rows 17 and 18
  // for the long one.
  return {
      {"Confirm38Colour", 4, 8, "", confirm, {{9, 21, 11, 57, 0x70}}, confirm_cells},
      {"Confirm38Mono", 0, 8, "", confirm, {{9, 21, 11, 57, 0x07}}, confirm_cells},
      {"ReadOnly51ShortColour",
       4,
       13,
       kShortPath,
       read_only,
       {{14, 7, 20, 60, 0x60}, {17, 0, 17, 78, 0x0F}},
       short_cells},
      {"ReadOnly51ShortMono",
       3,
       13,
       kShortPath,
       read_only,
       {{14, 7, 20, 60, 0x07}, {17, 0, 17, 78, 0x0F}},
       short_cells},
      {"ReadOnly51LongColour",
       4,
       13,
       kLongPath,
       read_only,
       {{14, 7, 20, 60, 0x60}, {17, 0, 18, 78, 0x0F}},
       long_cells},
      {"ErrorBox64Colour", 4, 5, "", error_box(64, 9), {{6, 7, 14, 70, 0x47}}, {}},
      {"ErrorBox64Mono", 0, 5, "", error_box(64, 9), {{6, 7, 14, 70, 0x70}}, {}},
      {"ErrorBox72Colour", 4, 5, "", error_box(72, 5), {{6, 7, 10, 63, 0x47}}, {}},
  };
}

void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << c.name;
}

class BoxPainting : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxPainting, PaintsExactlyTheBoxRegion) {
  const BoxCase& box = GetParam();
  RunRig rig(box.display_type);
  vexa::Run& run = rig.run;
  run.insertions[6] = box.path;
  // Unpainted cells keep an attribute no painting uses: 0x22 where nothing
  // was written, 0x03 (the pop-up's cyan) where the message was.
  rig.screen.ClearAll(Cell{' ', 0x22});
  rig.screen.WriteTty(kCyanOnBlack);
  rig.screen.SetCursorPosition(box.show_row, 0);
  // Queued for every case, though just the prompts need an answer, so leftover keys are not
  // checked here.
  rig.keys.Type("n");

  box.act(run);

  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      if (box.prompt_cells.count({r, c})) continue;
      const uint8_t got = rig.screen.At(r, c).attr;
      // Stays empty when no rectangle covers the cell, which then must show one of the two
      // background attributes.
      std::optional<uint8_t> want;
      for (const Rect& rect : box.painted) {
        if (r >= rect.top && r <= rect.bottom && c >= rect.left && c <= rect.right) {
          // No break, so the last match wins: in ReadOnly51ShortColour cell (17, 30) is first 0x60
          // from the box, then 0x0F from the path row.
          want = rect.attr;
        }
      }
      if (want) {
        EXPECT_EQ(got, *want) << "cell (" << r << ", " << c << ")";
      } else {
        EXPECT_TRUE(got == 0x22 || got == 0x03)
            << "cell (" << r << ", " << c << ") painted " << Hex(got);
      }
    }
  }
  // The characters are the message's own; painting never touches them.
  if (!box.path.empty()) {
    // Ten blanks come first, so columns 10 to 19 hold the start of the path, "C:\VEXA\DL" for the
    // short one.
    EXPECT_EQ(rig.screen.RowText(17).substr(10, 10), box.path.substr(0, 10));
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, BoxPainting, ::testing::ValuesIn(BoxCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadOnlyPrompt, LongPathPushesTheQuestionDownOneRow) {
  RunRig rig;
  rig.run.insertions[6] = kLongPath;
  rig.screen.SetCursorPosition(13, 0);
  rig.keys.Type("y");
  AskReplaceReadOnly(rig.run, 14);
  // One row below the (19, 56) of the short path, in the same column. at() throws if no wait was
  // recorded, instead of reading past the end.
  EXPECT_EQ(rig.watched.cursors.at(0), (CursorPosition{20, 56}));
  EXPECT_EQ(rig.run.answer_code, kAnswerYes);
  EXPECT_EQ(rig.screen.At(20, 56), (Cell{'y', 0x6F}));
}

// ---------------------------------------------------------------------------
// The tone before every key read and the flush of typed-ahead keys.

TEST(WaitForEnter, SoundsTheToneBeforeEveryKeyUntilEnter) {
  RunRig rig;
  // Five keys: a letter, Esc, a blank, a key without a character, then Enter. The first four must
  // not end the wait.
  rig.keys.Type("a\x1b ").Press(Key{0, 0x48}).Type("\r");
  WaitForEnter(rig.run);
  // The tone count as it stood at each wait. A tone sounded after the key instead would start this
  // list at 0.
  EXPECT_EQ(rig.keys.tones_at_wait(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rig.keys.flushes(), 5);
  EXPECT_EQ(rig.keys.remaining(), 0u);
}

TEST(WaitForEnter, DropsKeysTypedBeforeTheFlush) {
  RunRig rig;
  // The early Enter was typed before the prompt: it must not end the wait.
  rig.keys.TypeAhead("\r\r").Type("x").TypeAhead("\r").Type("\r");
  WaitForEnter(rig.run);
  // The first flush drops two Enters and 'x' is read, which does not end the wait. The second
  // flush drops the third Enter, and the last one ends it. That makes three dropped keys and two
  // waits.
  EXPECT_EQ(rig.keys.dropped(), 3);
  EXPECT_EQ(rig.keys.waits(), 2);
}

TEST(PromptForEnter, ShowsTheFooterFromRow22ThenWaits) {
  RunRig rig;
  rig.keys.Type("q\r");
  PromptForEnter(rig.run);
  EXPECT_EQ(rig.screen.RowText(22), std::string(80, ' '));
  // The rule stops at 75 characters, so the last five columns of row 23 stay blank.
  EXPECT_EQ(rig.screen.RowText(23), std::string(75, '\xC4') + std::string(5, ' '));
  EXPECT_EQ(rig.screen.RowText(24).substr(0, 7), " Enter ");
  EXPECT_EQ(rig.keys.tones_at_wait(), (std::vector<int>{1, 2}));
}

TEST(Prompt, TypedAheadAnswerIsDroppedAndTheNextKeyCounts) {
  RunRig rig;
  rig.screen.SetCursorPosition(5, 0);
  rig.keys.TypeAhead("N").Type("y");
  AskYesNo(rig.run, msg::kInstallQuestion);
  EXPECT_EQ(rig.keys.dropped(), 1);
  // The dropped 'N' would have given kAnswerNo, so this code can come only from the 'y' typed at
  // the prompt.
  EXPECT_EQ(rig.run.answer_code, kAnswerYes);
  EXPECT_EQ(rig.screen.At(5, 54).ch, 'y');
}

// ---------------------------------------------------------------------------
// Double-byte answers.

struct DoubleByteCase {
  const char* name;
  FakeCountry country;
  std::function<void(Run&)> ask;
  int show_row;
  std::string keys;
  CursorPosition inner;
  std::string echoed;  // cells from the inner cell on, "]" included
  AnswerAttributes attrs;
  uint8_t code;
  // Bytes of keys that the prompt must leave in the queue. It also sets how many waits are
  // expected.
  size_t left_unread;
};

// The last case types the same bytes as TrailByteLooksLikeY on a single-byte code page: 0x82 is
// then the whole answer, and 'y' stays unread.
std::vector<DoubleByteCase> DoubleByteCases() {
  auto install = [](Run& r) { AskYesNo(r, msg::kInstallQuestion); };
  auto confirm = [](Run& r) { AskConfirmation(r, 22); };
  return {
      {"TwoCellsAndBracket",
       FakeCountry::DoubleByte(),
       install,
       5,
       "\x82\xA0",
       {5, 54},
       "\x82\xA0]",
       {0x07, 0x0D, 0x0F},
       kAnswerOther,
       0},
      // A trail byte in a-z is neither upper-cased nor taken for a letter.
      {"TrailByteLooksLikeY",
       FakeCountry::DoubleByte(),
       install,
       5,
       "\x82y",
       {5, 54},
       "\x82y]",
       {0x07, 0x0D, 0x0F},
       kAnswerOther,
       0},
      {"InTheConfirmationBox",
       FakeCountry::DoubleByte(),
       confirm,
       21,
       "\xE0\x40",
       {23, 53},
       "\xE0\x40]",
       {0x70, 0x7D, 0x70},
       kAnswerOther,
       0},
      // On a single-byte code page the same byte is a key of its own.
      {"SingleByteCodePage",
       FakeCountry::SingleByte(),
       install,
       5,
       "\x82y",
       {5, 54},
       "\x82]",
       {0x07, 0x0D, 0x0F},
       kAnswerOther,
       1},
  };
}

void PrintTo(const DoubleByteCase& c, std::ostream* os) {
  *os << c.name;
}

class DoubleByteAnswer : public ::testing::TestWithParam<DoubleByteCase> {};

TEST_P(DoubleByteAnswer, EchoesEveryByteAndJudgesTheWholeCharacter) {
  const DoubleByteCase& tc = GetParam();
  RunRig rig(4, tc.country);
  rig.screen.SetCursorPosition(tc.show_row, 0);
  rig.keys.Type(tc.keys);

  // The very first answer of the run: the tables are built by this prompt.
  tc.ask(rig.run);

  const auto [row, col] = tc.inner;
  EXPECT_EQ(rig.watched.cursors.at(0), tc.inner);
  // One wait for each byte read: two for a double-byte character, one when the second byte is left
  // in the queue.
  ASSERT_EQ(rig.watched.cursors.size(), 2u - tc.left_unread) << "keys read";
  EXPECT_EQ(rig.screen.At(row, col - 1), (Cell{'[', tc.attrs.brackets}));
  // Leaves out the closing bracket: 2 for a double-byte answer, 1 for a single byte.
  const size_t width = tc.echoed.size() - 1;
  for (size_t i = 0; i < width; ++i) {
    EXPECT_EQ(rig.screen.At(row, col + static_cast<int>(i)),
              (Cell{static_cast<uint8_t>(tc.echoed[i]), tc.attrs.answer}))
        << "answer cell " << i;
  }
  // A two-byte answer overwrites the old bracket cell, so the bracket has to be drawn again one
  // column further right, at column 56 for the install question.
  EXPECT_EQ(rig.screen.At(row, col + static_cast<int>(width)), (Cell{']', tc.attrs.brackets}));
  // The echo leaves the cursor after what it wrote: c, t and "]", or c.
  const int written = width == 2 ? 3 : 1;
  // From column 54 the cursor ends at 57 after a double-byte answer and at 55 after a single byte.
  EXPECT_EQ(rig.screen.GetCursorPosition(), (CursorPosition{row, col + written}));
  EXPECT_EQ(rig.run.answer_code, tc.code);
  EXPECT_EQ(rig.keys.remaining(), tc.left_unread);
  EXPECT_EQ(rig.screen.tones(), 1) << "no tone between the two bytes";
}

INSTANTIATE_TEST_SUITE_P(Answers, DoubleByteAnswer, ::testing::ValuesIn(DoubleByteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// How an upper-cased answer is judged against message 0's letters, including
// letters of a double-byte catalog.
TEST(AnswerCodeFor, ComparesTheLettersAtBytesZeroAndTwo) {
  struct Case {
    std::string letters, answer;
    uint8_t code;
  };
  // Yes is the pair at byte 0 and no the pair at byte 2. The answer 0x82 0xA0 shares the first
  // byte with both, so comparing one byte alone would wrongly match it.
  const std::string kana = "\x82\xCD\x82\xA2\r\n";
  // The "J N" rows show that the letters come from the text passed in, not from a fixed Y. The
  // last row would match if missing letters were read as zero bytes.
  const Case cases[] = {
      {"Y N\r\n", "Y", kAnswerYes},
      {"Y N\r\n", "N", kAnswerNo},
      {"Y N\r\n", " ", kAnswerOther},
      {"Y N\r\n", "\r", kAnswerOther},
      {"Y N\r\n", std::string(1, '\0'), kAnswerOther},
      {"J N\r\n", "Y", kAnswerOther},
      {"J N\r\n", "J", kAnswerYes},
      {"Y N\r\n", "\x82\xA0", kAnswerOther},
      {kana, "\x82\xCD", kAnswerYes},
      {kana, "\x82\xA2", kAnswerNo},
      {kana, "\x82\xA0", kAnswerOther},
      // A retrieval too short to hold the letters matches nothing.
      {"Y", "N", kAnswerOther},
      {"", std::string(1, '\0'), kAnswerOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerCodeFor(c.letters, c.answer), c.code)
        << "letters " << c.letters << " answer " << c.answer;
  }
}

TEST(AnswerAttributesFor, FollowTheMessageAndTheDisplay) {
  RunRig mono(3), colour(4);
  EXPECT_EQ(AnswerAttributesFor(mono.run, msg::kAreYouSure), (AnswerAttributes{0x07, 0x0F, 0x0F}));
  EXPECT_EQ(AnswerAttributesFor(colour.run, msg::kAreYouSure),
            (AnswerAttributes{0x70, 0x7D, 0x70}));
  // The display is asked each time, not the scheme chosen at start-up.
  colour.run.display.display_type = 0;
  EXPECT_EQ(AnswerAttributesFor(colour.run, msg::kAreYouSure),
            (AnswerAttributes{0x07, 0x0F, 0x0F}));
}

}  // namespace
}  // namespace vexa::testing
