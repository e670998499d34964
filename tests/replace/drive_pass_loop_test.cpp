// The drive pass loop: which drive letters are offered after C:, what
// declining and accepting do, and the log of a run over two drives.
#include "replace/drive_pass_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/fix_log.h"
#include "tests/support/harness.h"
#include "tests/support/host_run_rig.h"
#include "tests/support/log_records.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct LoopCase {
  const char* name;
  std::string drives;        // present after C:
  std::string empty_drives;  // entries that point nowhere: no medium
  std::string keys;
  std::string offers;    // the letters offered, in order
  std::string declined;  // DeclinedDrives at the end
  std::string accepted;  // the drives whose cycle the loop started
};

const LoopCase kLoopCases[] = {
    {"NoDriveD", "", "", "", "", "", ""},
    {"AnEmptyDriveDEndsTheLoop", "E", "D", "", "", "", ""},
    {"DAndFWithEAbsentOffersOnlyD", "DF", "", "ny", "D", "D", ""},
    {"DecliningThenNoOffersTheDriveAgain", "D", "", "nnny", "DD", "D", ""},
    {"AcceptingThenNoOffersTheDriveAgain", "D", "", "ynyy", "DD", "", "D"},
    {"AnotherKeyAsksAgain", "D", "", "xnxy", "DD", "D", ""},
    {"AcceptedAndDeclinedInTurn", "DEF", "", "yynyyy", "DEF", "E", "DF"},
    {"EveryDriveFromDToZDeclined", "DEFGHIJKLMNOPQRSTUVWXYZ", "", Repeat("ny", 23),
     "DEFGHIJKLMNOPQRSTUVWXYZ", "DEFGHIJKLMNOPQRSTUVWXYZ", ""},
};

class DriveLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(DriveLoop, OffersEachReachableDriveInTurn) {
  const LoopCase& c = GetParam();
  TestMachine machine;
  BuildPassingMachine(machine);
  for (char drive : c.drives) machine.Drive(drive);
  for (char drive : c.empty_drives) machine.EmptyDrive(drive);
  HostRunRig rig(machine);
  vexa::Run& run = rig.run;
  run.fix_log_name = "C:\\FIXLOG.L10";
  OpenFixLog(run);
  const std::string log_before = machine.Read("C:\\FIXLOG.L10");
  rig.keys.Type(c.keys);

  std::string accepted;
  for (;;) {
    bool more = false;
    EXPECT_EQ(rig.Call([&](vexa::Run& r) { more = RunDrivePassLoop(r); }), -1);
    if (!more) break;
    accepted.push_back(run.current_drive);
    // The accepted drive's cycle starts afresh.
    EXPECT_EQ(run.seed_pattern, std::string(1, run.current_drive) + ":\\*.*");
    EXPECT_EQ(run.workbench_prefix, std::string(1, run.current_drive) + ":\\WORKBNC");
    EXPECT_EQ(run.module_row, 6);
    EXPECT_EQ(run.write_cursor, 0u);
    EXPECT_TRUE(rig.screen.GetCursorShape().hidden());
  }
  std::string offers;
  for (const std::string& screen : rig.keys.screens_at_wait()) {
    const size_t at = screen.find("Do you want to replace modules on drive ");
    if (at != std::string::npos && screen.find("Are you sure") == std::string::npos) {
      offers.push_back(screen[at + 40]);
    }
  }
  EXPECT_EQ(offers, c.offers);
  EXPECT_EQ(run.declined_drives, c.declined);
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(rig.keys.remaining(), 0u);
  // Each declined drive leaves its one record; the log is completed at the
  // end of the loop.
  std::string records;
  for (char drive : c.declined) {
    records += "\r\n-------------------------------\r\nNO MODULES REPLACED ON DRIVE ";
    records += drive;
    records += ":\r\n-------------------------------\r\n";
  }
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  EXPECT_EQ(log.substr(log_before.size(), records.size()), records);
  EXPECT_FALSE(run.fix_log_open);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveLoop, ::testing::ValuesIn(kLoopCases),
                         [](const auto& info) { return info.param.name; });

