// The sample machine the demo runs on passes every start-up check and names
// its fix log from its RPD file.
#include "tools/sample_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/harness.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

// What the README tells the operator to do from another shell.
void InsertFirstDiskette(const TestMachine& machine) {
  const std::filesystem::path a = machine.dir() + "/dosdevices/a:";
  std::filesystem::remove(a);
  std::filesystem::create_directory_symlink("../diskettes/patchwork-1", a);
}

TEST(SampleMachine, CompletesARunStampingItsLevelsAndRemovingItsStagingArea) {
  TestMachine machine;
  // The generator replaces only an empty directory or an earlier sample.
  std::filesystem::remove_all(machine.dir() + "/dosdevices");
  WriteSampleMachine(machine.dir());
  WriteSampleMachine(machine.dir());
  Harness h(machine);
  h.keys.Type(kCompleteRunKeys).Then([&] { InsertFirstDiskette(machine); }).Type("\r");
  EXPECT_EQ(h.Run(), 0);
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  EXPECT_EQ(log.substr(0, 2), std::string("\xfe\0", 2));
  EXPECT_NE(log.find("REPLACE MODULES ON DRIVE C:"), std::string::npos);
  EXPECT_NE(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0);
  // Both service level files of kind L, the one on drive D: too, which the
  // run never offered and so did not decline (host names as the generator
  // spells them).
  for (const char* level_file : {"C:\\vexa\\SYSLEVEL.VEX", "D:\\APPS\\SYSLEVEL.APP"}) {
    SCOPED_TRACE(level_file);
    EXPECT_EQ(machine.Read(level_file).substr(64, 23), "VEXA110XR10501_XR10400_");
    EXPECT_EQ(machine.Attributes(level_file), 0x01);
  }
  EXPECT_TRUE(std::filesystem::is_empty(machine.HostPath("C:\\ZORTEMP")));
}

TEST(SampleMachine, RefusesToReplaceADirectoryThatIsNotASample) {
  TestMachine machine;
  std::ofstream(machine.dir() + "/precious.txt") << "keep me";
  EXPECT_THROW(WriteSampleMachine(machine.dir()), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::exists(machine.dir() + "/precious.txt"));
}

}  // namespace
}  // namespace vexa::testing
