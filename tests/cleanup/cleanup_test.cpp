// The end of a run: the completion box, the clean-up screen, what the
// removal of the staging area leaves behind, and the wait for the
// delivery's first diskette.
#include "cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/host_run_rig.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

// A whole screen as Harness::ScreenText shows it, from the rows given.
std::string ScreenOf(const std::map<int, std::string>& rows) {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    if (row) text += '\n';
    if (auto it = rows.find(row); it != rows.end()) text += it->second;
  }
  return text;
}

std::string Repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Everything below C:\ZORTEMP, the directory itself included, as drive
// paths in sorted order.
std::vector<std::string> StagingListing(const TestMachine& machine) {
  const fs::path root = machine.HostPath("C:\\");
  std::vector<std::string> paths;
  if (!machine.Exists("C:\\ZORTEMP")) return paths;
  paths.push_back("C:\\ZORTEMP");
  for (const auto& entry : fs::recursive_directory_iterator(machine.HostPath("C:\\ZORTEMP"))) {
    std::string rel = fs::relative(entry.path(), root).string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    paths.push_back("C:\\" + rel);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct RemovalCase {
  const char* name;
  std::function<void(TestMachine&)> stage;
  std::vector<std::string> left;
};

TEST(StagingRemoval, LeavesOnlyWhatTheFileSystemRefusedAndTheStagingArea) {
  const RemovalCase cases[] = {
      {"everything removable",
       [](TestMachine& m) {
         m.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "a");
         m.Directory("C:\\ZORTEMP\\NUV");
         m.File("C:\\ZORTEMP\\PELIX\\GAV\\GAV.DLL", "g");
         m.File("C:\\ZORTEMP\\TERVAN\\WEP\\WEP.SYS", "w");
       },
       {"C:\\ZORTEMP"}},
      {"refusals and leftovers",
       [](TestMachine& m) {
         m.File("C:\\ZORTEMP\\NOTES.TXT", "stays: not the RPD file nor the table");
         m.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "a");
         m.File("C:\\ZORTEMP\\VEX\\HIDDEN.DLL", "h", 0x22);
         m.File("C:\\ZORTEMP\\VEX\\SYSTEM.SYS", "s", 0x24);
         m.File("C:\\ZORTEMP\\KRA\\KRAUTIL.EXE", "k");
         m.File("C:\\ZORTEMP\\KRA\\LOCKED.EXE", "read-only", 0x21);
         m.File("C:\\ZORTEMP\\PELIX\\README", "directly in a parent");
         m.File("C:\\ZORTEMP\\PELIX\\MO1\\MO1.DLL", "1");
         m.File("C:\\ZORTEMP\\PELIX\\DUN\\DUN.DLL", "d");
         m.File("C:\\ZORTEMP\\TERVAN\\RUX\\RUX.DLL", "r");
         m.File("C:\\ZORTEMP\\TERVAN\\RUX\\NESTED\\DEEP.DLL", "nested");
         m.File("C:\\ZORTEMP\\TERVAN\\WEP\\WEP.SYS", "w");
       },
       {"C:\\ZORTEMP", "C:\\ZORTEMP\\KRA", "C:\\ZORTEMP\\KRA\\LOCKED.EXE", "C:\\ZORTEMP\\NOTES.TXT",
        "C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\PELIX\\README", "C:\\ZORTEMP\\TERVAN",
        "C:\\ZORTEMP\\TERVAN\\RUX", "C:\\ZORTEMP\\TERVAN\\RUX\\NESTED",
        "C:\\ZORTEMP\\TERVAN\\RUX\\NESTED\\DEEP.DLL"}},
      {"component subdirectories without their parents",
       [](TestMachine& m) {
         // Rows below a parent are only reached through it, and a hidden
         // parent is not found.
         m.File("C:\\ZORTEMP\\GAV\\GAV.DLL", "g");
         m.File("C:\\ZORTEMP\\HOB", "a file where a subdirectory would be");
         m.File("C:\\ZORTEMP\\TERVAN\\RUX\\RUX.DLL", "r");
         m.Directory("C:\\ZORTEMP\\TERVAN", 0x02);
       },
       {"C:\\ZORTEMP", "C:\\ZORTEMP\\GAV", "C:\\ZORTEMP\\GAV\\GAV.DLL", "C:\\ZORTEMP\\HOB",
        "C:\\ZORTEMP\\TERVAN", "C:\\ZORTEMP\\TERVAN\\RUX", "C:\\ZORTEMP\\TERVAN\\RUX\\RUX.DLL"}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    BuildPassingMachine(machine);
    c.stage(machine);
    const std::string outside = machine.Read("C:\\VEXKRNL");
    Harness h(machine);
    h.keys.Type(kCompleteRunKeys);
    EXPECT_EQ(h.Run(), 0);
    EXPECT_EQ(StagingListing(machine), c.left);
    EXPECT_EQ(machine.Read("C:\\VEXKRNL"), outside);
  }
}

TEST(StagingRemoval, DeletesEveryFileOfASubdirectoryOnceWhileItsSearchIsOpen) {
  TestMachine machine;
  machine.Drive('C').Drive('A');
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "M%02d.DLL", i);
    const std::string path = std::string("C:\\ZORTEMP\\VEX\\") + name;
    machine.File(path, name, i % 3 == 0 ? 0x22 : i % 3 == 1 ? 0x24 : 0x20);
    expected.push_back(path);
  }
  HostRunRig rig(machine);
  std::vector<std::string> deleted;
  rig.disk.on_delete = [&](const std::string& name) {
    deleted.push_back(name);
    return 0;
  };
  RemoveStagingSubdirectory(rig.run, "C:\\ZORTEMP\\VEX", "C:\\ZORTEMP\\VEX\\*.*", "C:\\ZORTEMP");
  EXPECT_EQ(deleted, expected);
  EXPECT_FALSE(machine.Exists("C:\\ZORTEMP\\VEX"));
  EXPECT_TRUE(machine.Exists("C:\\ZORTEMP"));
}

