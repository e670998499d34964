// The sample machine the demo runs on passes every start-up check and names
// its fix log from its RPD file.
#include "tools/sample_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/host_disk.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"
#include "tests/support/memory_disk.h"

namespace vexa::testing {
namespace {

// What the README tells the operator to do from another shell.
void InsertFirstDiskette(const TestMachine& machine) {
  const std::filesystem::path a = machine.dir() + "/dosdevices/a:";
  std::filesystem::remove(a);
  std::filesystem::create_directory_symlink("../diskettes/patchwork-1", a);
}

TEST(SampleMachine, CompletesARunReplacingItsModulesStampingItsLevelsAndRemovingItsStaging) {
  TestMachine machine;
  // The generator replaces only an empty directory or an earlier sample.
  std::filesystem::remove_all(machine.dir() + "/dosdevices");
  WriteSampleMachine(machine.dir());
  WriteSampleMachine(machine.dir());
  const std::string hidden = machine.Read("C:\\vexa\\sys\\MODA.DLL");
  // The generator's host names keep their case; the installer sees them
  // upper-cased. The clean-up removes the staged modules: what they unpack to is taken
  // before the run.
  std::map<std::string, std::string> unpacked;
  for (const char* name :
       {"VEX\\MODA.DLL", "VEX\\ZORVGA.DLL", "VEX\\MODB.EXE", "PELIX\\MO2\\PELMO2.DLL"}) {
    unpacked[name] = UnpackInMemory(machine.Read(std::string("C:\\ZORTEMP\\") + name)).written;
  }
  const auto staged = [&](const char* name) { return unpacked.at(name); };
  const FileTimes stamps = Look(machine, "C:\\ZORTEMP\\VEX\\MODA.DLL").times;
  Harness h(machine);
  // The title; no bypass on C:; the read-only MODB.EXE: replace it, and
  // yes, sure; drive D: accepted, and sure, without a bypass; the
  // completion box and the final instructions; then the diskette.
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy").Type("yy").Type(kNoBypass);
  h.keys.Type("\r\r").Then([&] { InsertFirstDiskette(machine); }).Type("\r");
  EXPECT_EQ(h.Run(), 0);
  EXPECT_EQ(Look(machine, "C:\\VEXA\\DLL\\MODA.DLL").times, stamps);
  EXPECT_EQ(Look(machine, "C:\\VEXA\\BIN\\MODB.EXE").attributes, 0x21);
  EXPECT_EQ(machine.Read("C:\\vexa\\dll\\moda.dll"), staged("VEX\\MODA.DLL"));
  EXPECT_EQ(machine.Read("C:\\apps\\tools\\MODA.DLL"), staged("VEX\\MODA.DLL"));
  EXPECT_EQ(machine.Read("C:\\vexa\\dll\\ZORVGA.DLL"), staged("VEX\\ZORVGA.DLL"));
  EXPECT_EQ(machine.Read("C:\\vexa\\dll\\DISPLAY.DLL"), staged("VEX\\ZORVGA.DLL"));
  EXPECT_EQ(machine.Read("C:\\vexa\\bin\\MODB.EXE"), staged("VEX\\MODB.EXE"));
  EXPECT_EQ(machine.Read("C:\\apps\\pelix\\PELMO2.DLL"), staged("PELIX\\MO2\\PELMO2.DLL"));
  EXPECT_EQ(machine.Read("C:\\vexa\\sys\\MODA.DLL"), hidden);
  EXPECT_EQ(machine.Read("D:\\APPS\\MODB.EXE"), staged("VEX\\MODB.EXE"));
  EXPECT_EQ(machine.Read("D:\\APPS\\DISPLAY.DLL"), staged("VEX\\ZORVGA.DLL"));
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  EXPECT_EQ(log.substr(0, 2), std::string("\xfe\0", 2));
  EXPECT_NE(log.find("REPLACE MODULES ON DRIVE C:"), std::string::npos);
  EXPECT_NE(log.find("REPLACE MODULES ON DRIVE D:"), std::string::npos);
  EXPECT_NE(log.find("Replaced file C:\\APPS\\TOOLS\\MODA.DLL\r\n"), std::string::npos);
  EXPECT_NE(log.find("Replaced file C:\\VEXA\\DLL\\DISPLAY.DLL\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Errors logged"), std::string::npos);
  EXPECT_NE(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0);
  // Both service level files of kind L, the one on drive D: too (host
  // names as the generator spells them).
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
