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
