// The staging walk: which staging subdirectories are tried, in which order
// their modules are replaced, and when the display driver is installed a
// second time.
#include "replace/staging_walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

// The module lines of the fix log, in order: the names the walk handed on.
std::vector<std::string> ModuleLines(const std::string& log) {
  std::vector<std::string> names;
  // A module line is a name padded to 12 columns, then NUL, CR and LF, and the search looks for
  // that three-byte ending. The explicit length 3 is needed because a plain string conversion
  // would stop at the NUL.
  for (size_t at = 0; (at = log.find(std::string("\0\r\n", 3), at)) != std::string::npos; at += 3) {
    // An ending with fewer than 12 bytes before it has no whole name field. Skipping it also keeps
    // the unsigned at - 12 from wrapping round.
    if (at < 12) continue;
    std::string name = log.substr(at - 12, 12);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // The padding is gone by now, so "V1.DLL" followed by six blanks is compared as "V1.DLL".
    names.push_back(name);
  }
  return names;
}

struct WalkCase {
  const char* name;
  std::function<void(TestMachine&)> stage;
  std::vector<std::string> modules;  // the module lines, in order
  // Of the table's subdirectories and parents, those tested for existence.
  std::vector<std::string> tested;
};

// Tested in each case below, whatever is staged. It must stay above kWalkCases, whose initializers
// read it: objects of one source file are initialized in the order of their definition.
const std::vector<std::string> kTopRows = {"C:\\ZORTEMP\\VEX", "C:\\ZORTEMP\\KRA",
                                           "C:\\ZORTEMP\\NUV", "C:\\ZORTEMP\\HOB"};

