// Whole runs against faults: real file systems that fill up under a copy,
// under the fix log and under a service level file, a staged module that
// cannot be read, a directory that refuses new files, and a machine that
// changes while the run waits (a staged module deleted, a drive gone, a
// diskette changed). Each case checks the exit code, the screen where it
// matters, the fix log byte for byte, and every copy's bytes, attributes
// and time stamps, with nothing left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log/fix_log.h"
#include "platform/host_disk.h"
#include "tests/support/harness.h"
#include "tests/support/log_records.h"
#include "tests/support/machines.h"
#include "tests/support/mounts.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

const std::string kEarlierLog =
    "FIX LOG of the runs before this one, long enough for the notice\r\n";
const std::string kErrorsLogged = "Errors logged, please review log file for explanations.";
const std::string kCompleted =
    "\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n"
    "--------------------------------" +
    std::string(kLogEndMarker);
const std::string kDiskFullText = "There is not enough space on the disk.";

// The module's name as message 54 shows it: padded to 12 characters.
std::string ReadError(std::string_view dir, std::string name) {
  name.resize(12, ' ');
  return "Error while reading " + std::string(dir) + "\\" + name + "\r\n";
}

// A SYSLEVEL.FIX whose one record, of kind L, names the file.
std::string LevelTable(std::string_view path) {
  std::string record(131, '\0');
  record[0] = 0x10;
  record[1] = 0x50;
  record.replace(3, path.size(), path);
  return record;
}

// A service level file whose header points at its level record, at offset
// 40: the product, then the current and the previous level.
std::string LevelFile(std::string_view levels) {
  std::string file(40, '\0');
  file[0] = file[1] = '\xff';
  file.replace(2, 8, "SYSLEVEL");
  file[33] = 40;
  return file + "VEXA110" + std::string(levels) + std::string(120, '.');
}

const std::string kLevelFile = "C:\\VEXA\\SYSLEVEL.VEX";

// What a copy is, as a fresh look at the drive finds it.
struct CopyState {
  std::string bytes;
  uint16_t attributes = 0;
  FileTimes times;
  ino_t inode = 0;
};

std::string Parent(std::string_view path) {
  return std::string(path.substr(0, path.rfind('\\')));
}

// A file's bytes, read without setting its last access: the test's own
// reads must not change the stamps it compares.
std::string ReadLeavingAccessTime(const std::string& host) {
  std::string bytes;
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0) << host;
  if (fd < 0) return bytes;
  char block[65536];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, got);
  ::close(fd);
  return bytes;
}

// Every host name in the directory of a drive path, hidden ones included.
std::set<std::string> NamesBeside(const TestMachine& machine, std::string_view path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(machine.HostPath(Parent(path)))) {
    names.insert(entry.path().filename());
  }
  return names;
}

// One run on a passing machine, and what its copies were before it.
struct FaultRun {
  FaultRun() { BuildPassingMachine(machine); }

  // The module in the staging subdirectory VEX, and its stamps as the
  // copies must take them.
  void Stage(const std::string& name, const std::string& bytes) {
    machine.File("C:\\ZORTEMP\\VEX\\" + name, bytes);
    staged[name] = {bytes, 0, Look("C:\\ZORTEMP\\VEX\\" + name).times, 0};
  }

