// The bypass dialogue, through whole runs on drive C:: what the operator
// types, what the dialogue shows and logs, and which tree is left alone.
#include "replace/bypass_dialogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/support/harness.h"
#include "tests/support/host_run_rig.h"
#include "tests/support/log_records.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

const std::string kHeader = DriveHeader('C');

struct BypassCase {
  const char* name;
  std::string keys;         // from the bypass question to its end
  std::string bypass_path;  // as logged and shown; empty: no bypass
  // The boxes the operator met, in order: "40" or "41".
  std::vector<std::string> rejections = {};
};

const BypassCase kBypassCases[] = {
    {"EnterAloneAsksTheQuestionAgain", "y\rny", ""},
    {"NoAtTheNoBypassConfirmationAsksTheQuestionAgain", "nnny", ""},
    {"ALowerCasePathIsTakenUpperCased", "yc:\\old\ryy", "C:\\OLD\\"},
    {"ThePathMayEndInABackslash", "yC:\\OLD\\\ryy", "C:\\OLD\\"},
    {"DotsAndDoubleBackslashesAreWrittenOut", "yC:\\VEXA\\..\\.\\OLD\\\\\ryy", "C:\\OLD\\"},
    {"TheRootAloneIsRefused", "yC:\\\r\rC:\\OLD\ryy", "C:\\OLD\\", {"40"}},
    {"TheRootAndABlankAreRefused", "yC:\\ OLD\r\rC:\\OLD\ryy", "C:\\OLD\\", {"40"}},
    {"ADriveWithoutItsBackslashIsRefused", "yC:OLD\r\rC:\\OLD\ryy", "C:\\OLD\\", {"40"}},
    {"APathOnAnotherDriveIsRefused", "yD:\\OLD\r\rC:\\OLD\ryy", "C:\\OLD\\", {"40"}},
    {"AMissingDirectoryIsRefused", "yC:\\NONE\r\rC:\\OLD\ryy", "C:\\OLD\\", {"41"}},
    {"AFileIsNoDirectory", "yC:\\VEXKRNL\r\rC:\\OLD\ryy", "C:\\OLD\\", {"41"}},
    // ".." at the root stays at the root, as everywhere on the drive.
    {"DotDotStopsAtTheRoot",
     "yC:\\..\\..\\ETC\r\rC:\\..\r\rC:\\..\\OLD\ryy",
     "C:\\OLD\\",
     {"41", "40"}},
    // Every spelling the disk accepts for a directory is that directory,
    // held as the disk spells it.
    {"AForwardSlashIsABackslash", "yc:\\old/backup\ryy", "C:\\OLD\\BACKUP\\"},
    {"TrailingDotsAreNoPartOfAName", "yC:\\OLD\\BACKUP.\ryy", "C:\\OLD\\BACKUP\\"},
    {"TrailingBlanksAreNoPartOfAName", "yC:\\OLD \\BACKUP  \ryy", "C:\\OLD\\BACKUP\\"},
    {"ADotIsTheDirectoryItself", "yc:\\old\\.\\backup\ryy", "C:\\OLD\\BACKUP\\"},
    {"SlashesDotsAndCaseTogether", "yC:\\Old/../OLD//bAcKuP../\ryy", "C:\\OLD\\BACKUP\\"},
    {"ALinkCannotLeaveTheDrive", "yC:\\OUT\r\rC:\\OLD\ryy", "C:\\OLD\\", {"41"}},
    {"NoAtTheFirstConfirmationEntersThePathAgain", "yC:\\OLD\rnC:\\VEXA\ryy", "C:\\VEXA\\"},
    {"NoAtTheSecondConfirmationEntersThePathAgain", "yC:\\OLD\rynC:\\VEXA\ryy", "C:\\VEXA\\"},
};

class Bypass : public ::testing::TestWithParam<BypassCase> {};