// The first list is taken by value, so appending to it leaves kTopRows as it was for the next
// case.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// PELIX and TERVAN are tested in each case, but their subdirectories only where the parent exists.
// Once it does, each of its rows is tried, the missing ones too: with WEP alone staged, RUX is
// still in the tested list.
const WalkCase kWalkCases[] = {
    {"NothingStaged",
     [](TestMachine&) {},
     {},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\TERVAN"})},
    {"RowsInTheirFixedOrder",
     [](TestMachine& m) {
       // Staged out of order on purpose, HOB before VEX, V2 before V1 and WEP before RUX, so the
       // expected order cannot come from the order of creation.
       m.File("C:\\ZORTEMP\\HOB\\H.DLL", "h").File("C:\\ZORTEMP\\VEX\\V2.DLL", "v");
       m.File("C:\\ZORTEMP\\VEX\\V1.DLL", "v").File("C:\\ZORTEMP\\NUV\\N.DLL", "n");
       m.File("C:\\ZORTEMP\\TERVAN\\WEP\\W.SYS", "w").File("C:\\ZORTEMP\\TERVAN\\RUX\\R.SYS", "r");
     },
     {"V1.DLL", "V2.DLL", "N.DLL", "H.DLL", "R.SYS", "W.SYS"},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\TERVAN", "C:\\ZORTEMP\\TERVAN\\RUX",
                     "C:\\ZORTEMP\\TERVAN\\WEP"})},
    {"APelixWithOnlyMo2",
     [](TestMachine& m) { m.File("C:\\ZORTEMP\\PELIX\\MO2\\P.DLL", "p"); },
     {"P.DLL"},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\PELIX\\GAV", "C:\\ZORTEMP\\PELIX\\MO1",
                     "C:\\ZORTEMP\\PELIX\\MO2", "C:\\ZORTEMP\\PELIX\\MO3",
                     "C:\\ZORTEMP\\PELIX\\DUN", "C:\\ZORTEMP\\TERVAN"})},
    {"ATervanWithoutRux",
     [](TestMachine& m) { m.File("C:\\ZORTEMP\\TERVAN\\WEP\\W.SYS", "w"); },
     {"W.SYS"},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\TERVAN", "C:\\ZORTEMP\\TERVAN\\RUX",
                     "C:\\ZORTEMP\\TERVAN\\WEP"})},
    {"HiddenAndSystemFilesAreNoModules",
     [](TestMachine& m) {
       // DOS attribute bits: 0x20 is archive, so 0x22 adds hidden and 0x24 adds system. The
       // read-only 0x21 below does not keep a module out.
       m.File("C:\\ZORTEMP\\VEX\\HIDDEN.DLL", "h", 0x22)
           .File("C:\\ZORTEMP\\VEX\\SYSTEM.DLL", "s", 0x24);
       m.File("C:\\ZORTEMP\\VEX\\READONLY.DLL", "r", 0x21).Directory("C:\\ZORTEMP\\VEX\\SUB");
     },
     {"READONLY.DLL"},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\TERVAN"})},
    {"TheDisplayPassFollowsTheFirstRowOnly",
     [](TestMachine& m) {
       // ZORVGA.DLL is expected twice in a row: once in its place by name within VEX, and once
       // from the display pass, which comes before the KRA row.
       m.File("C:\\ZORTEMP\\VEX\\ZORVGA.DLL", "driver").File("C:\\ZORTEMP\\VEX\\A.DLL", "a");
       m.File("C:\\ZORTEMP\\KRA\\K.DLL", "k");
     },
     {"A.DLL", "ZORVGA.DLL", "ZORVGA.DLL", "K.DLL"},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\TERVAN"})},
    {"ADriverInALaterRowHasNoDisplayPass",
     [](TestMachine& m) { m.File("C:\\ZORTEMP\\KRA\\ZORVGA.DLL", "driver"); },
     {"ZORVGA.DLL"},
     Join(kTopRows, {"C:\\ZORTEMP\\PELIX", "C:\\ZORTEMP\\TERVAN"})},
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, TriesTheTableInOrderAndHandsOnEachModule) {
  const WalkCase& c = GetParam();
  TestMachine machine;
  BuildPassingMachine(machine);
  c.stage(machine);
  Harness h(machine);
  h.keys.Type(kCompleteRunKeys);
  std::vector<std::string> tested;
  // The walk ends with its pause; the clean-up tests the same names later.
  bool walked = false;
  // The first sleep closes the recording, so the directory tests of the later clean-up do not end
  // up in the list.
  h.clock.on_sleep = [&](uint32_t) { walked = true; };
  h.faults = [&](FaultInjectingDisk& disk) {
    disk.on_find_first = [&](const std::string& pattern, uint16_t mask) {
      // The walk tests a subdirectory by searching for its bare name with the directory mask.
      // Searches with another mask or outside C:\ZORTEMP are not recorded.
      if (!walked && mask == attr::kDirectory && pattern.starts_with("C:\\ZORTEMP\\")) {
        tested.push_back(pattern);
      }
    };
  };
  EXPECT_EQ(h.Run(), 0);
  EXPECT_EQ(ModuleLines(machine.Read("C:\\FIXLOG.L10")), c.modules);
  EXPECT_EQ(tested, c.tested);
  // The walk always ends with its pause.
  EXPECT_EQ(h.clock.sleeps(), std::vector<uint32_t>{2500});
}

// The case name becomes part of the test name, so it may hold letters, digits and underscores
// only, and must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, Walk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return info.param.name; });

// The module is handed on once, by the VEX row. With adapter 0 the display pass finds nothing to
// install, so there is no second module line and the generic DISPLAY.DLL keeps its contents.
TEST(DisplayPass, ADriverNameWithoutItsAdapterLetterMatchesNoStagedFile) {
  TestMachine machine;
  BuildPassingMachine(machine);
  // A class A machine with adapter 0: the driver's name keeps its blank.
  machine.Conf("machine_model = 0xFC\nmachine_submodel = 0\nadapter_type = 0\n");
  machine.File("C:\\ZORTEMP\\VEX\\ZORVGA.DLL", "driver");
  machine.File("C:\\A\\DISPLAY.DLL", "generic");
  Harness h(machine);
  h.keys.Type(kCompleteRunKeys);
  EXPECT_EQ(h.Run(), 0);
  EXPECT_EQ(ModuleLines(machine.Read("C:\\FIXLOG.L10")), std::vector<std::string>{"ZORVGA.DLL"});
  EXPECT_EQ(machine.Read("C:\\A\\DISPLAY.DLL"), "generic");
}

}  // namespace
}  // namespace vexa::testing
