// What a run keeps and --undo puts back: whole runs in process with
// keeping on, as vexafix runs them, then the undo as the user starts it,
// its output read back. After a complete undo the machine's drives must be
// what they were before the run, byte for byte, attribute for attribute
// and stamp for stamp, apart from the fix log and the staging area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_calls.h"
#include "platform/host_disk.h"
#include "platform/keeping_manifest.h"
#include "run/command_line.h"
#include "run/modes.h"
#include "tests/support/harness.h"
#include "tests/support/host_state.h"
#include "tests/support/machines.h"
#include "tests/support/mounts.h"
#include "tests/support/privileges.h"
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

// A file's bytes, read without stamping its last access: the test's own
// reads must not change the stamps it compares.
std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return bytes;
  char block[65536];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, got);
  ::close(fd);
  return bytes;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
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

// --- a run killed at any moment, undone -------------------------------------

// The child's countdown to its kill: the observer of host calls is a plain
// function.
struct Countdown {
  bool armed = false;
  long left = 0;
} countdown;

void KillWhenDue(const char*) {
  if (countdown.armed && countdown.left-- <= 0) ::raise(SIGKILL);
}

// A machine with a writable copy, a read-only one the operator lets
// replace and a read-only service level file, all on drive C:.
void BuildKillMachine(TestMachine& machine) {
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "the staged module, longer than the old ones");
  machine.File("C:\\MODA.DLL", "the old writable copy");
  machine.File("C:\\A\\MODA.DLL", "the old read-only copy", 0x21);
  std::string record(131, '\0');
  record[0] = 0x10;
  record[1] = 0x50;
  record.replace(3, 20, "C:\\VEXA\\SYSLEVEL.VEX");
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", record);
  std::string level(40, '\0');
  level[0] = level[1] = '\xff';
  level.replace(2, 8, "SYSLEVEL");
  level[33] = 40;
  machine.File("C:\\VEXA\\SYSLEVEL.VEX", level + "VEXA110XR10400_XR10300_" + std::string(109, '.'),
               0x21);
  // Stamps of their own, so that a stamp the undo fails to put back shows.
  for (const char* path :
       {"C:\\MODA.DLL", "C:\\A\\MODA.DLL", "C:\\VEXA\\SYSLEVEL.VEX", "C:\\A", "C:\\VEXA"}) {
    const timespec times[2] = {{946684800, 123}, {946684800, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, machine.HostPath(path).c_str(), times, 0), 0) << path;
  }
}

const std::string kKillKeys = std::string(kToReplacement) + std::string(kNoBypass) + "yy" + "\r\r";

