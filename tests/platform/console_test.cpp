// Line input over the screen model: echo, editing, the length limit and
// double-byte characters; and the terminal kept up to date while the
// program works.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/progress_disk.h"
#include "tests/support/run_rig.h"
#include "tests/support/scripted_keys.h"

namespace vexa::testing {
namespace {

class CountingDisplay final : public Display {
 public:
  void Present() override {
    ++presents;
    disturbed = false;
  }
  bool NeedsRedraw() const override { return disturbed; }
  int presents = 0;
  bool disturbed = false;  // resized, say
};

struct ConsoleRig {
  explicit ConsoleRig(bool double_byte = false)
      : console(screen, keys, display, clock, [double_byte](uint8_t b) {
          return double_byte && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
        }) {
    screen.SetCursorPosition(10, 1);
    screen.WriteTty("\x1b[1;37;40m");
    display.presents = 0;
  }
  Screen screen;
  ScriptedKeys keys{&screen};
  CountingDisplay display;
  VirtualClock clock;
  Console console;
};

TEST(ReadLine, EchoesInTheCurrentColourAndEndsWithCarriageReturn) {
  ConsoleRig rig;
  rig.keys.Type("c:\\os").Press(Key{0, 0x48}).Type("\r");
  EXPECT_EQ(rig.console.ReadLine(), "c:\\os\r");
  EXPECT_EQ(rig.screen.RowText(10).substr(0, 7), " c:\\os ");
  EXPECT_EQ(rig.screen.At(10, 1), (Cell{'c', 0x0F}));
  EXPECT_EQ(rig.screen.GetCursorPosition(), (CursorPosition{10, 6}));
  // The terminal is brought up to date before every key is waited for.
  EXPECT_EQ(rig.display.presents, rig.keys.waits());
}

TEST(ReadLine, BackspaceRemovesTheLastCharacterFromLineAndScreen) {
  ConsoleRig rig;
  rig.keys.Type("ab\bc\b\b\bxy\r");
  EXPECT_EQ(rig.console.ReadLine(), "xy\r");
  EXPECT_EQ(rig.screen.RowText(10).substr(0, 4), " xy ");
  EXPECT_EQ(rig.screen.GetCursorPosition(), (CursorPosition{10, 3}));
}

TEST(ReadLine, BackspaceRemovesBothBytesOfADoubleByteCharacter) {
  ConsoleRig rig(/*double_byte=*/true);
  rig.keys.Type("A\x82\xa0\b\x83\x40\r");
  EXPECT_EQ(rig.console.ReadLine(), "A\x83\x40\r");
  EXPECT_EQ(rig.screen.GetCursorPosition(), (CursorPosition{10, 4}));
}

TEST(ReadLine, HoldsAtMostOneCharacterLessThanItsSizeAndSoundsTheToneBeyond) {
  ConsoleRig rig;
  rig.keys.Type(std::string(130, 'x') + "\r");
  const std::string line = rig.console.ReadLine(128);
  EXPECT_EQ(line, std::string(127, 'x') + "\r");
  EXPECT_EQ(rig.screen.tones(), 3);
}

TEST(ReadLine, ADoubleByteCharacterThatWouldPassTheLimitIsRefusedWhole) {
  ConsoleRig rig(/*double_byte=*/true);
  rig.keys.Type("abc\x82\xa0\r");
  EXPECT_EQ(rig.console.ReadLine(5), "abc\r");
}

// A display that keeps what each update showed: the screen's top rows.
class RecordingDisplay final : public Display {
 public:
  explicit RecordingDisplay(const Screen& screen) : screen_(screen) {}
  void Present() override {
    std::string shown;
    for (int row = 0; row < 3; ++row) shown += screen_.RowText(row).substr(0, 12) + "|";
    updates.push_back(shown);
  }
  std::vector<std::string> updates;