TEST_P(Bypass, LeavesTheTreeTheOperatorConfirmedAlone) {
  const BypassCase& c = GetParam();
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged");
  machine.File("C:\\OLD\\MODA.DLL", "old").File("C:\\VEXA\\MODA.DLL", "old");
  machine.File("C:\\OLD\\BACKUP\\MODA.DLL", "old");
  // A link out of the drive's directory, to a host directory that exists.
  std::filesystem::create_directory_symlink("/etc", machine.HostPath("C:\\OUT"));
  Harness h(machine);
  std::string at_pause;
  h.clock.on_sleep = [&](uint32_t) { at_pause = h.ScreenText(); };
  h.keys.Type(kToReplacement).Type(c.keys).Type("\r\r");
  EXPECT_EQ(h.Run(), 0);

  std::vector<std::string> rejections;
  for (const std::string& screen : h.keys.screens_at_wait()) {
    for (const char* box : {"40", "41"}) {
      if (screen.find(std::string("FIX00") + box + ":") != std::string::npos) {
        rejections.push_back(box);
      }
    }
  }
  EXPECT_EQ(rejections, c.rejections);
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  const std::string module = ModuleLine("MODA.DLL");
  const auto row = [&](int n) {
    size_t start = 0;
    for (int r = 0; r < n; ++r) start = at_pause.find('\n', start) + 1;
    return at_pause.substr(start, at_pause.find('\n', start) - start);
  };
  const std::string line = "Replacing MODA.DLL     to drive C: ...Completed";
  if (c.bypass_path.empty()) {
    EXPECT_NE(log.find(kHeader + module), std::string::npos);
    EXPECT_EQ(machine.Read("C:\\OLD\\MODA.DLL"), "staged");
    EXPECT_EQ(row(6), line);
  } else {
    EXPECT_NE(log.find(kHeader + "Bypassing subdirectory " + c.bypass_path + "\r\n\r\n" + module),
              std::string::npos)
        << log;
    // Shown on row 6; the module list starts on row 8.
    EXPECT_EQ(row(6), "Bypassing subdirectory " + c.bypass_path);
    EXPECT_EQ(row(8), line);
    // The tree is left alone, and nothing else is.
    for (const char* copy :
         {"C:\\OLD\\MODA.DLL", "C:\\OLD\\BACKUP\\MODA.DLL", "C:\\VEXA\\MODA.DLL"}) {
      const bool inside = std::string_view(copy).starts_with(c.bypass_path);
      EXPECT_EQ(machine.Read(copy), inside ? "old" : "staged") << copy;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Bypass, ::testing::ValuesIn(kBypassCases),
                         [](const auto& info) { return info.param.name; });

TEST(BypassScreens, TheFieldTheBoxesAndTheConfirmationsInBothSchemes) {
  for (bool mono : {false, true}) {
    SCOPED_TRACE(mono ? "monochrome" : "colour");
    TestMachine machine;
    BuildPassingMachine(machine);
    if (mono) machine.Conf("display_type = 0\n");
    machine.Directory("C:\\OLD");
    Harness h(machine);
    const uint8_t bracket = mono ? 0x0F : 0x0D;
    h.keys.Type(kToReplacement).Type("y").Then([&] {
      // Waiting in the field: the brackets below the example, the cursor
      // right of "[".
      EXPECT_EQ(h.RowText(6), "Enter the fully qualified subdirectory to bypass on drive C:");
      EXPECT_EQ(h.RowText(7), "(Example: C:\\subdirectory\\subdirectory)");
      EXPECT_EQ(h.RowText(9), "[");
      EXPECT_EQ(h.RowText(10), std::string(49, ' ') + "]");
      EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{9, 1}));
      EXPECT_EQ(h.screen.current_attribute(), 0x0F);
      EXPECT_FALSE(h.screen.GetCursorShape().hidden());
    });
    h.keys.Type("C:\\\r").Then([&] {
      // The typed text in bright white, the brackets redrawn, and below
      // them the box of message 40 in the warning colours.
      EXPECT_EQ(h.At(9, 0), (Cell{'[', bracket}));
      EXPECT_EQ(h.At(9, 1), (Cell{'C', 0x0F}));
      EXPECT_EQ(h.At(10, 49), (Cell{']', bracket}));
      EXPECT_EQ(h.RowText(11), "FIX0040:");
      EXPECT_EQ(h.RowText(14), "       ║  Subdirectory must start with C:\\subdirectory  ║");
      const uint8_t warning = mono ? 0x07 : 0x60;
      EXPECT_EQ(h.At(12, 7).attr, warning);
      EXPECT_EQ(h.At(20, 56).attr, warning);
      EXPECT_EQ(h.At(20, 57).attr, 0x07);
      EXPECT_TRUE(h.screen.GetCursorShape().hidden());
    });
    h.keys.Type("\rC:\\OLD\r").Then([&] {
      EXPECT_EQ(h.RowText(6), "Bypassing subdirectory C:\\OLD\\");
      EXPECT_EQ(h.RowText(8), "Is this the correct subdirectory to bypass ? (y/n). . .   [ ]");
      EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{8, 59}));
    });
    h.keys.Type("y").Then([&] {
      EXPECT_EQ(h.RowText(11), "                     ║  Are you sure ? (y/n). . .   [ ]  ║");
      EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{11, 53}));
    });
    h.keys.Type("y").Type("\r\r");
    EXPECT_EQ(h.Run(), 0);
  }
}

// In a double-byte country a lead byte never pairs with a control key: a
// lone lead byte followed by Enter is dropped and the Enter ends the line,
// so the echo stays in its field. Taken as the trail byte, the Enter moved
// the cursor over the prompt rows and the line went on.
TEST(BypassPath, ALeadByteNeverPairsWithEnter) {
  TestMachine machine;
  machine.Drive('C');
  machine.Directory("C:\\OLD");
  HostRunRig rig(machine);
  rig.country = FakeCountry::DoubleByte();
  std::string field;
  CursorPosition cursor;
  rig.keys.Type("y").Type("C:\\OLD\x81").Then([&] {
    field = Utf8FromCp437(rig.screen.RowText(9)).substr(0, 9);
    cursor = rig.screen.GetCursorPosition();
  });
  rig.keys.Type("\ryy");
  EXPECT_EQ(rig.Call(RunBypassDialogue), -1);
  // The lead byte waits for its trail byte, unseen.
  EXPECT_EQ(field, "[C:\\OLD  ");
  EXPECT_EQ(cursor, (CursorPosition{9, 7}));
  EXPECT_EQ(rig.run.bypass_path, "C:\\OLD\\");
}

// A blank after a lead byte is that character's trail byte. Dropped as a
// trailing blank, it left the lead byte to pair with the backslash after
// it, and "\x81 \\SUB" named the directory "\x81\x5CSUB" ("―SUB" on the
// host) instead of being refused.
TEST(BypassPath, ABlankThatIsATrailByteStaysInTheName) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.Conf("codepage = 932\n");
  machine.Directory("C:\\―SUB").File("C:\\OLD\\FILE", "");
  Harness h(machine);
  h.keys.Type(kToReplacement).Type("yC:\\\x81 \\SUB\r").Type("\rC:\\OLD\ryy").Type("\r\r");
  EXPECT_EQ(h.Run(), 0);
  int not_found = 0;
  for (const std::string& screen : h.keys.screens_at_wait()) {
    if (screen.find("FIX0041:") != std::string::npos) ++not_found;
  }
  EXPECT_EQ(not_found, 1);
  EXPECT_NE(machine.Read("C:\\FIXLOG.L10").find("Bypassing subdirectory C:\\OLD\\\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vexa::testing