TEST(DriveLoopScreens, TheOfferAndItsConfirmation) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.Drive('D');
  HostRunRig rig(machine);
  rig.keys.Type("n").Type("y");
  bool more = true;
  EXPECT_EQ(rig.Call([&](vexa::Run& r) { more = RunDrivePassLoop(r); }), -1);
  EXPECT_FALSE(more);
  const std::string offer = Harness::Readable(rig.keys.screens_at_wait().at(0));
  EXPECT_EQ(offer, std::string(6, '\n') +
                       "Do you want to replace modules on drive D: ? (y/n). . .   [ ]" +
                       std::string(18, '\n'));
  const std::string confirmation = Harness::Readable(rig.keys.screens_at_wait().at(1));
  // The answered offer stays above the box, on rows 9 to 11.
  EXPECT_NE(confirmation.find("Do you want to replace modules on drive D: ? (y/n). . .   [n]\n\n\n"
                              "                     ╔═══"),
            std::string::npos)
      << confirmation;
  EXPECT_NE(confirmation.find("\n                     ║  Are you sure ? (y/n). . .   [ ]  ║\n"),
            std::string::npos);
}

// Two drives, each with a bypass: the fix log, byte for byte.
TEST(DriveLoopLog, ARunOverTwoDrivesLogsEachInTurn) {
  TestMachine machine;
  BuildPassingMachine(machine);
  const std::string earlier = "FIX LOG of the runs before this one\r\n";
  machine.File("C:\\FIXLOG.L10", earlier);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\ZORTEMP\\KRA\\MODB.EXE", "staged b");
  machine.File("C:\\APP\\MODA.DLL", "old").File("C:\\OLD\\MODA.DLL", "old");
  machine.Drive('D');
  machine.File("D:\\MODA.DLL", "old").File("D:\\KEEP\\MODA.DLL", "old");
  machine.File("D:\\TOOLS\\MODB.EXE", "old").File("D:\\KEEP\\MODB.EXE", "old");
  Harness h(machine);
  h.keys.Type(kToReplacement).Type("yc:\\old\ryy");  // bypass C:\OLD
  h.keys.Type("yy");                                 // accept D:
  h.keys.Type("yd:\\keep\ryy");                      // bypass D:\KEEP
  h.keys.Type("\r\r");
  EXPECT_EQ(h.Run(), 0);
  const auto header = DriveHeader;
  const auto module = ModuleLine;
  std::string expected =
      earlier + header('C') + "Bypassing subdirectory C:\\OLD\\\r\n\r\n" + module("MODA.DLL") +
      "Replaced file C:\\APP\\MODA.DLL\r\n" + "1 file(s) replaced.\r\n\r\n" + module("MODB.EXE") +
      "No files were replaced on drive C:\r\n\r\n" + header('D') +
      "Bypassing subdirectory D:\\KEEP\\\r\n\r\n" + module("MODA.DLL") +
      "Replaced file D:\\MODA.DLL\r\n" + "1 file(s) replaced.\r\n\r\n" + module("MODB.EXE") +
      "Replaced file D:\\TOOLS\\MODB.EXE\r\n" + "1 file(s) replaced.\r\n\r\n" +
      "\r\n--------------------------------\r\nZOR Remedial Patchwork Completed"
      "\r\n--------------------------------\r\n\x1a" +
      '\0';
  expected.replace(0, 2, std::string("\xfe\0", 2));
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), expected);
  EXPECT_EQ(machine.Read("C:\\OLD\\MODA.DLL"), "old");
  EXPECT_EQ(machine.Read("D:\\KEEP\\MODA.DLL"), "old");
  EXPECT_EQ(machine.Read("D:\\KEEP\\MODB.EXE"), "old");
  EXPECT_EQ(machine.Read("D:\\TOOLS\\MODB.EXE"), "staged b");
}

}  // namespace
}  // namespace vexa::testing

