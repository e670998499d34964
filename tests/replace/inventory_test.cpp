// The directory inventory: which directories of a drive are listed, in which
// order, and the two ways the listing ends a run.
#include "replace/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/host_run_rig.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

std::vector<std::string> Slots(const vexa::Run& run) {
  std::vector<std::string> slots;
  for (uint32_t slot = 0; slot < run.read_cursor; ++slot) {
    slots.emplace_back(InventorySlot(run, slot));
  }
  return slots;
}

struct InventoryCase {
  const char* name;
  std::function<void(TestMachine&)> build;
  std::vector<std::string> slots;
  std::string service_tag = "L10";
  std::string bypass_path = "";
  char drive = 'C';
};

const InventoryCase kInventoryCases[] = {
    {"EmptyRootListsNothingNotEvenTheRoot", [](TestMachine&) {}, {}},
    {"FilesWithoutSubdirectoriesListOnlyTheRoot",
     [](TestMachine& m) { m.File("C:\\A.TXT", "a").File("C:\\B.TXT", "b"); },
     {"C:\\*.*"}},
    {"BreadthFirstInTheSearchOrder",
     [](TestMachine& m) {
       m.Directory("C:\\B\\Y").Directory("C:\\A\\X\\DEEP").Directory("C:\\A\\W");
     },
     {"C:\\*.*", "C:\\A\\*.*", "C:\\B\\*.*", "C:\\A\\W\\*.*", "C:\\A\\X\\*.*", "C:\\B\\Y\\*.*",
      "C:\\A\\X\\DEEP\\*.*"}},
    {"OnlyAttributesOfExactlyADirectoryAreListed",
     [](TestMachine& m) {
       // Their subdirectories are never searched, so BELOW stays unlisted.
       m.Directory("C:\\RO\\BELOW").Directory("C:\\RO", 0x11);
       m.Directory("C:\\ARC\\BELOW").Directory("C:\\ARC", 0x30);
       m.Directory("C:\\HID\\BELOW").Directory("C:\\HID", 0x12);
       m.Directory("C:\\SYS\\BELOW").Directory("C:\\SYS", 0x14);
       m.Directory("C:\\PLAIN");
     },
     {"C:\\*.*", "C:\\PLAIN\\*.*"}},
    {"TheStagingAreaIsLeftOutOnDriveC",
     [](TestMachine& m) { m.Directory("C:\\ZORTEMP\\VEX").Directory("C:\\ZORTEMPX"); },
     {"C:\\*.*", "C:\\ZORTEMPX\\*.*"}},
    {"OnAnotherDriveZortempIsListed",
     [](TestMachine& m) { m.Drive('D').Directory("D:\\ZORTEMP\\VEX"); },
     {"D:\\*.*", "D:\\ZORTEMP\\*.*", "D:\\ZORTEMP\\VEX\\*.*"},
     "L10",
     "",
     'D'},
    {"WorkbenchDeliveriesLeaveOutTheWorkbenchAtTheRoot",
     [](TestMachine& m) {
       m.Directory("C:\\WORKBNC\\SUB").Directory("C:\\WORKBNC2").Directory("C:\\APP\\WORKBNC");
     },
     {"C:\\*.*", "C:\\APP\\*.*", "C:\\APP\\WORKBNC\\*.*"},
     "TXY"},
    {"OtherDeliveriesListTheWorkbench",
     [](TestMachine& m) { m.Directory("C:\\WORKBNC"); },
     {"C:\\*.*", "C:\\WORKBNC\\*.*"},
     "LXY"},
    {"TheBypassedTreeIsLeftOutWithEverythingBelowIt",
     [](TestMachine& m) { m.Directory("C:\\A\\B\\UNDER").Directory("C:\\A\\BC"); },
     {"C:\\*.*", "C:\\A\\*.*", "C:\\A\\BC\\*.*"},
     "L10",
     "C:\\A\\B\\"},
    {"ADotDirectoryIsListedAtTheRootOnly",
     [](TestMachine& m) { m.Directory("C:\\.ROOT\\.HIDDEN\\DEEP").Directory("C:\\.ROOT\\SEEN"); },
     {"C:\\*.*", "C:\\.ROOT\\*.*", "C:\\.ROOT\\SEEN\\*.*"}},
    {"APathThatWouldNotFitItsSlotIsLeftOutWithItsSubtree",
     [](TestMachine& m) {
       // Nine levels of 12-character names: a path of 119 characters. Below
       // it a path of 123 characters fits its slot with "\\*.*", one of 124
       // does not.
       std::string path = "C:";
       for (int i = 1; i <= 9; ++i) path += "\\DIRECTORY.0" + std::to_string(i);
       m.Directory(path + "\\ABC").Directory(path + "\\ABCD\\X");
     },
     [] {
       std::vector<std::string> slots{"C:\\*.*"};
       std::string path = "C:";
       for (int i = 1; i <= 9; ++i) {
         path += "\\DIRECTORY.0" + std::to_string(i);
         slots.push_back(path + "\\*.*");
       }
       slots.push_back(path + "\\ABC\\*.*");
       EXPECT_EQ(slots.back().size(), 127u);
       return slots;
     }()},
};

