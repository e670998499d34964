// The install question, asked by a whole program run.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

namespace vexa::testing {
namespace {

// The opening bracket is character 53, so the answer goes into column 54, where the tests expect
// the cursor.
const char kQuestion[] = "Is Remedial Patchwork being installed ? (y/n). . .   [ ]";

class InstallQuestion : public ::testing::Test {
 protected:
  InstallQuestion() {
    machine.Drive('C').File("C:\\VEXKRNL", "kernel").File("C:\\ZORTEMP\\SYSLEVEL.FIX", "table");
  }
  // Declared before harness, which is built from it; members are initialised in the order of their
  // declaration.
  TestMachine machine;
  Harness harness{machine};
};

TEST_F(InstallQuestion, NoLetterInEitherCaseDeclinesWithCode2) {
  for (const char* key : {"n", "N"}) {
    // Each key gets a new harness for its own screen, keys and counts, while the machine is
    // shared. The snapshot taken before the run shows that declining leaves drive C unchanged.
    Harness h(machine);
    const std::string before = machine.Snapshot('C');
    h.keys.Type(key);
    EXPECT_EQ(h.Run(), 2) << key;
    // The 25 rows are joined by 24 line breaks, so an empty screen is nothing but these.
    EXPECT_EQ(h.ScreenText(), std::string(24, '\n')) << "cleared";
    EXPECT_EQ(h.screen.visible_cursor(), (CursorPosition{0, 0}));
    EXPECT_FALSE(h.screen.GetCursorShape().hidden());
    EXPECT_EQ(h.screen.current_attribute(), 0x07) << "colours reset";
    EXPECT_EQ(h.keys.waits(), 1);
    EXPECT_EQ(machine.Snapshot('C'), before);
  }
}

TEST_F(InstallQuestion, YesLetterInEitherCaseGoesOnToTheTitleScreen) {
  for (const char* key : {"y", "Y"}) {
    Harness h(machine);
    h.keys.Type(key).Type("\x1b");  // Esc at the title screen
    EXPECT_EQ(h.Run(), 1) << key;
    EXPECT_EQ(h.keys.waits(), 2) << key;
    // Holds the tones sounded so far at each wait: one when the question is asked, two at the
    // title screen.
    EXPECT_EQ(h.keys.tones_at_wait(), (std::vector<int>{1, 2}));
  }
}

TEST_F(InstallQuestion, AnyOtherKeyClearsTheScreenAndAsksAgainWithANewTone) {
  harness.keys.Type("x");
  // The script ends at the second asking; the screen is as the operator
  // sees it while the program waits.
  EXPECT_THROW(harness.Run(), ScriptExhausted);
  EXPECT_EQ(harness.ScreenText(), std::string(5, '\n') + kQuestion + std::string(19, '\n'));
  EXPECT_EQ(harness.screen.visible_cursor(), (CursorPosition{5, 54}));
  EXPECT_EQ(harness.At(5, 54), (Cell{' ', 0x07}));
  // The brackets in columns 53 and 55 have the question's colour, and the answer cell between them
  // has 07.
  EXPECT_EQ(harness.Attrs(5, 53, 3), "03 07 03") << "no colours left from the last answer";
  EXPECT_EQ(harness.keys.tones_at_wait(), (std::vector<int>{1, 2}));
}

TEST_F(InstallQuestion, WrongKeysThenYes) {
  // Four wrong keys, then y, then Esc at the title screen make six waits. The first Esc comes at
  // the question, where it counts as a wrong key and does not cancel.
  harness.keys.Type("x\r\x1b").Press(Key{0, 0x48}).Type("y\x1b");
  EXPECT_EQ(harness.Run(), 1);
  EXPECT_EQ(harness.keys.tones_at_wait(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The colour sequence before the question, and the fill and colour the
// title screen is drawn on after it.
TEST_F(InstallQuestion, SchemeColoursAroundTheQuestion) {
  struct Case {
    const char* conf;
    uint8_t question, fill, title;
  };
  const Case cases[] = {
      {"display_type = 0\n", 0x0F, 0x00, 0x0F},
      {"display_type = 3\n", 0x0F, 0x00, 0x0F},
      {"display_type = 4\n", 0x03, 0x11, 0x1F},
      {"display_type = 1\n", 0x03, 0x11, 0x1F},
  };
  for (const Case& c : cases) {
    machine.Conf(c.conf);
    // The script is empty, so the run stops at the question with its colours still on the screen.
    // The title screen needs a second run, answered with y.
    Harness asked(machine);
    EXPECT_THROW(asked.Run(), ScriptExhausted);
    EXPECT_EQ(asked.At(5, 0), (Cell{'I', c.question})) << c.conf;
    EXPECT_EQ(asked.At(5, 53), (Cell{'[', c.question})) << c.conf;

    Harness title(machine);
    title.keys.Type("y");
    EXPECT_THROW(title.Run(), ScriptExhausted);
    // The title text does not reach this corner, so the cell still shows the fill. Row 20, column
    // 16 is where its "Press Enter" line begins.
    EXPECT_EQ(title.At(24, 79), (Cell{' ', c.fill})) << c.conf;
    EXPECT_EQ(title.At(20, 16), (Cell{'P', c.title})) << c.conf;
  }
}

}  // namespace
}  // namespace vexa::testing