// Runs the installer, keeping for an undo, in a child process that kills
// itself before its `calls`-th host call (from 0) after the first new copy
// is begun, unless the clean-up comes first. True when it was killed.
bool RunKilledAt(TestMachine& machine, bool unnamed, long calls) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (child == 0) {
    countdown = Countdown{false, calls};
    Harness h(machine);
    h.disk_options.keep_for_undo = true;
    h.disk_options.unnamed_new_files = unnamed;
    h.keys.Type(kKillKeys);
    h.faults = [](FaultInjectingDisk& disk) {
      disk.on_create_replacement = [](const std::string&) {
        countdown.armed = true;
        return 0;
      };
      disk.on_delete = [](const std::string&) {
        countdown.armed = false;
        return 0;
      };
    };
    host::os::ObserveCalls(KillWhenDue);
    int code = 100;
    try {
      code = h.Run();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return false;
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run ended otherwise than by its kill";
  return false;
}

class KilledRun : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(NewFiles, KilledRun, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

// Killed at every host call from its first new copy to its clean-up, the
// run is undone: every time, drive C: is then what it was before the run,
// and the undo says the run was interrupted whenever it had begun to keep.
TEST_P(KilledRun, AtAnyHostCallIsUndoneToTheDriveAsItWas) {
  const std::set<std::string> leave_out = {
      "dosdevices/c:/FIXLOG.L10",   "dosdevices/c:/ZORTEMP",        "dosdevices/a:",
      host::keeping::kManifestName, host::keeping::kManifestBeside, "machine.conf"};
  long kills = 0;
  for (long calls = 0;; ++calls) {
    ASSERT_LT(calls, 3000) << "the run never reached its clean-up";
    TestMachine machine;
    BuildKillMachine(machine);
    const HostState before = TakeHostState(machine.dir(), leave_out);
    const bool killed = RunKilledAt(machine, GetParam(), calls);
    if (!killed) break;
    ++kills;
    SCOPED_TRACE("killed before host call " + std::to_string(calls));
    const bool kept = ManifestThere(machine);
    const UndoOutcome undo = Undo(machine);
    if (kept) {
      EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
      ASSERT_FALSE(undo.lines.empty());
      EXPECT_NE(undo.lines.front().find("which was interrupted"), std::string::npos) << undo.out;
    } else {
      EXPECT_EQ(undo.code, 1);
    }
    EXPECT_EQ(HostStateDifference(before, TakeHostState(machine.dir(), leave_out)), "");
    EXPECT_FALSE(ManifestThere(machine));
    if (HasFailure()) break;  // one broken moment is enough to show
  }
  // A kill at every call from the first new copy to the last level file.
  EXPECT_GT(kills, 50);
  RecordProperty("kills", static_cast<int>(kills));
}

// --- runs on a small machine ---------------------------------------------------

// The drive but for what an undo does not bring back.
const std::set<std::string> kDriveOnly = {
    "dosdevices/c:/FIXLOG.L10",   "dosdevices/c:/ZORTEMP",        "dosdevices/a:",
    host::keeping::kManifestName, host::keeping::kManifestBeside, "machine.conf"};

const std::string kLevelPath = "C:\\VEXA\\SYSLEVEL.VEX";

struct KeptRun : public ::testing::Test {
  KeptRun() { BuildPassingMachine(machine); }

  void Stage(const std::string& bytes) { machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", bytes); }
  // A copy with stamps of its own.
  void Copy(const std::string& path, const std::string& bytes, uint16_t attributes = 0x20) {
    machine.File(path, bytes, attributes);
    const timespec times[2] = {{946684800, 111}, {946684800, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, machine.HostPath(path).c_str(), times, 0), 0);
  }
  // A read-only service level file that SYSLEVEL.FIX names.
  void Level() {
    std::string record(131, '\0');
    record[0] = 0x10;
    record[1] = 0x50;
    record.replace(3, kLevelPath.size(), kLevelPath);
    machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", record);
    std::string level(40, '\0');
    level[0] = level[1] = '\xff';
    level.replace(2, 8, "SYSLEVEL");
    level[33] = 40;
    machine.File(kLevelPath, level + "VEXA110XR10400_XR10300_" + std::string(109, '.'), 0x21);
  }
  // A whole run on drive C:, keeping for an undo, each read-only copy let
  // replace.
  int RunOnce(int read_only_copies = 0, std::string_view keys = kCompleteRunKeys) {
    Harness h(machine);
    h.disk_options.keep_for_undo = true;
    std::string typed = std::string(kToReplacement) + std::string(kNoBypass);
    for (int i = 0; i < read_only_copies; ++i) typed += "yy";
    h.keys.Type(keys == kCompleteRunKeys ? typed + "\r\r" : std::string(keys));
    return h.Run();
  }
  HostState State() const { return TakeHostState(machine.dir(), kDriveOnly); }

  TestMachine machine;
  Mounts mounts;  // after the machine: unmounted before it is removed
};

bool Says(const UndoOutcome& undo, const std::string& line) {
  return std::find(undo.lines.begin(), undo.lines.end(), line) != undo.lines.end();
}

struct ChangeCase {
  const char* name;
  std::string path;
  std::function<void(TestMachine&)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

const ChangeCase kChanges[] = {
    {"ACopyWrittenOver", "C:\\B\\MODA.DLL",
     [](TestMachine& m) { std::ofstream(m.HostPath("C:\\B\\MODA.DLL")) << "changed by hand"; }},
    {"ACopyDeleted", "C:\\B\\MODA.DLL",
     [](TestMachine& m) { fs::remove(m.HostPath("C:\\B\\MODA.DLL")); }},
    {"ALevelFileUpdatedAgain", kLevelPath,
     [](TestMachine& m) {
       std::fstream level(m.HostPath(kLevelPath), std::ios::in | std::ios::out | std::ios::binary);
       level.seekp(48);
       level << "R10777_";
     }},
};

class ChangedSinceTheRun : public KeptRun, public ::testing::WithParamInterface<ChangeCase> {};

INSTANTIATE_TEST_SUITE_P(Changes, ChangedSinceTheRun, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

// What changed since the run is left as it is and named, and the undo ends
// with exit code 1; the rest is put back, and the changed one stays to be
// put back by an undo with --force, after which the drive is as it was.
TEST_P(ChangedSinceTheRun, IsLeftAndNamedUnlessForced) {
  const ChangeCase& c = GetParam();
  Stage("the staged module");
  Copy("C:\\A\\MODA.DLL", "old a", 0x21);
  Copy("C:\\B\\MODA.DLL", "old b");
  Level();
  const HostState before = State();
  ASSERT_EQ(RunOnce(1), 0);
  c.change(machine);

  const UndoOutcome undo = Undo(machine);
  EXPECT_EQ(undo.code, 1) << undo.out;
  EXPECT_TRUE(Says(
      undo, "Left " + c.path + " as it is: it has changed since the run (--force restores it)"))
      << undo.out;
  std::vector<std::string> restored = {kLevelPath, "C:\\B\\MODA.DLL", "C:\\A\\MODA.DLL"};
  restored.erase(std::find(restored.begin(), restored.end(), c.path));
  EXPECT_EQ(Restored(undo), restored);
  EXPECT_TRUE(Says(undo, "Restored 2 files; 1 file not restored.")) << undo.out;
  EXPECT_TRUE(Says(undo, "vexafix --undo --force restores the 1 file left as it is.")) << undo.out;
  ASSERT_TRUE(ManifestThere(machine));

  const UndoOutcome forced = Undo(machine, /*force=*/true);
  EXPECT_EQ(forced.code, 0) << forced.out;
  EXPECT_TRUE(Says(forced, "Restored " + c.path + " (it had changed since the run)")) << forced.out;
  EXPECT_EQ(HostStateDifference(before, State()), "");
  EXPECT_FALSE(ManifestThere(machine));
}

// The next run that changes anything drops what the run before it kept;
// its own undo then takes the drive back to where that run left it.
TEST_F(KeptRun, TheNextRunDropsWhatTheRunBeforeItKept) {
  Stage("the first delivery's module");
  Copy("C:\\A\\MODA.DLL", "old a");
  Copy("C:\\MODA.DLL", "old root copy");
  ASSERT_EQ(RunOnce(), 0);
  const HostState first = State();
  std::set<std::string> first_kept;
  for (const auto& [path, what] : first) {
    if (path.ends_with(".kept")) first_kept.insert(path);
  }
  ASSERT_EQ(first_kept.size(), 2u);

  StageDelivery(machine);
  Stage("the second delivery's module");
  ASSERT_EQ(RunOnce(), 0);
  std::set<std::string> second_kept;
  for (const auto& [path, what] : State()) {
    if (path.ends_with(".kept")) second_kept.insert(path);
  }
  EXPECT_EQ(second_kept.size(), 2u);
  for (const std::string& path : first_kept) EXPECT_FALSE(second_kept.count(path)) << path;

  const UndoOutcome undo = Undo(machine);
  EXPECT_EQ(undo.code, 0) << undo.out;
  HostState expected = first;
  for (const std::string& path : first_kept) expected.erase(path);
  EXPECT_EQ(HostStateDifference(expected, State()), "");
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), "the first delivery's module");
}

// A run that changes nothing (the operator says no fix is being
// installed) leaves the last run's keeping as it was.
TEST_F(KeptRun, ARunThatChangesNothingLeavesTheLastRunUndoable) {
  Stage("the staged module");
  Copy("C:\\A\\MODA.DLL", "old a");
  Level();
  const HostState before = State();
  ASSERT_EQ(RunOnce(), 0);
  const std::string manifest = ReadFileBytes(machine.dir() + "/.vexafix-undo");
  StageDelivery(machine);
  ASSERT_EQ(RunOnce(0, "n"), 2);
  EXPECT_EQ(ReadFileBytes(machine.dir() + "/.vexafix-undo"), manifest);
  const UndoOutcome undo = Undo(machine);
  EXPECT_EQ(undo.code, 0) << undo.out;
  EXPECT_EQ(HostStateDifference(before, State()), "");
}

// Run and undone by an operator whom permission bits stop: the read-only
// copy and the read-only service level file come back as they were all the
// same.
TEST_F(KeptRun, ARunByAnOperatorWhomPermissionBitsStopIsUndoneAsWell) {
  Stage("the staged module");
  Copy("C:\\A\\MODA.DLL", "old a", 0x21);
  Copy("C:\\B\\MODA.DLL", "old b");
  Level();
  const HostState before = State();
  const int code = InChildWithout(CAP_DAC_OVERRIDE, [&] {
    if (RunOnce(1) != 0) return 10;
    if (machine.Read("C:\\A\\MODA.DLL") != "the staged module") return 11;
    const UndoOutcome undo = Undo(machine);
    return undo.code == 0 && Restored(undo).size() == 3 ? 0 : 12;
  });
  if (code == kCannotGiveUp) GTEST_SKIP() << "capabilities cannot be given up here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(HostStateDifference(before, State()), "");
}

// What stands where the manifest should is refused in one line, and
// nothing on the drives is touched.
TEST_F(KeptRun, AManifestThatIsNoneIsRefusedAndNothingIsTouched) {
  Stage("the staged module");
  Copy("C:\\A\\MODA.DLL", "old a");
  ASSERT_EQ(RunOnce(), 0);
  const std::string manifest = machine.dir() + "/" + host::keeping::kManifestName;
  const HostState after_run = State();
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a directory", [&] { fs::create_directory(manifest); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }},
      {"another file", [&] { std::ofstream(manifest) << "some notes of the user's\n"; }},
  };
  const std::string kept = ReadFileBytes(manifest);
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    fs::remove(manifest);
    make();
    const UndoOutcome undo = Undo(machine);
    EXPECT_EQ(undo.code, 1);
    EXPECT_TRUE(undo.out.empty()) << undo.out;
    EXPECT_NE(undo.err.find("cannot read what the last run kept"), std::string::npos) << undo.err;
    EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << undo.err;
    EXPECT_EQ(HostStateDifference(after_run, State()), "");
  }
  fs::remove(manifest);
  std::ofstream(manifest, std::ios::binary) << kept;
  EXPECT_EQ(Undo(machine).code, 0);

  // Nor does the next run replace it: it keeps nothing, and its work is
  // done all the same.
  std::ofstream(manifest) << "some notes of the user's\n";
  StageDelivery(machine);
  Stage("the next module");
  ASSERT_EQ(RunOnce(), 0);
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), "the next module");
  EXPECT_EQ(ReadFileBytes(manifest), "some notes of the user's\n");
  for (const auto& [path, what] : State()) EXPECT_FALSE(path.ends_with(".kept")) << path;
}