  // A copy and what it is before the run, to be checked after it.
  void Copy(const std::string& path, const std::string& bytes, uint16_t attributes = 0x20) {
    machine.File(path, bytes, attributes);
    // Distinct stamps from the staged module's, so a copy left alone shows.
    const timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, machine.HostPath(path).c_str(), times, 0), 0);
    TakeStock(path);
  }
  void TakeStock(const std::string& path) { before[path] = StateOf(path); }

  // Runs the program once the machine is complete.
  int Execute() {
    for (const auto& [path, state] : before) beside[path] = NamesBeside(machine, path);
    return h.Run();
  }

  FindRecord Look(std::string_view path) { return vexa::testing::Look(machine, path); }

  CopyState StateOf(std::string_view path) {
    struct stat st {};
    EXPECT_EQ(::stat(machine.HostPath(path).c_str(), &st), 0) << path;
    const FindRecord found = Look(path);
    return {ReadLeavingAccessTime(machine.HostPath(path)), found.attributes, found.times,
            st.st_ino};
  }

  // The copy is exactly as it was: the same file, bytes, attributes and
  // stamps, and nothing new beside it.
  // A file the run reads (a service level file) has its last access set,
  // as any reader sets it.
  void ExpectOld(const std::string& path, bool read_by_run = false) {
    SCOPED_TRACE(path);
    const CopyState was = before.at(path);
    CopyState now = StateOf(path);
    if (read_by_run) {
      now.times.access_date = was.times.access_date;
      now.times.access_time = was.times.access_time;
    }
    EXPECT_EQ(now.bytes, was.bytes);
    EXPECT_EQ(now.attributes, was.attributes);
    EXPECT_EQ(now.times, was.times);
    EXPECT_EQ(now.inode, was.inode);
    EXPECT_EQ(NamesBeside(machine, path), beside.at(path));
  }

  // The copy is the staged module whole, with its stamps and the copy's
  // own attributes, and nothing new beside it.
  void ExpectNew(const std::string& path, const std::string& module) {
    SCOPED_TRACE(path);
    const CopyState now = StateOf(path);
    EXPECT_EQ(now.bytes, staged.at(module).bytes);
    EXPECT_EQ(now.attributes, before.at(path).attributes);
    EXPECT_EQ(now.times, staged.at(module).times);
    EXPECT_NE(now.inode, before.at(path).inode);
    EXPECT_EQ(NamesBeside(machine, path), beside.at(path));
  }

  // The log after a completed run: the earlier records, what this run
  // appended, the completion record, the stamp and the errors notice.
  void ExpectCompletedLog(const std::string& appended, bool errors) {
    std::string log = log_before + appended + kCompleted;
    log.replace(0, 2, kCompletionStamp);
    if (errors) log.replace(2, kErrorsLogged.size(), kErrorsLogged);
    EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), log);
    EXPECT_EQ(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0x01);
  }

  // The log after a full drive ended the run: no completion record, the
  // notice over its head.
  void ExpectEndedLog(std::string log) {
    log.replace(0, kErrorsLogged.size(), kErrorsLogged);
    EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), log);
    EXPECT_EQ(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0x01);
  }

  // The screen a full drive leaves: the module line again on the normal
  // screen, the disk-full text below it, the cursor there and shown.
  void ExpectDiskFullScreen(const std::string& module) {
    EXPECT_FALSE(h.screen.popup_active());
    std::string line = "Replacing " + module;
    line.resize(23, ' ');
    EXPECT_EQ(h.RowText(6), line + "to drive C: ...Error, check FIXLOG.L10");
    EXPECT_EQ(h.RowText(7), kDiskFullText);
    EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{8, 0}));
    EXPECT_FALSE(h.screen.GetCursorShape().hidden());
  }

  void WriteLog(const std::string& bytes) {
    machine.File("C:\\FIXLOG.L10", bytes);
    log_before = bytes;
  }

  TestMachine machine;
  Mounts mounts;  // after the machine: unmounted before it is removed
  Harness h{machine};
  std::map<std::string, CopyState> staged;
  std::map<std::string, CopyState> before;
  std::map<std::string, std::set<std::string>> beside;
  std::string log_before = "FIX LOG\r\n";
};

class Campaign : public ::testing::Test, public FaultRun {};

// --- full drives --------------------------------------------------------

// A read-only copy the operator lets replace, on a small file system too
// full for the new copy: it keeps its bytes, stamps and read-only
// attribute, and the copy after it is never reached.
TEST_F(Campaign, AFullDriveUnderAReadOnlyCopyEndsTheRunAndTheCopyKeepsItsAttributes) {
  WriteLog(kEarlierLog);
  Stage("MODA.DLL", std::string(48 * 1024, 's'));
  machine.Directory("C:\\FULL");
  if (!mounts.Tmpfs(machine.HostPath("C:\\FULL"), 64 * 1024)) GTEST_SKIP() << mounts.why();
  Copy("C:\\A\\MODA.DLL", "old a");
  Copy("C:\\FULL\\MODA.DLL", std::string(40 * 1024, 'o'), 0x21);
  Copy("C:\\Z\\MODA.DLL", "old z");
  // The read-only question: yes, and sure.
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy");
  EXPECT_EQ(Execute(), 1);
  ExpectDiskFullScreen("MODA.DLL");
  ExpectEndedLog(log_before + DriveHeader('C') + ModuleLine("MODA.DLL") +
                 Replaced("C:\\A\\MODA.DLL") + "The following READ-ONLY file was found.\r\n" +
                 "Error while writing C:\\FULL\\MODA.DLL\r\n" + kDiskFullText + "\r\n");
  ExpectNew("C:\\A\\MODA.DLL", "MODA.DLL");
  ExpectOld("C:\\FULL\\MODA.DLL");
  ExpectOld("C:\\Z\\MODA.DLL");
}

