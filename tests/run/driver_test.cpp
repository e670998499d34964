// Whole runs through the driver: the install question, the title screen and
// what each way out leaves behind.
#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

// A cell matches only if both its character and its attribute do, so a space left in another
// colour counts as not cleared.
bool AllBlank(const Harness& h, uint8_t attr) {
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kColumns; ++col) {
      if (h.At(row, col) != Cell{' ', attr}) return false;
    }
  }
  return true;
}

// The harness is built from the machine, so machine must stay declared before h. SetUp fills the
// machine after both exist and before a test calls Run.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { BuildPassingMachine(machine); }
  TestMachine machine;
  Harness h{machine};
};

// With no keys scripted, the run throws at its first wait, which leaves the question on the screen
// to be inspected. The brackets stand in columns 53 and 55, so the cursor belongs in column 54.
TEST_F(DriverTest, InstallQuestionWaitsInsideTheBrackets) {
  EXPECT_THROW(h.Run(), ScriptExhausted);
  EXPECT_EQ(h.RowText(5), "Is Remedial Patchwork being installed ? (y/n). . .   [ ]");
  EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{5, 54}));
  EXPECT_FALSE(h.screen.GetCursorShape().hidden());
  EXPECT_EQ(h.keys.tones_at_wait(), std::vector<int>{1});
}

TEST_F(DriverTest, NoAnswerEndsWithCodeTwoOnAClearedScreen) {
  // Taken before the run and compared at the end, to show that answering no leaves drive C: as it
  // was.
  const std::string before = machine.Snapshot('C');
  h.keys.Type("n");
  EXPECT_EQ(h.Run(), 2);
  EXPECT_TRUE(AllBlank(h, 0x07));
  EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{0, 0}));
  EXPECT_EQ(h.screen.current_attribute(), 0x07);
  EXPECT_FALSE(h.screen.GetCursorShape().hidden());
  EXPECT_FALSE(h.screen.popup_active());
  EXPECT_EQ(machine.Snapshot('C'), before);
}

TEST_F(DriverTest, TitleScreenFillsRowsZeroToTwentyAndHidesTheCursor) {
  h.keys.Type("y");
  EXPECT_THROW(h.Run(), ScriptExhausted);
  EXPECT_EQ(h.RowText(20), "                Press Enter (<─┘) to continue or Esc to cancel.");
  EXPECT_NE(h.ScreenText().find("ZOR Vexa Platform Line Remedial Patchwork Facility"),
            std::string::npos);
  // The cursor is parked at the start of row 21, just below the last title row, as well as being
  // hidden.
  EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{21, 0}));
  EXPECT_TRUE(h.screen.GetCursorShape().hidden());
}

TEST_F(DriverTest, ColourSchemeDecidesTheFillAndTheTitleColours) {
  struct Case {
    const char* conf;
    Cell fill;
    uint8_t text;
  };
  // The high half of an attribute is the background and the low half the text colour: 0x1F is
  // bright white on blue, and the fill 0x11 is blue on blue. Types 0 and 3 must give the same
  // black scheme.
  for (const Case& c : {Case{"display_type = 4\n", Cell{' ', 0x11}, 0x1F},
                        Case{"display_type = 0\n", Cell{' ', 0x00}, 0x0F},
                        Case{"display_type = 3\n", Cell{' ', 0x00}, 0x0F}}) {
    SCOPED_TRACE(c.conf);
    // Each case needs its own machine and harness, because the configuration has to be written
    // before the run starts and a finished run's screen must not carry over.
    TestMachine m;
    BuildPassingMachine(m);
    m.Conf(c.conf);
    Harness run(m);
    run.keys.Type("y");
    EXPECT_THROW(run.Run(), ScriptExhausted);
    EXPECT_EQ(run.At(24, 79), c.fill);
    // Column 16 is where "Press Enter" begins, after its 16 leading spaces.
    EXPECT_EQ(run.At(20, 16), (Cell{'P', c.text}));
  }
}

TEST_F(DriverTest, EscAtTheTitleEndsWithCodeOneAndOtherKeysOnlySoundTheTone) {
  h.keys.Type("y").Type("x").Press(Key{0, 0x48}).Type("\x1b");
  EXPECT_EQ(h.Run(), 1);
  // One tone at the question, then one before each of the three title keys.
  EXPECT_EQ(h.keys.tones_at_wait(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(AllBlank(h, 0x07));
  EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{0, 0}));
  EXPECT_EQ(h.screen.current_attribute(), 0x07);
  EXPECT_FALSE(h.screen.GetCursorShape().hidden());
}

TEST_F(DriverTest, KeysTypedAheadOfTheTitleAreDropped) {
  // The Enter typed before the title's flush must not pass the title screen.
  h.keys.Type("y").TypeAhead("\r").Type("\x1b");
  // Code 1 shows that Esc was read at the title; had the early Enter counted, the run would have
  // moved on before Esc arrived.
  EXPECT_EQ(h.Run(), 1);
  EXPECT_EQ(h.keys.dropped(), 1);
}

TEST_F(DriverTest, CompletedRunEndsWithCodeZeroLeavingColoursAndCursorAlone) {
  h.keys.Type(kCompleteRunKeys);
  EXPECT_EQ(h.Run(), 0);
  EXPECT_TRUE(h.screen.GetCursorShape().hidden());
  // Unlike the exits with codes 1 and 2, a completed run does not restore attribute 0x07 or show
  // the cursor again.
  EXPECT_NE(h.screen.current_attribute(), 0x07);
}

}  // namespace
}  // namespace vexa::testing