// A drive with room for just one new copy beyond its old ones: keeping
// there would cost the run its work, so the drive gives back what it kept
// and keeps no more; every copy is replaced, and the undo names each copy
// it cannot put back.
TEST_F(KeptRun, ADriveWithRoomForOneNewCopyIsReplacedInFullAndItsCopiesNamedByTheUndo) {
  const size_t module = 48 * 1024;
  const int copies = 12;
  Stage(std::string(module, 's'));
  machine.Directory("C:\\COPIES");
  if (!mounts.Tmpfs(machine.HostPath("C:\\COPIES"), (copies + 1) * module + 8 * 1024)) {
    GTEST_SKIP() << mounts.why();
  }
  std::vector<std::string> paths;
  for (int i = 0; i < copies; ++i) {
    paths.push_back("C:\\COPIES\\" + std::string(1, static_cast<char>('A' + i)) + "\\MODA.DLL");
    Copy(paths.back(), std::string(module, 'o'));
  }
  // And one on a drive with room to spare, which is kept.
  Copy("C:\\MODA.DLL", "old root copy");
  ASSERT_EQ(RunOnce(), 0);
  for (const std::string& path : paths) EXPECT_EQ(machine.Read(path), std::string(module, 's'));
  EXPECT_NE(machine.Read("C:\\FIXLOG.L10").find(std::to_string(copies + 1) + " file(s) replaced."),
            std::string::npos);

  const UndoOutcome undo = Undo(machine);
  EXPECT_EQ(undo.code, 1) << undo.out;
  for (const std::string& path : paths) {
    EXPECT_TRUE(Says(undo, "Cannot restore " + path +
                               ": the run kept no old copy of it, as its drive needed the room "
                               "for the new copies"))
        << path << "\n"
        << undo.out;
  }
  EXPECT_EQ(Restored(undo), std::vector<std::string>{"C:\\MODA.DLL"});
  EXPECT_TRUE(Says(undo, "Restored 1 file; 12 files not restored.")) << undo.out;
  EXPECT_EQ(machine.Read("C:\\MODA.DLL"), "old root copy");
  // Nothing is left that another undo could put back.
  EXPECT_FALSE(ManifestThere(machine));
}