class Inventory : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(Inventory, ListsTheDrivesDirectories) {
  const InventoryCase& c = GetParam();
  TestMachine machine;
  machine.Drive('C');
  c.build(machine);
  HostRunRig rig(machine);
  vexa::Run& run = rig.run;
  run.service_tag = c.service_tag;
  run.bypass_path = c.bypass_path;
  run.current_drive = c.drive;
  run.drive_root[0] = run.seed_pattern[0] = run.workbench_prefix[0] = c.drive;
  BuildInventory(run);
  EXPECT_EQ(Slots(run), c.slots);
  // Nothing is shown while the drive is listed.
  EXPECT_EQ(rig.screen.Text(), Screen().Text());
  ReleaseInventory(run);
  EXPECT_EQ(rig.memory.live_blocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Inventory, ::testing::ValuesIn(kInventoryCases),
                         [](const auto& info) { return info.param.name; });

// Makes `count` directories at the root of drive C:.
void RootDirectories(TestMachine& machine, int count) {
  for (int i = 0; i < count; ++i) machine.Directory("C:\\D" + std::to_string(i));
}

TEST(InventoryBlocks, EachFurther512SlotsTakeOneMoreBlockUpToSix) {
  TestMachine machine;
  machine.Drive('C');
  RootDirectories(machine, 3071);  // with the root, 3072 slots: all six blocks
  HostRunRig rig(machine);
  BuildInventory(rig.run);
  EXPECT_EQ(rig.run.read_cursor, 3072u);
  EXPECT_EQ(rig.run.inventory_block_count, 6);
  EXPECT_EQ(rig.run.inventory.blocks(), 6u);
  EXPECT_EQ(rig.memory.allocations(), 6);
  // The root's directories in the search's order, which sorts them by name.
  std::vector<std::string> names;
  for (int i = 0; i < 3071; ++i) names.push_back(std::string(1, 'D').append(std::to_string(i)));
  std::sort(names.begin(), names.end());
  for (uint32_t slot : {1u, 511u, 512u, 513u, 1024u, 2560u, 3071u}) {
    std::string pattern = "C:\\";
    pattern.append(names[slot - 1]).append("\\*.*");
    EXPECT_EQ(InventorySlot(rig.run, slot), pattern) << slot;
  }
}

TEST(InventoryBlocks, The513thSlotTakesTheSecondBlock) {
  for (int directories : {511, 512}) {
    SCOPED_TRACE(directories);
    TestMachine machine;
    machine.Drive('C');
    RootDirectories(machine, directories);
    HostRunRig rig(machine);
    BuildInventory(rig.run);
    EXPECT_EQ(rig.run.inventory_block_count, directories == 511 ? 1 : 2);
  }
}

// A machine every start-up check passes, with `directories` at the root of C:.
class InventoryExits : public ::testing::Test {
 protected:
  void Build(int directories) {
    BuildPassingMachine(machine);
    RootDirectories(machine, directories);
  }
  TestMachine machine;
  Harness h{machine};
};

TEST_F(InventoryExits, MoreThan3072DirectoriesEndTheRunWithoutTouchingTheLog) {
  Build(3072);
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  h.keys.Type(kToReplacement).Type(kNoBypass);
  EXPECT_EQ(h.Run(), 1);
  EXPECT_FALSE(h.screen.popup_active());
  EXPECT_EQ(h.RowText(1), "          ZOR Vexa Platform Line Remedial Patchwork Module Replacement");
  EXPECT_EQ(h.RowText(5), "FIX0069: More than 3072 directories were found.");
  EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{6, 0}));
  // The tones of the install question, the title screen, the bypass
  // question and its confirmation; none for the exit.
  EXPECT_EQ(h.screen.tones(), 4);
  // The log got only the drive's header, is still open for the end of the
  // program to close, and keeps its attributes cleared.
  const std::string header =
      "\r\n---------------------------\r\nREPLACE MODULES ON DRIVE C:\r\n"
      "---------------------------\r\n";
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), log + header);
  EXPECT_EQ(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0);
}

TEST_F(InventoryExits, NoMemoryForTheInventoryShowsAndLogsTheBoxAndClosesTheLog) {
  struct Case {
    const char* what;
    int directories;
    int refused;  // which inventory block is refused, from 1
  };
  for (const Case& c : {Case{"the first block", 3, 1}, Case{"the second block", 520, 2}}) {
    SCOPED_TRACE(c.what);
    TestMachine m;
    BuildPassingMachine(m);
    RootDirectories(m, c.directories);
    Harness run(m);
    run.memory.RefuseNthOfSize(HugeArray::kBlockSize, c.refused);
    run.keys.Type(kToReplacement).Type(kNoBypass);
    EXPECT_EQ(run.Run(), 1);
    EXPECT_EQ(run.RowText(5), "FIX0072:");
    EXPECT_EQ(run.RowText(8), "       ║  Unable to allocate memory for subdirectory entries.  ║");
    EXPECT_EQ(run.Attrs(6, 7, 1), "47");
    EXPECT_EQ(run.Attrs(10, 63, 1), "47");
    EXPECT_EQ(run.Attrs(10, 64, 1), "07");
    EXPECT_EQ(run.screen.GetCursorPosition(), (CursorPosition{13, 0}));
    EXPECT_EQ(run.memory.live_blocks(), 0);
    const std::string log = m.Read("C:\\FIXLOG.L10");
    EXPECT_NE(log.find("FIX0072: \r\n       \xC9\xCD"), std::string::npos);  // "╔═"
    EXPECT_NE(m.Attributes("C:\\FIXLOG.L10") & 0x01, 0);
  }
}

}  // namespace
}  // namespace vexa::testing
