// Line input over the screen model: echo, editing, the length limit and
// double-byte characters.
#include "platform/console.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_keys.h"

namespace vexa::testing {
namespace {

class CountingDisplay final : public Display {
 public:
  void Present() override { ++presents; }
  int presents = 0;
};

struct ConsoleRig {
  explicit ConsoleRig(bool double_byte = false)
      : console(screen, keys, display, [double_byte](uint8_t b) {
          return double_byte && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
        }) {
    screen.SetCursorPosition(10, 1);
    screen.WriteTty("\x1b[1;37;40m");
  }
  Screen screen;
  ScriptedKeys keys{&screen};
  CountingDisplay display;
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

}  // namespace
}  // namespace vexa::testing