// --- drives without hard links or extended attributes -------------------------

enum class Kind { kExfat, kFat, kRamfs };

struct FileSystemCase {
  const char* name;
  Kind kind;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) {
  *os << c.name;
}

class OnFileSystem : public KeptRun, public ::testing::WithParamInterface<FileSystemCase> {
 protected:
  bool Mount(char drive) {
    const std::string dir = machine.HostPath(std::string(1, drive) + ":");
    switch (GetParam().kind) {
      case Kind::kExfat:
        return mounts.FuseExfat(dir, 4 << 20);
      case Kind::kFat:
        return mounts.FuseFat(dir, 4 << 20);
      case Kind::kRamfs:
        return mounts.Ramfs(dir);
    }
    return false;
  }
};

INSTANTIATE_TEST_SUITE_P(Drives, OnFileSystem,
                         ::testing::Values(FileSystemCase{"Exfat", Kind::kExfat},
                                           FileSystemCase{"Fat", Kind::kFat},
                                           FileSystemCase{"Ramfs", Kind::kRamfs}),
                         [](const auto& info) { return info.param.name; });

// Drive D: on exFAT or FAT through FUSE, which give no file a second name,
// so the old copies are kept as copies, or on ramfs: the undo puts the
// drive back as the installer and the host see it.
TEST_P(OnFileSystem, ARunIsUndoneToTheDriveAsItWas) {
  machine.Drive('D');
  if (!Mount('D')) GTEST_SKIP() << mounts.why();
  Stage("the staged module, a little longer than the old ones");
  const std::vector<std::string> paths = {"D:\\MODA.DLL", "D:\\APPS\\MODA.DLL",
                                          "D:\\APPS\\TOOLS\\MODA.DLL"};
  for (const std::string& path : paths) Copy(path, "old " + path);
  std::string record(131, '\0');
  record[0] = 0x10;
  record[1] = 0x50;
  record.replace(3, 20, "D:\\APPS\\SYSLEVEL.APP");
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", record);
  std::string level(40, '\0');
  level[0] = level[1] = '\xff';
  level.replace(2, 8, "SYSLEVEL");
  level[33] = 40;
  machine.File("D:\\APPS\\SYSLEVEL.APP", level + "VEXA110XR10400_XR10300_" + std::string(109, '.'));
  std::map<std::string, FindRecord> seen;
  for (const std::string& path : paths) seen[path] = Look(machine, path);
  seen["D:\\APPS\\SYSLEVEL.APP"] = Look(machine, "D:\\APPS\\SYSLEVEL.APP");
  std::map<std::string, ino_t> inodes;
  for (const std::string& path : paths) inodes[path] = InodeOf(machine.HostPath(path));
  const HostState before = TakeHostState(machine.HostPath("D:"));

  Harness h(machine);
  h.disk_options.keep_for_undo = true;
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy").Type(kNoBypass).Type("\r\r");
  ASSERT_EQ(h.Run(), 0);
  // Beside each copy its old file: a second name of it where the file
  // system gives one, a copy of it where it does not.
  const bool links = GetParam().kind == Kind::kRamfs;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(machine.Read(path), "the staged module, a little longer than the old ones");
    std::vector<fs::path> kept;
    for (const auto& entry :
         fs::directory_iterator(fs::path(machine.HostPath(path)).parent_path())) {
      if (entry.path().filename().string().ends_with(".kept")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(InodeOf(kept[0].string()) == inodes.at(path), links);
    EXPECT_EQ(ReadFileBytes(kept[0].string()), "old " + path);
  }

  const UndoOutcome undo = Undo(machine);
  EXPECT_EQ(undo.code, 0) << undo.out;
  // The host's view first: the checks below read the copies.
  EXPECT_EQ(HostStateDifference(before, TakeHostState(machine.HostPath("D:"))), "");
  for (const auto& [path, was] : seen) {
    SCOPED_TRACE(path);
    const FindRecord now = Look(machine, path);
    EXPECT_EQ(now.attributes, was.attributes);
    EXPECT_EQ(now.times, was.times);
  }
  for (const std::string& path : paths) EXPECT_EQ(machine.Read(path), "old " + path);
}

}  // namespace
}  // namespace vexa::testing