TEST(CleanUp, EndsWithDriveCAtItsRoot) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "a");
  HostRunRig rig(machine);
  // Where the earlier phases may have left the drives.
  rig.disk.SelectDrive(1);
  rig.disk.ChangeDirectory("C:\\ZORTEMP\\VEX");
  rig.keys.Type("\r\r");
  EXPECT_EQ(rig.Call(CleanUpAndHandOff), 0);
  FindRecord record;
  SearchHandle search = kNewSearch;
  EXPECT_EQ(rig.disk.FindFirst("VEXKRNL", 0x07, record, search), 0);
}

// Each screen the operator sees at the end of a run, as the program waits
// on it, with its colours in both schemes.
TEST(CleanUp, ScreensFromTheCompletionBoxToTheDiskette) {
  const std::string title =
      "          ZOR Vexa Platform Line Remedial Patchwork Module Replacement";
  const std::string rule = "          " + Repeat("─", 60);
  const std::string box58_top = std::string(22, ' ') + "╔" + Repeat("═", 34) + "╗";
  const std::string box58_blank = std::string(22, ' ') + "║" + std::string(34, ' ') + "║";
  const std::string completion = ScreenOf({
      {1, title},
      {2, rule},
      {6, box58_top},
      {7, box58_blank},
      {8, std::string(22, ' ') + "║  Module Replacement Completed.   ║"},
      {9, box58_blank},
      {10, std::string(22, ' ') + "║  Press Enter (<─┘) to continue.  ║"},
      {11, box58_blank},
      {12, std::string(22, ' ') + "║" + Repeat("─", 34) + "║"},
      {13, std::string(22, ' ') + "║  Enter" + std::string(27, ' ') + "║"},
      {14, std::string(22, ' ') + "╚" + Repeat("═", 34) + "╝"},
  });
  const std::map<int, std::string> instruction_rows = {
      {1, "               ZOR Vexa Platform Line Remedial Patchwork Clean Up"},
      {2, "               " + Repeat("─", 50)},
      {6, "Please perform the following steps:"},
      {8, "   1) Remove ZOR Vexa 1.10 Installation Diskette from drive A:"},
      {10, "   2) Insert ZOR Vexa Remedial Patchwork Diskette 1 in drive A:"},
  };
  std::map<int, std::string> rows = instruction_rows;
  rows[20] = "Press Enter (<─┘) to continue.";
  rows[23] = Repeat("─", 75);
  rows[24] = " Enter";
  const std::string instructions = ScreenOf(rows);
  const std::string box63_blank = std::string(7, ' ') + "║" + std::string(63, ' ') + "║";
  rows = instruction_rows;
  rows[12] = "FIX0063:";
  rows[13] = std::string(7, ' ') + "╔" + Repeat("═", 63) + "╗";
  rows[14] = box63_blank;
  rows[15] =
      std::string(7, ' ') + "║  Insert ZOR Vexa Remedial Patchwork Diskette 1 into drive A:  ║";
  rows[16] = std::string(7, ' ') + "║  and press Enter (<─┘)." + std::string(39, ' ') + "║";
  rows[17] = box63_blank;
  rows[18] = std::string(7, ' ') + "║" + Repeat("─", 63) + "║";
  rows[19] = std::string(7, ' ') + "║  Enter" + std::string(56, ' ') + "║";
  rows[20] = std::string(7, ' ') + "╚" + Repeat("═", 63) + "╝";
  const std::string diskette = ScreenOf(rows);

  for (const uint16_t display : {4, 0}) {
    SCOPED_TRACE(display);
    const bool mono = display == 0;
    TestMachine machine;
    BuildPassingMachine(machine);
    machine.Conf("display_type = " + std::to_string(display) + "\n");
    fs::remove(machine.HostPath("A:\\XR10501_.001"));
    Harness h(machine);
    std::vector<std::string> seen;
    std::vector<int> tones;
    const auto look = [&] {
      seen.push_back(h.ScreenText());
      tones.push_back(h.screen.tones());
    };
    // Left of a box its message's own blanks keep the text colour; right
    // of it the cleared rows keep their fill.
    const auto box_attrs = [&](int row, int column, int width, uint8_t inside, uint8_t fill) {
      EXPECT_EQ(h.At(row, column - 1).attr, 0x03) << row;
      EXPECT_EQ(h.At(row, column).attr, inside) << row;
      EXPECT_EQ(h.At(row, column + width - 1).attr, inside) << row;
      EXPECT_EQ(h.At(row, column + width).attr, fill) << row;
    };
    h.keys.Type(kToReplacement)
        .Type(kNoBypass)
        .Then([&] {
          look();
          for (int row = 6; row <= 14; ++row) box_attrs(row, 22, 36, mono ? 0x07 : 0x70, 0x00);
          EXPECT_EQ(h.At(3, 0), (Cell{' ', 0x00}));
          EXPECT_EQ(h.At(15, 22), (Cell{' ', 0x00}));
        })
        .Type("x\r")
        .Then(look)
        .Type("\r")
        .Then([&] {
          look();
          for (int row = 13; row <= 20; ++row) box_attrs(row, 7, 65, mono ? 0x70 : 0x47, 0x07);
          EXPECT_EQ(h.At(12, 10).attr, 0x07);
          EXPECT_EQ(h.At(21, 7).attr, 0x07);
        })
        .Type("\r")  // Enter without a diskette: the box comes again
        .Then(look)
        .Then([&] { machine.File("A:\\XR10501_.001", "diskette 1"); })
        .Type("\r");
    EXPECT_EQ(h.Run(), 0);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], completion);
    EXPECT_EQ(seen[1], instructions);
    EXPECT_EQ(seen[2], diskette);
    EXPECT_EQ(seen[3], diskette);
    // A tone before every key (two for the bypass question and its
    // confirmation): the wrong key at the box sounded another.
    EXPECT_EQ(h.keys.tones_at_wait(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(tones[0], 5);
    // The pop-up of the clean-up ends with the program: what stays on the
    // normal screen is its title alone.
    EXPECT_FALSE(h.screen.popup_active());
    EXPECT_EQ(h.ScreenText(), ScreenOf({{1, instruction_rows.at(1)}, {2, instruction_rows.at(2)}}));
    EXPECT_TRUE(h.screen.GetCursorShape().hidden());
  }
}