namespace vexa::testing {
namespace {

// Every "Are you sure ?" of a run over two drives asks again for a key
// that is neither letter: after the no-bypass answer, after a read-only
// copy's answer, after the offer of drive D:, and after a bypass path.
TEST(AcrossDrives, EveryAreYouSureAsksAgainForAnyOtherKey) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\A\\MODA.DLL", "old", 0x21);
  machine.Drive('D');
  machine.File("D:\\MODA.DLL", "old").Directory("D:\\OLD");
  Harness h(machine);
  h.keys.Type(kToReplacement).Type("nxy");  // C:: no bypass; x; sure
  h.keys.Type("yxy");                       // the read-only copy: yes; x; sure
  h.keys.Type("yxy");                       // drive D:: yes; x; sure
  h.keys.Type("yD:\\OLD\ryxy");             // bypass D:\OLD; correct; x; sure
  h.keys.Type("\r\r");
  EXPECT_EQ(h.Run(), 0);
  int asked = 0;
  for (const std::string& screen : h.keys.screens_at_wait()) {
    if (Harness::Readable(screen).find("Are you sure ? (y/n). . .   [ ]") != std::string::npos) {
      ++asked;
    }
  }
  EXPECT_EQ(asked, 8);
  EXPECT_EQ(h.keys.remaining(), 0u);
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), "staged a");
  EXPECT_EQ(machine.Read("D:\\MODA.DLL"), "staged a");
}

// The display pass looks for the driver in the first staging row only,
// after that row, once the driver has been seen in any row of any drive:
// staged in the second row, it is seen after drive C:'s first row and
// found in the first row of no drive, so no DISPLAY.DLL is touched.
TEST(AcrossDrives, TheDisplayPassLooksForTheDriverInTheFirstRowOnly) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\ZORTEMP\\KRA\\ZORVGA.DLL", "the driver");
  machine.File("C:\\A\\DISPLAY.DLL", "generic c").File("C:\\A\\ZORVGA.DLL", "old driver");
  machine.Drive('D');
  machine.File("D:\\A\\DISPLAY.DLL", "generic d");
  Harness h(machine);
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy").Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(h.Run(), 0);
  EXPECT_EQ(machine.Read("C:\\A\\ZORVGA.DLL"), "the driver");
  EXPECT_EQ(machine.Read("C:\\A\\DISPLAY.DLL"), "generic c");
  EXPECT_EQ(machine.Read("D:\\A\\DISPLAY.DLL"), "generic d");
}

// Each drive's module list starts at its own top: row 8 after a bypass on
// drive C:, row 6 without one on drive D:, and there the eighth line moves
// rows 6 to 12 up.
TEST(AcrossDrives, EachDrivesModuleListStartsAtItsOwnTop) {
  TestMachine machine;
  BuildPassingMachine(machine);
  for (char c = '1'; c <= '8'; ++c) {
    machine.File(std::string("C:\\ZORTEMP\\VEX\\MOD") + c + ".DLL", "staged");
  }
  machine.Directory("C:\\OLD");
  machine.Drive('D');
  machine.File("D:\\README", "a file");
  Harness h(machine);
  std::vector<std::string> at_pause;
  h.clock.on_sleep = [&](uint32_t) { at_pause.push_back(h.ScreenText()); };
  h.keys.Type(kToReplacement).Type("yC:\\OLD\ryy").Type("yy").Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(h.Run(), 0);
  ASSERT_EQ(at_pause.size(), 2u);
  const auto rows = [](const std::string& screen) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = screen.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(screen.substr(start, end - start));
    }
    lines.push_back(screen.substr(start));
    return lines;
  };
  const auto line = [](int module, char drive) {
    return "Replacing MOD" + std::to_string(module) + ".DLL     to drive " + drive +
           ": ...Completed";
  };
  const std::vector<std::string> c = rows(at_pause[0]);
  const std::vector<std::string> d = rows(at_pause[1]);
  EXPECT_EQ(c[6], "Bypassing subdirectory C:\\OLD\\");
  for (int row = 8; row <= 12; ++row) EXPECT_EQ(c[row], line(row - 4, 'C')) << row;
  for (int row = 6; row <= 12; ++row) EXPECT_EQ(d[row], line(row - 4, 'D')) << row;
}

}  // namespace
}  // namespace vexa::testing
