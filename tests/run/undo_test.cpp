// What a run keeps and --undo puts back: whole runs in process with
// keeping on, as vexafix runs them, then the undo as the user starts it,
// its output read back. After a complete undo the machine's drives must be
// what they were before the run, byte for byte, attribute for attribute
// and stamp for stamp, apart from the fix log and the staging area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_disk.h"
#include "platform/keeping_manifest.h"
#include "run/command_line.h"
#include "run/modes.h"
#include "tests/support/harness.h"
#include "tests/support/host_state.h"
#include "tests/support/machines.h"
#include "tests/support/mounts.h"
#include "tools/sample_machine.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

struct UndoOutcome {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;
};

// vexafix --undo [--force] --machine DIR, as the user runs it.
UndoOutcome Undo(const TestMachine& machine, bool force = false) {
  std::vector<std::string> args = {"--undo", "--machine", machine.dir()};
  if (force) args.push_back("--force");
  auto line = ParseCommandLine(args);
  EXPECT_TRUE(line.has_value());
  UndoOutcome outcome;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  outcome.code = RunUndoMode(*line);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  std::istringstream in(outcome.out);
  for (std::string text; std::getline(in, text);) outcome.lines.push_back(text);
  return outcome;
}

std::vector<std::string> Restored(const UndoOutcome& outcome) {
  std::vector<std::string> paths;
  for (const std::string& line : outcome.lines) {
    if (line.starts_with("Restored ") && line.find(':') == 10) paths.push_back(line.substr(9));
  }
  return paths;
}

// The paths the log says were replaced, in its order.
std::vector<std::string> ReplacedInLog(const std::string& log) {
  std::vector<std::string> paths;
  const std::string mark = "Replaced file ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
    at += mark.size();
    paths.push_back(log.substr(at, log.find("\r\n", at) - at));
  }
  return paths;
}

bool ManifestThere(const TestMachine& machine) {
  return fs::exists(machine.dir() + "/" + host::keeping::kManifestName);
}

// What the README tells the operator to do from another shell.
void InsertFirstDiskette(const TestMachine& machine) {
  const fs::path a = machine.dir() + "/dosdevices/a:";
  fs::remove(a);
  fs::create_directory_symlink("../diskettes/patchwork-1", a);
}

// The run the issue names: the read-only copy replaced, a tree bypassed,
// drive D: accepted; then the undo.
TEST(UndoOfTheSampleMachine, PutsTheDrivesBackAsTheyWereApartFromTheLogAndTheStagingArea) {
  TestMachine machine;
  fs::remove_all(machine.dir() + "/dosdevices");
  WriteSampleMachine(machine.dir());
  // The drives, without what the undo does not bring back; the machine
  // directory's own files and its drive entries are no drives.
  const std::set<std::string> leave_out = {"drive_c/FIXLOG.L10", "drive_c/ZORTEMP", "dosdevices",
                                           "machine.conf", host::keeping::kManifestName};
  const HostState before = TakeHostState(machine.dir(), leave_out);

  Harness h(machine);
  h.disk_options.keep_for_undo = true;
  // The title; bypass C:\OLD\BACKUP, and sure; the read-only MODB.EXE:
  // replace it, and sure; drive D: accepted, and sure, without a bypass;
  // the completion box and the final instructions; then the diskette.
  h.keys.Type(kToReplacement).Type("yc:\\old\\backup\ryy").Type("yy").Type("yy").Type(kNoBypass);
  h.keys.Type("\r\r").Then([&] { InsertFirstDiskette(machine); }).Type("\r");
  ASSERT_EQ(h.Run(), 0);
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  ASSERT_NE(log.find("Bypassing subdirectory C:\\OLD\\BACKUP\\"), std::string::npos);
  ASSERT_NE(log.find("Replaced file C:\\VEXA\\BIN\\MODB.EXE"), std::string::npos);
  ASSERT_NE(log.find("REPLACE MODULES ON DRIVE D:"), std::string::npos);
  ASSERT_NE(HostStateDifference(before, TakeHostState(machine.dir(), leave_out)), "");
  ASSERT_TRUE(ManifestThere(machine));

  const UndoOutcome undo = Undo(machine);
  EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
  EXPECT_EQ(HostStateDifference(before, TakeHostState(machine.dir(), leave_out)), "");
  // In the reverse order of the run: the service level files last
  // stamped first, then every copy from the last replaced to the first.
  std::vector<std::string> expected = {"D:\\APPS\\SYSLEVEL.APP", "C:\\VEXA\\SYSLEVEL.VEX"};
  const std::vector<std::string> replaced = ReplacedInLog(log);
  expected.insert(expected.end(), replaced.rbegin(), replaced.rend());
  EXPECT_EQ(Restored(undo), expected);
  ASSERT_FALSE(undo.lines.empty());
  EXPECT_TRUE(undo.lines.front().ends_with("which ended with exit code 0.")) << undo.out;
  EXPECT_EQ(undo.lines.back(),
            "Restored " + std::to_string(expected.size()) +
                " files: the drives are as they were before the run, apart from its fix log and "
                "the staging area it removed.");
  // The fix log stays as the run left it; nothing is left to undo.
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), log);
  EXPECT_FALSE(ManifestThere(machine));
  const UndoOutcome again = Undo(machine);
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("nothing to undo"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace vexa::testing