// A drive out of inodes: the new copy cannot even be made. That is a full
// disk like any other, which ends the run, not a directory refusing files.
TEST_F(Campaign, NoRoomForTheNewFileItselfIsAFullDisk) {
  WriteLog(kEarlierLog);
  Stage("MODA.DLL", "staged a");
  machine.Directory("C:\\FULL");
  // The root and the copy are all the files it may hold.
  if (!mounts.Tmpfs(machine.HostPath("C:\\FULL"), 1024 * 1024, 2)) GTEST_SKIP() << mounts.why();
  Copy("C:\\A\\MODA.DLL", "old a");
  Copy("C:\\FULL\\MODA.DLL", "old full");
  Copy("C:\\Z\\MODA.DLL", "old z");
  h.keys.Type(kToReplacement).Type(kNoBypass);
  EXPECT_EQ(Execute(), 1);
  ExpectDiskFullScreen("MODA.DLL");
  ExpectEndedLog(log_before + DriveHeader('C') + ModuleLine("MODA.DLL") +
                 Replaced("C:\\A\\MODA.DLL") + "Error while writing C:\\FULL\\MODA.DLL\r\n" +
                 kDiskFullText + "\r\n");
  ExpectNew("C:\\A\\MODA.DLL", "MODA.DLL");
  ExpectOld("C:\\FULL\\MODA.DLL");
  ExpectOld("C:\\Z\\MODA.DLL");
  EXPECT_TRUE(machine.Exists("C:\\ZORTEMP\\VEX\\MODA.DLL"));
}

// A drive with room for one new copy beyond what its old copies hold: every
// copy is replaced, although the new copies of a module wait to be put in
// place together, since a new copy that finds no room waits until the ones
// before it have given back their old copies' room.
TEST_F(Campaign, ADriveWithRoomForOneNewCopyIsReplacedInFull) {
  const size_t module = 48 * 1024;
  const int copies = 12;
  Stage("MODA.DLL", std::string(module, 's'));
  machine.Directory("C:\\COPIES");
  if (!mounts.Tmpfs(machine.HostPath("C:\\COPIES"), (copies + 1) * module + 8 * 1024)) {
    GTEST_SKIP() << mounts.why();
  }
  std::string replaced;
  for (int i = 0; i < copies; ++i) {
    const std::string path =
        "C:\\COPIES\\" + std::string(1, static_cast<char>('A' + i)) + "\\MODA.DLL";
    Copy(path, std::string(module, 'o'));
    replaced += Replaced(path);
  }
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(Execute(), 0);
  for (int i = 0; i < copies; ++i) {
    ExpectNew("C:\\COPIES\\" + std::string(1, static_cast<char>('A' + i)) + "\\MODA.DLL",
              "MODA.DLL");
  }
  EXPECT_NE(machine.Read("C:\\FIXLOG.L10").find(ModuleLine("MODA.DLL") + replaced + Count(copies)),
            std::string::npos);
}

// The new copies of a batch are flushed together; when the disk turns out
// full for one of them, the ones before it are in place and logged, it and
// the ones after it are old, and the run ends as for any full disk.
TEST_F(Campaign, AFullDiskFoundWhenABatchIsFlushedEndsTheRunThere) {
  WriteLog(kEarlierLog);
  Stage("MODA.DLL", "staged a");
  for (const char* dir : {"1", "2", "3"})
    Copy(std::string("C:\\COPIES\\") + dir + "\\MODA.DLL", "old a");
  h.faults = [](FaultInjectingDisk& disk) {
    disk.on_flush = [](const std::string& name) {
      return name == "C:\\COPIES\\2\\MODA.DLL" ? err::kDiskFull : 0;
    };
  };
  h.keys.Type(kToReplacement).Type(kNoBypass);
  EXPECT_EQ(Execute(), 1);
  ExpectDiskFullScreen("MODA.DLL");
  ExpectEndedLog(log_before + DriveHeader('C') + ModuleLine("MODA.DLL") +
                 Replaced("C:\\COPIES\\1\\MODA.DLL") +
                 "Error while writing C:\\COPIES\\2\\MODA.DLL\r\n" + kDiskFullText + "\r\n");
  ExpectNew("C:\\COPIES\\1\\MODA.DLL", "MODA.DLL");
  ExpectOld("C:\\COPIES\\2\\MODA.DLL");
  ExpectOld("C:\\COPIES\\3\\MODA.DLL");
}

// Drive C: on a small file system that the fix log fills, its copies on
// another with room to spare: the log takes what fits and the run ends as
// a full drive under a copy ends it. Each copy is the old one or the new
// one; the new copies not yet put in place are thrown away, named or not.
class FullLog : public ::testing::TestWithParam<bool>, public FaultRun {};