TEST(CleanUp, DisketteWaitTakesNoHiddenOrSystemFileAndNoEmptyDrive) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&)> before;
    std::function<void(TestMachine&)> insert;
  };
  const auto write_diskette = [](const std::string& dir) {
    fs::create_directories(dir);
    std::ofstream(dir + "/XR10501_.001") << "diskette 1";
  };
  const Case cases[] = {
      {"hidden", [](TestMachine& m) { m.File("A:\\XR10501_.001", "d", 0x22); },
       [](TestMachine& m) { m.File("A:\\XR10501_.002", "d").File("A:\\XRDISK.001", "d"); }},
      {"system", [](TestMachine& m) { m.File("A:\\XR10501_.001", "d", 0x24); },
       [](TestMachine& m) { m.File("A:\\XRDISK.001", "d", 0x01); }},
      {"empty drive", [](TestMachine& m) { m.EmptyDrive('A'); },
       [&](TestMachine& m) { write_diskette(m.dir() + "/no-medium-a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    machine.Drive('C').Drive('A');
    c.before(machine);
    HostRunRig rig(machine);
    int boxes = 0;
    rig.keys.Type("\r\r")
        .Then([&] { boxes += rig.screen.RowText(12).starts_with("FIX0063: "); })
        .Type("\r")
        .Then([&] {
          boxes += rig.screen.RowText(12).starts_with("FIX0063: ");
          c.insert(machine);
        })
        .Type("\r");
    EXPECT_EQ(rig.Call(CleanUpAndHandOff), 0);
    EXPECT_EQ(boxes, 2);
    EXPECT_EQ(rig.keys.remaining(), 0u);
  }
}

}  // namespace
}  // namespace vexa::testing