 private:
  const Screen& screen_;
};

// One step of work: time passes, then the program writes (or only looks at
// the clock), and the display has been updated or not.
struct WorkStep {
  uint64_t after_ms;
  const char* text;  // nullptr: no change, only a look at the clock
  bool updated;
};

TEST(Console, WhileTheProgramWorksChangesReachTheDisplayEvery100Ms) {
  Screen screen;
  ScriptedKeys keys{&screen};
  RecordingDisplay display(screen);
  VirtualClock clock;
  Console console(screen, keys, display, clock, [](uint8_t) { return false; });
  clock.Advance(5000);

  const WorkStep steps[] = {
      {0, "MOD1 ", true},                             // the first change shows at once
      {60, "done\r\n", false}, {39, "MOD2 ", false},  // 99 ms since the update
      {1, "done\r\n", true},   {0, "MOD3 ", false},   // right after an update: held back
      {99, nullptr, false},    {1, nullptr, true},    // 100 ms on, a look at the clock shows it
      {1000, nullptr, false},                         // nothing changed: nothing to show
      {1000, nullptr, false},
  };
  size_t expected_updates = 0;
  for (const WorkStep& step : steps) {
    clock.Advance(step.after_ms);
    if (step.text != nullptr) {
      screen.WriteTty(step.text);
    } else {
      console.KeepUp();
    }
    if (step.updated) ++expected_updates;
    ASSERT_EQ(display.updates.size(), expected_updates)
        << "after " << ::testing::PrintToString(step.text ? step.text : "a look") << " at "
        << clock.now_ms();
  }
  EXPECT_EQ(display.updates[0], "MOD1        |            |            |");
  EXPECT_EQ(display.updates[1], "MOD1 done   |MOD2 done   |            |");
  EXPECT_EQ(display.updates[2], "MOD1 done   |MOD2 done   |MOD3        |");

  // A wait always shows the screen as it is, however soon after an update.
  screen.WriteTty("done\r\nMOD4 ");
  screen.WriteTty("done");
  ASSERT_EQ(display.updates.size(), expected_updates + 1);
  keys.Type("y");
  console.ReadKey();
  ASSERT_EQ(display.updates.size(), expected_updates + 2);
  EXPECT_EQ(display.updates.back(), "MOD1 done   |MOD2 done   |MOD3 done   |");
}

TEST(Console, EveryDiskCallIsAMomentToShowWhatChanged) {
  Screen screen;
  ScriptedKeys keys{&screen};
  RecordingDisplay display(screen);
  VirtualClock clock;
  Console console(screen, keys, display, clock, [](uint8_t) { return false; });
  NullDisk null_disk;
  ProgressDisk disk(null_disk, console);
  // A module line: the cursor is placed (shown at once), then the text
  // follows at once and is held back; the copies take their time.
  screen.SetCursorPosition(1, 0);
  screen.WriteTty("MOD1 ");
  ASSERT_EQ(display.updates.size(), 1u);
  Handle handle = 0;
  uint32_t moved = 0;
  char buffer[16];
  for (int block = 0; block < 5; ++block) {
    clock.Advance(30);
    // The disk's own answer comes through.
    EXPECT_EQ(disk.ReadFile(handle, buffer, sizeof buffer, moved), err::kInvalidHandle);
  }
  ASSERT_EQ(display.updates.size(), 2u);
  EXPECT_EQ(display.updates[1], "            |MOD1        |            |");
  for (int block = 0; block < 5; ++block) {
    clock.Advance(30);
    disk.OpenFile("C:\\X", OpenAction::kOpenExisting, Access::kReadDenyAll, handle);
  }
  EXPECT_EQ(display.updates.size(), 2u);
}

TEST(Console, NothingChangedMeansNoUpdateHoweverOftenItIsAsked) {
  Screen screen;
  ScriptedKeys keys{&screen};
  CountingDisplay display;
  VirtualClock clock;
  Console console(screen, keys, display, clock, [](uint8_t) { return false; });
  console.Present();
  for (int i = 0; i < 1000; ++i) {
    clock.Advance(100);
    console.KeepUp();
  }
  EXPECT_EQ(display.presents, 1);
  // A display disturbed meanwhile is drawn again at the next moment.
  display.disturbed = true;
  console.KeepUp();
  EXPECT_EQ(display.presents, 2);
  clock.Advance(100);
  console.KeepUp();
  EXPECT_EQ(display.presents, 2);
}

}  // namespace
}  // namespace vexa::testing