TEST_P(FullLog, TheLogFillsItsDriveAndTheRunEndsWithEveryCopyWhole) {
  h.disk_options.unnamed_new_files = GetParam();
  const std::string drive_c = machine.HostPath("C:\\");
  // The machine is written again onto the small file system.
  fs::remove_all(drive_c);
  fs::create_directory(drive_c);
  if (!mounts.Tmpfs(drive_c, 256 * 1024)) GTEST_SKIP() << mounts.why();
  BuildPassingMachine(machine);
  Stage("MODA.DLL", "staged a");
  Stage("MODB.EXE", "staged b");
  machine.Directory("C:\\COPIES");
  if (!mounts.Tmpfs(machine.HostPath("C:\\COPIES"), 1024 * 1024)) GTEST_SKIP() << mounts.why();
  for (const char* dir : {"1", "2", "3"}) {
    Copy(std::string("C:\\COPIES\\") + dir + "\\MODA.DLL", "old a");
    Copy(std::string("C:\\COPIES\\") + dir + "\\MODB.EXE", "old b");
  }
  // What the run would append with room enough; the log is made to end
  // its last page of the file system in the middle of the second copy's
  // record.
  const std::string appended = DriveHeader('C') + ModuleLine("MODA.DLL") +
                               Replaced("C:\\COPIES\\1\\MODA.DLL") +
                               Replaced("C:\\COPIES\\2\\MODA.DLL");
  const size_t page = 4096;
  std::string log = kEarlierLog;
  log.resize(2 * page - (appended.size() - 10), '.');
  WriteLog(log);
  FillUp(drive_c);
  h.keys.Type(kToReplacement).Type(kNoBypass);
  EXPECT_EQ(Execute(), 1);
  ExpectDiskFullScreen("MODA.DLL");
  ExpectEndedLog((log + appended).substr(0, 2 * page));
  // The copies before the cut record are in place; the third had been
  // written and flushed but never took the old one's place.
  ExpectNew("C:\\COPIES\\1\\MODA.DLL", "MODA.DLL");
  ExpectNew("C:\\COPIES\\2\\MODA.DLL", "MODA.DLL");
  ExpectOld("C:\\COPIES\\3\\MODA.DLL");
  for (const char* dir : {"1", "2", "3"})
    ExpectOld(std::string("C:\\COPIES\\") + dir + "\\MODB.EXE");
}

INSTANTIATE_TEST_SUITE_P(NewFiles, FullLog, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

// A service level file on a file system with no room left: its level is
// written in place, in the bytes it already has, so the update works; the
// file is the same file, left read-only.
TEST_F(Campaign, AFullDriveUnderAServiceLevelFileStillTakesItsNewLevel) {
  WriteLog(kEarlierLog);
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", LevelTable(kLevelFile));
  machine.Directory("C:\\VEXA");
  if (!mounts.Tmpfs(machine.HostPath("C:\\VEXA"), 64 * 1024)) GTEST_SKIP() << mounts.why();
  Copy(kLevelFile, LevelFile("XR10400_XR10300_"), 0x21);
  FillUp(machine.HostPath("C:\\VEXA"));
  Stage("MODA.DLL", "staged a");
  Copy("C:\\A\\MODA.DLL", "old a");
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(Execute(), 0);
  EXPECT_EQ(machine.Read(kLevelFile), LevelFile("XR10501_XR10400_"));
  EXPECT_EQ(machine.Attributes(kLevelFile), 0x01);
  EXPECT_EQ(StateOf(kLevelFile).inode, before.at(kLevelFile).inode);
  EXPECT_EQ(NamesBeside(machine, kLevelFile), beside.at(kLevelFile));
  ExpectNew("C:\\A\\MODA.DLL", "MODA.DLL");
}

// --- the end of the process ---------------------------------------------------

// The copies' neighbours are noted first, to tell what the killed run left.
void KillMidway(FaultRun& run, std::string_view keys,
                std::function<void(FaultInjectingDisk&, std::function<void()> ready)> hooks) {
  for (const auto& [path, state] : run.before) run.beside[path] = NamesBeside(run.machine, path);
  run.h.keys.Type(keys);
  run.h.RunKilledMidway(std::move(hooks));
}

void ExpectNoWriteBits(const TestMachine& machine, std::string_view path) {
  struct stat st {};
  ASSERT_EQ(::stat(machine.HostPath(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << path << " is writable to host tools";
}

// The process killed while a read-only copy the operator let replace is
// written beside it: the copy is the old one, read-only still, and the
// next run replaces it and leaves it read-only.
TEST_F(Campaign, AReadOnlyCopyKilledWhileItIsWrittenKeepsItsAttributes) {
  std::string module;
  for (uint64_t i = 0; module.size() < 4 * 1024 * 1024; ++i) module += std::to_string(i * 7919);
  Stage("MODA.DLL", module);
  Copy("C:\\A\\MODA.DLL", std::string(300000, 'o'), 0x21);
  // The read-only question: yes, and sure.
  const std::string keys = std::string(kToReplacement) + std::string(kNoBypass) + "yy";
  KillMidway(*this, keys, [](FaultInjectingDisk& disk, std::function<void()> ready) {
    disk.on_write = [ready](const std::string& name, int call, uint32_t) {
      // Well into the copy: the parent may kill, and the copy goes on
      // slowly until the end comes.
      if (name == "C:\\A\\MODA.DLL" && call == 20) ready();
      if (name == "C:\\A\\MODA.DLL" && call >= 20) ::usleep(1000);
      return FaultInjectingDisk::WriteFault{};
    };
  });
  ExpectOld("C:\\A\\MODA.DLL");
  ExpectNoWriteBits(machine, "C:\\A\\MODA.DLL");

  Harness next(machine);
  next.keys.Type(keys).Type("\r\r");
  EXPECT_EQ(next.Run(), 0);
  ExpectNew("C:\\A\\MODA.DLL", "MODA.DLL");
  ExpectNoWriteBits(machine, "C:\\A\\MODA.DLL");
}

// A service level file killed while its new level is flushed: it is the
// same file, read-only throughout, with either level record whole; the next
// run updates it and leaves it read-only.
TEST_F(Campaign, AServiceLevelFileKilledWhileItIsWrittenKeepsItsAttributes) {
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", LevelTable(kLevelFile));
  Copy(kLevelFile, LevelFile("XR10400_XR10300_"), 0x21);
  KillMidway(*this, std::string(kToReplacement) + std::string(kNoBypass),
             [](FaultInjectingDisk& disk, std::function<void()> ready) {
               disk.on_flush = [ready](const std::string& name) {
                 if (name == kLevelFile) {
                   ready();
                   ::sleep(60);
                 }
                 return 0;
               };
             });
  const std::string level = machine.Read(kLevelFile);
  EXPECT_TRUE(level == LevelFile("XR10400_XR10300_") || level == LevelFile("XR10501_XR10400_"))
      << level;
  EXPECT_EQ(machine.Attributes(kLevelFile), 0x21);
  ExpectNoWriteBits(machine, kLevelFile);
  EXPECT_EQ(StateOf(kLevelFile).inode, before.at(kLevelFile).inode);
  EXPECT_EQ(NamesBeside(machine, kLevelFile), beside.at(kLevelFile));

  Harness next(machine);
  next.keys.Type(kCompleteRunKeys);
  EXPECT_EQ(next.Run(), 0);
  // The new level is current, whichever record the killed run left.
  const size_t current_end = 40 + 7 + 8;
  EXPECT_EQ(machine.Read(kLevelFile).substr(0, current_end),
            LevelFile("XR10501_").substr(0, current_end));
  EXPECT_EQ(machine.Attributes(kLevelFile), 0x01);
  ExpectNoWriteBits(machine, kLevelFile);
}

// --- a staged module that cannot be read ----------------------------------

// A read that fails part way through the first copy, or from the kernel
// (the staged module is the test's own /proc/self/mem, whose offset 0 is
// never mapped: every read is EIO): no copy of that module changes, the log
// says which staged file failed, and the next module goes on.
TEST(CampaignTable, AStagedModuleThatCannotBeReadChangesNoCopyOfIt) {
  struct Case {
    const char* name;
    // False: cannot be set up here (the last row, so the others have run).
    std::function<bool(FaultRun&)> fault;
  };
  const Case cases[] = {
      {"a read failing after four blocks were written",
       [](FaultRun& c) {
         c.h.faults = [](FaultInjectingDisk& disk) {
           disk.on_read = [](const std::string& name, int call) {
             return name == "MODA.DLL" && call == 5 ? err::kReadFault : 0;
           };
         };
         return true;
       }},
      {"a read error from the kernel",
       [](FaultRun& c) {
         return c.mounts.Bind("/proc/self/mem", c.machine.HostPath("C:\\ZORTEMP\\VEX\\MODA.DLL"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultRun run;
    run.WriteLog(kEarlierLog);
    run.Stage("MODA.DLL", std::string(100000, 'a'));
    run.Stage("MODB.EXE", "staged b");
    run.Copy("C:\\A\\MODA.DLL", "old a");
    run.Copy("C:\\B\\MODA.DLL", "old a", 0x21);
    run.Copy("C:\\B\\MODB.EXE", "old b");
    if (!c.fault(run)) GTEST_SKIP() << run.mounts.why();
    run.h.keys.Type(kCompleteRunKeys);
    EXPECT_EQ(run.Execute(), 0);
    run.ExpectCompletedLog(DriveHeader('C') + ModuleLine("MODA.DLL") +
                               ReadError("C:\\ZORTEMP\\VEX", "MODA.DLL") + Count(0) +
                               ModuleLine("MODB.EXE") + Replaced("C:\\B\\MODB.EXE") + Count(1),
                           true);
    run.ExpectOld("C:\\A\\MODA.DLL");
    // The read-only copy is never put to the operator.
    run.ExpectOld("C:\\B\\MODA.DLL");
    run.ExpectNew("C:\\B\\MODB.EXE", "MODB.EXE");
  }
}

// --- a directory that refuses new files -----------------------------------

// A read-only mount: neither a copy nor a read-only copy the operator lets
// replace can get a new file beside it. Each is logged as not opened and
// stays as it was; copies elsewhere are replaced.
TEST_F(Campaign, ADirectoryThatRefusesNewFilesKeepsItsCopies) {
  WriteLog(kEarlierLog);
  Stage("MODA.DLL", "staged a");
  Stage("MODB.EXE", "staged b");
  Copy("C:\\A\\MODA.DLL", "old a");
  Copy("C:\\RO\\MODA.DLL", "old a");
  Copy("C:\\RO\\MODB.EXE", "old b", 0x21);
  Copy("C:\\Z\\MODA.DLL", "old a");
  const std::string ro = machine.HostPath("C:\\RO");
  if (!mounts.Bind(ro, ro, /*read_only=*/true)) GTEST_SKIP() << mounts.why();
  // The read-only MODB.EXE: yes, and sure.
  h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy").Type("\r\r");
  EXPECT_EQ(Execute(), 0);
  ExpectCompletedLog(DriveHeader('C') + ModuleLine("MODA.DLL") + Replaced("C:\\A\\MODA.DLL") +
                         "Error while opening C:\\RO\\MODA.DLL\r\n" + Replaced("C:\\Z\\MODA.DLL") +
                         Count(2) + ModuleLine("MODB.EXE") +
                         "The following READ-ONLY file was found.\r\n" +
                         "Error while opening C:\\RO\\MODB.EXE\r\n" + Count(0),
                     true);
  ExpectNew("C:\\A\\MODA.DLL", "MODA.DLL");
  ExpectOld("C:\\RO\\MODA.DLL");
  ExpectOld("C:\\RO\\MODB.EXE");
  ExpectNew("C:\\Z\\MODA.DLL", "MODA.DLL");
}

// --- the machine changes while the run waits --------------------------------

// The staging area changes while the read-only question waits. The module
// being replaced is open: its copies get it whole. The next one is gone:
// it is not a module any more, and its copies stay.
TEST(CampaignTable, AStagedModuleDeletedAtTheReadOnlyQuestion) {
  struct Case {
    const char* deleted;
    std::string records;
    std::vector<std::string> replaced;
    std::vector<std::string> kept;
  };
  const std::string moda = ModuleLine("MODA.DLL") + Replaced("C:\\A\\MODA.DLL") +
                           "The following READ-ONLY file was found.\r\n" +
                           Replaced("C:\\B\\MODA.DLL") + Replaced("C:\\C\\MODA.DLL") + Count(3);
  const Case cases[] = {
      {"MODA.DLL",
       moda + ModuleLine("MODB.EXE") + Replaced("C:\\C\\MODB.EXE") + Count(1),
       {"C:\\A\\MODA.DLL", "C:\\B\\MODA.DLL", "C:\\C\\MODA.DLL", "C:\\C\\MODB.EXE"},
       {}},
      {"MODB.EXE",
       moda,
       {"C:\\A\\MODA.DLL", "C:\\B\\MODA.DLL", "C:\\C\\MODA.DLL"},
       {"C:\\C\\MODB.EXE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    FaultRun run;
    run.WriteLog(kEarlierLog);
    run.Stage("MODA.DLL", std::string(30000, 'a'));
    run.Stage("MODB.EXE", "staged b");
    run.Copy("C:\\A\\MODA.DLL", "old a");
    run.Copy("C:\\B\\MODA.DLL", "old a", 0x21);
    run.Copy("C:\\C\\MODA.DLL", "old a");
    run.Copy("C:\\C\\MODB.EXE", "old b");
    const std::string gone = run.machine.HostPath("C:\\ZORTEMP\\VEX\\" + std::string(c.deleted));
    bool asked = false;
    run.h.keys.Type(kToReplacement).Type(kNoBypass).Then([&] {
      asked = Harness::Readable(run.h.screen.Text()).find("C:\\B\\MODA.DLL") != std::string::npos;
      fs::remove(gone);
    });
    run.h.keys.Type("yy").Type("\r\r");
    EXPECT_EQ(run.Execute(), 0);
    EXPECT_TRUE(asked);
    run.ExpectCompletedLog(DriveHeader('C') + c.records, false);
    for (const std::string& path : c.replaced) {
      run.ExpectNew(path, path.ends_with("MODA.DLL") ? "MODA.DLL" : "MODB.EXE");
    }
    for (const std::string& path : c.kept) run.ExpectOld(path);
  }
}

// Drive D: is accepted, then its entry changes while its bypass question
// waits. The inventory looks at what the entry names then: nothing when it
// is gone, points nowhere or is no directory (and nothing waits on a
// FIFO), the new directory when it was re-pointed. What it named before is
// never touched.
TEST(CampaignTable, ADriveWhoseEntryChangesAfterTheOffer) {
  struct Case {
    const char* name;
    std::function<void(const std::string& entry, const std::string& other)> change;
    std::string records_d;
    bool other_replaced = false;
  };
  const Case cases[] = {
      {"removed", [](const std::string& entry, const std::string&) { fs::remove(entry); },
       Count(0, 'D')},
      {"pointing nowhere",
       [](const std::string& entry, const std::string& other) {
         fs::remove(entry);
         fs::create_directory_symlink(other + "-missing", entry);
       },
       Count(0, 'D')},
      {"a FIFO",
       [](const std::string& entry, const std::string&) {
         fs::remove(entry);
         ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
       },
       Count(0, 'D')},
      {"re-pointed",
       [](const std::string& entry, const std::string& other) {
         fs::remove(entry);
         fs::create_directory_symlink(other, entry);
       },
       Replaced("D:\\APPS\\MODA.DLL") + Count(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultRun run;
    run.WriteLog(kEarlierLog);
    run.Stage("MODA.DLL", "staged a");
    // Drive D:'s directories live beside the machine's entries, so that the
    // entry can change while they stay.
    const std::string entry = run.machine.dir() + "/dosdevices/d:";
    const std::string first = run.machine.dir() + "/first-d";
    const std::string other = run.machine.dir() + "/other-d";
    const auto point_d_at = [&](const std::string& dir) {
      fs::remove(entry);
      fs::create_directory_symlink(dir, entry);
    };
    fs::create_directories(other + "/APPS");
    point_d_at(other);
    run.Copy("D:\\APPS\\MODA.DLL", "old other");
    const CopyState other_before = run.before.at("D:\\APPS\\MODA.DLL");
    fs::create_directories(first + "/APPS");
    point_d_at(first);
    run.Copy("D:\\APPS\\MODA.DLL", "old first");
    // No bypass on C:; D: accepted, and sure; its entry changes; no bypass.
    run.h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy");
    run.h.keys.Then([&] { c.change(entry, other); }).Type(kNoBypass).Type("\r\r");
    EXPECT_EQ(run.Execute(), 0);
    run.ExpectCompletedLog(DriveHeader('C') + ModuleLine("MODA.DLL") + Count(0) + DriveHeader('D') +
                               ModuleLine("MODA.DLL") + c.records_d,
                           false);
    // What D: named when it was accepted is as it was.
    point_d_at(first);
    run.ExpectOld("D:\\APPS\\MODA.DLL");
    point_d_at(other);
    if (c.other_replaced) {
      run.before["D:\\APPS\\MODA.DLL"] = other_before;
      run.ExpectNew("D:\\APPS\\MODA.DLL", "MODA.DLL");
    } else {
      EXPECT_EQ(run.machine.Read("D:\\APPS\\MODA.DLL"), "old other");
    }
  }
}

// Drive A: as the operator changes diskettes: dosdevices/a: a link to one
// of the folders beside the machine's entries.
struct Diskettes {
  explicit Diskettes(TestMachine& machine)
      : entry(machine.dir() + "/dosdevices/a:"), dir(machine.dir() + "/diskettes/") {
    fs::remove_all(entry);
    fs::create_directories(dir);
  }
  // A diskette folder holding these files.
  std::string Make(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir + name);
    for (const auto& [file, bytes] : files) {
      std::ofstream(dir + name + "/" + file, std::ios::binary) << bytes;
    }
    return dir + name;
  }
  void Insert(const std::string& target) {
    fs::remove(entry);
    fs::create_symlink(target, entry);
  }
  std::string entry;
  std::string dir;
};

// The diskette is changed while the start-up check reads its CONFIG.SYS
// block by block: the check goes on reading the file it opened, to its end
// or to the drive it names, and judges that file alone.
TEST(CampaignTable, ADisketteChangedWhileItsConfigSysIsRead) {
  const std::string clean = "BUFFERS=20\r\n" + std::string(200 * 1024, ';') + "\r\n";
  std::string late_drive = "BUFFERS=20\r\n" + std::string(150000, ';');
  late_drive += "\r\nDEVICE=D:\\DISK.SYS\r\n" + std::string(60000, ';');
  struct Case {
    const char* name;
    std::string first, second;
    int code;
    int reads;  // of the CONFIG.SYS opened
  };
  const Case cases[] = {
      {"a clean one changed for one naming drive C:", clean, "DEVICE=C:\\DISK.SYS\r\n", 0, 4},
      {"one naming drive D: past two blocks changed for a clean one", late_drive, clean, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultRun run;
    Diskettes a(run.machine);
    const std::string diskette = "Remedial Patchwork diskette 1\r\n";
    const std::string first =
        a.Make("first", {{"CONFIG.SYS", c.first}, {"XR10501_.001", diskette}});
    const std::string second =
        a.Make("second", {{"CONFIG.SYS", c.second}, {"XR10501_.001", diskette}});
    a.Insert(first);
    int reads = 0;
    run.h.faults = [&](FaultInjectingDisk& disk) {
      disk.on_read = [&](const std::string& name, int call) {
        if (name != "A:\\CONFIG.SYS") return 0;
        reads = call;
        if (call == 2) a.Insert(second);
        return 0;
      };
    };
    run.h.keys.Type(c.code == 0 ? kCompleteRunKeys : kToReplacement);
    EXPECT_EQ(run.Execute(), c.code);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(fs::read_symlink(a.entry), second);
    const bool refused = run.h.ScreenText().find("(unmodified CONFIG.SYS)") != std::string::npos;
    EXPECT_EQ(refused, c.code == 1) << run.h.ScreenText();
    if (c.code == 0) {
      run.ExpectCompletedLog(DriveHeader('C'), false);
    } else {
      EXPECT_EQ(run.machine.Read("C:\\FIXLOG.L10"), run.log_before);
    }
  }
}

// The diskette wait looks at whatever drive A: names at each search: no
// medium, the installation diskette, a FIFO (nothing waits on it), a file,
// a diskette whose only delivery file is hidden. Each asks again; the
// delivery's diskette, inserted as the search begins, ends the run.
TEST(CampaignTable, TheDisketteWaitLooksAtDriveAAfreshAtEachSearch) {
  FaultRun run;
  Diskettes a(run.machine);
  const std::string installation = a.Make("installation", {{"CONFIG.SYS", "BUFFERS=20\r\n"}});
  a.Insert(installation);
  const std::string fifo = a.dir + "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::ofstream(a.dir + "file") << "not a diskette";
  const std::string hidden = a.Make("hidden", {{"XR10501_.001", "diskette 1\r\n"}});
  ASSERT_EQ(::setxattr((hidden + "/XR10501_.001").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  const std::string delivery = a.Make("patchwork-1", {{"XR10501_.001", "diskette 1\r\n"}});
  const std::vector<std::string> media = {a.dir + "no-medium", fifo, a.dir + "file", hidden};
  run.h.keys.Type(kCompleteRunKeys);
  for (const std::string& medium : media) {
    run.h.keys.Then([&a, medium] { a.Insert(medium); }).Type("\r");
  }
  // The last Enter: the search it starts finds the delivery's diskette.
  run.h.keys.Type("\r");
  int searches = 0;
  run.h.faults = [&](FaultInjectingDisk& disk) {
    disk.on_find_first = [&](const std::string& pattern, uint16_t) {
      if (pattern == "A:\\XR*.001" && ++searches == 6) a.Insert(delivery);
    };
  };
  EXPECT_EQ(run.Execute(), 0);
  EXPECT_EQ(searches, 6);
  int boxes = 0;
  for (const std::string& screen : run.h.keys.screens_at_wait()) {
    if (Harness::Readable(screen).find("Diskette 1 into drive A:") != std::string::npos) {
      ++boxes;
    }
  }
  EXPECT_EQ(boxes, 5);
  EXPECT_EQ(run.h.keys.remaining(), 0u);
  run.ExpectCompletedLog(DriveHeader('C'), false);
}

}  // namespace
}  // namespace vexa::testing
