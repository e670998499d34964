// Whole runs on a host with links: a directory reached twice is listed once,
// a tree left out is never entered however it is reached, a staging row that
// is a link is neither walked nor emptied, a file reached twice is replaced
// once and logged for each path, a hard-linked copy's other names keep
// their file, and a drive entry that leads out of the machine is no drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_disk.h"
#include "tests/support/harness.h"
#include "tests/support/log_records.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

void Link(const TestMachine& machine, std::string_view at, const std::string& target) {
  const std::string host = machine.HostPath(at);
  fs::create_directories(fs::path(host).parent_path());
  fs::create_symlink(target, host);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A passing machine with MODA.DLL staged, and a harness that counts the new
// files made for it.
struct LinkRun {
  LinkRun() {
    BuildPassingMachine(machine);
    machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
    h.faults = [this](FaultInjectingDisk& disk) {
      disk.on_create_replacement = [this](const std::string&) {
        ++new_files;
        return 0;
      };
    };
  }
  std::string Log() const { return machine.Read("C:\\FIXLOG.L10"); }
  bool Shown(std::string_view text) const {
    for (const std::string& screen : h.keys.screens_at_wait()) {
      if (Harness::Readable(screen).find(text) != std::string::npos) return true;
    }
    return false;
  }

  TestMachine machine;
  Harness h{machine};
  int new_files = 0;
};

TEST(Links, ADirectoryReachedAgainIsListedOnceAndALoopCostsNothing) {
  LinkRun r;
  r.machine.File("C:\\X\\MODA.DLL", "old").File("C:\\LIB\\MODA.DLL", "old");
  Link(r.machine, "C:\\X\\A", ".");
  Link(r.machine, "C:\\X\\B", ".");
  Link(r.machine, "C:\\LIB\\UP", "..");
  // Into the staging area: the staged module is no copy of itself.
  Link(r.machine, "C:\\LIB\\STAGE", "/ZORTEMP");
  r.h.keys.Type(kToReplacement).Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(r.h.Run(), 0);
  const std::string log = r.Log();
  EXPECT_NE(log.find(ModuleLine("MODA.DLL") + Replaced("C:\\LIB\\MODA.DLL") +
                     Replaced("C:\\X\\MODA.DLL") + Count(2)),
            std::string::npos)
      << log;
  EXPECT_EQ(Occurrences(log, "MODA.DLL\r\n"), 2u) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(r.new_files, 2);
  EXPECT_EQ(r.machine.Read("C:\\X\\MODA.DLL"), "staged a");
  EXPECT_EQ(r.machine.Read("C:\\LIB\\MODA.DLL"), "staged a");
}

// The bypassed tree, reached through a link to it or into it, or bypassed
// by the name of a link: it is the same tree every way.
TEST(Links, TheBypassedTreeIsLeftAloneHoweverItIsReached) {
  for (const char* typed : {"C:\\OLD\\BACKUP", "C:\\LINK"}) {
    SCOPED_TRACE(typed);
    LinkRun r;
    r.machine.File("C:\\OLD\\BACKUP\\MODA.DLL", "kept")
        .File("C:\\OLD\\BACKUP\\SUB\\MODA.DLL", "kept")
        .File("C:\\A\\MODA.DLL", "old");
    Link(r.machine, "C:\\LINK", "/OLD/BACKUP");
    Link(r.machine, "C:\\A\\DEEP", "../OLD/BACKUP/SUB");
    r.h.keys.Type(kToReplacement).Type("y").Type(std::string(typed) + "\r").Type("yy\r\r");
    EXPECT_EQ(r.h.Run(), 0);
    EXPECT_TRUE(r.Shown(std::string("Bypassing subdirectory ") + typed + "\\"));
    EXPECT_EQ(r.machine.Read("C:\\OLD\\BACKUP\\MODA.DLL"), "kept");
    EXPECT_EQ(r.machine.Read("C:\\OLD\\BACKUP\\SUB\\MODA.DLL"), "kept");
    EXPECT_EQ(r.machine.Read("C:\\A\\MODA.DLL"), "staged a");
    const std::string log = r.Log();
    EXPECT_NE(log.find(ModuleLine("MODA.DLL") + Replaced("C:\\A\\MODA.DLL") + Count(1)),
              std::string::npos)
        << log;
    EXPECT_EQ(r.new_files, 1);
  }
}

// Staging rows and parents that are links lead elsewhere, to installed
// files: they are not walked for modules and not emptied.
TEST(Links, AStagingRowThatIsALinkIsNeitherWalkedNorEmptied) {
  LinkRun r;
  r.machine.File("C:\\A\\MODA.DLL", "old")
      .File("C:\\VEXA\\BIN\\MODB.EXE", "installed b")
      .File("C:\\APPS\\GAV\\MODC.DLL", "installed c");
  Link(r.machine, "C:\\ZORTEMP\\KRA", "/VEXA/BIN");
  Link(r.machine, "C:\\ZORTEMP\\PELIX", "../APPS");
  r.h.keys.Type(kToReplacement).Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(r.h.Run(), 0);
  EXPECT_EQ(r.machine.Read("C:\\VEXA\\BIN\\MODB.EXE"), "installed b");
  EXPECT_EQ(r.machine.Read("C:\\APPS\\GAV\\MODC.DLL"), "installed c");
  EXPECT_EQ(r.machine.Read("C:\\A\\MODA.DLL"), "staged a");
  const std::string log = r.Log();
  EXPECT_EQ(log.find("MODB.EXE"), std::string::npos) << log;
  EXPECT_EQ(log.find("MODC.DLL"), std::string::npos) << log;
  // The row that really is one is gone; the links may go, what they lead
  // to stays.
  EXPECT_FALSE(r.machine.Exists("C:\\ZORTEMP\\VEX"));
}

// A file reached by two paths is replaced once, and each path is logged as
// replaced, as a write in place would have it; a read-only one is asked
// about at each path.
TEST(Links, AFileReachedTwiceIsReplacedOnceAndLoggedForEachPath) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    LinkRun r;
    r.machine.File("C:\\LIB\\MODA.DLL", "old", read_only ? 0x21 : 0x20);
    Link(r.machine, "C:\\BIN\\MODA.DLL", "/LIB/MODA.DLL");
    r.h.keys.Type(kToReplacement).Type(kNoBypass);
    if (read_only) r.h.keys.Type("yyyy");
    r.h.keys.Type("\r\r");
    EXPECT_EQ(r.h.Run(), 0);
    const std::string ro = read_only ? "The following READ-ONLY file was found.\r\n" : "";
    const std::string log = r.Log();
    EXPECT_NE(log.find(ModuleLine("MODA.DLL") + ro + Replaced("C:\\BIN\\MODA.DLL") + ro +
                       Replaced("C:\\LIB\\MODA.DLL") + Count(2)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    EXPECT_EQ(r.new_files, 1);
    EXPECT_EQ(r.machine.Read("C:\\LIB\\MODA.DLL"), "staged a");
    EXPECT_TRUE(fs::is_symlink(r.machine.HostPath("C:\\BIN\\MODA.DLL")));
    EXPECT_EQ(r.machine.Attributes("C:\\LIB\\MODA.DLL"), read_only ? 0x21 : 0x20);
  }
}

// A hard-linked read-only copy: the name in the inventory gets the new
// file, read-only; the name outside it keeps the old file, read-only too.
// Two names both in the inventory are each replaced.
TEST(Links, TheOtherNamesOfAHardLinkedCopyKeepTheirFile) {
  LinkRun r;
  r.machine.File("C:\\A\\MODA.DLL", "old", 0x21);
  fs::create_directories(r.machine.HostPath("C:\\OLD"));
  fs::create_hard_link(r.machine.HostPath("C:\\A\\MODA.DLL"),
                       r.machine.HostPath("C:\\OLD\\MODA.DLL"));
  r.machine.File("C:\\ZORTEMP\\VEX\\MODB.EXE", "staged b").File("C:\\B\\MODB.EXE", "old b");
  fs::create_directories(r.machine.HostPath("C:\\C"));
  fs::create_hard_link(r.machine.HostPath("C:\\B\\MODB.EXE"),
                       r.machine.HostPath("C:\\C\\MODB.EXE"));
  r.h.keys.Type(kToReplacement).Type("yC:\\OLD\ryy").Type("yy").Type("\r\r");
  EXPECT_EQ(r.h.Run(), 0);
  EXPECT_EQ(r.machine.Read("C:\\A\\MODA.DLL"), "staged a");
  EXPECT_EQ(r.machine.Read("C:\\OLD\\MODA.DLL"), "old");
  for (const char* path : {"C:\\A\\MODA.DLL", "C:\\OLD\\MODA.DLL"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(r.machine.Attributes(path), 0x21);
    struct stat st {};
    ASSERT_EQ(::stat(r.machine.HostPath(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
  }
  EXPECT_EQ(r.machine.Read("C:\\B\\MODB.EXE"), "staged b");
  EXPECT_EQ(r.machine.Read("C:\\C\\MODB.EXE"), "staged b");
  EXPECT_NE(r.Log().find(ModuleLine("MODB.EXE") + Replaced("C:\\B\\MODB.EXE") +
                         Replaced("C:\\C\\MODB.EXE") + Count(2)),
            std::string::npos);
}

// Drive D: is drive C:'s directory again: its copies are the files drive C:
// had replaced, reached a second time, and are new already.
TEST(Links, DrivesNestedInOneAnotherStayDrivesAndTheirFilesAreReachedTwice) {
  LinkRun r;
  r.machine.File("C:\\A\\MODA.DLL", "old");
  fs::create_directory_symlink("c:", r.machine.dir() + "/dosdevices/d:");
  // Accept drive D: and do not bypass there either.
  r.h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy").Type(kNoBypass).Type("\r\r");
  EXPECT_EQ(r.h.Run(), 0);
  const std::string log = r.Log();
  EXPECT_NE(log.find(DriveHeader('D') + ModuleLine("MODA.DLL") + Replaced("D:\\A\\MODA.DLL") +
                     Count(1, 'D')),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(r.new_files, 1);
}

// Entries that would lead the program out of the machine: the host's root,
// the machine directory itself and a directory holding it, a file.
TEST(Links, ADriveEntryThatLeadsOutOfTheMachineIsNoDrive) {
  TestMachine machine;
  machine.Drive('C');
  machine.File("C:\\A\\MODA.DLL", "old");
  const std::string dosdevices = machine.dir() + "/dosdevices";
  fs::create_directory_symlink("/", dosdevices + "/z:");
  fs::create_directory_symlink("..", dosdevices + "/e:");
  fs::create_directory_symlink(fs::path(machine.dir()).parent_path(), dosdevices + "/f:");
  std::ofstream(machine.dir() + "/file") << "a file";
  fs::create_symlink("../file", dosdevices + "/d:");
  auto disk = HostDisk::Open(machine.dir(), 437);
  ASSERT_TRUE(disk.has_value()) << disk.error();
  for (const char* root : {"D:\\", "E:\\", "F:\\", "Z:\\"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ((*disk)->ChangeDirectory(root), err::kInvalidDrive);
  }
  EXPECT_EQ((*disk)->ChangeDirectory("C:\\A"), 0);

  fs::rename(dosdevices + "/c:", machine.dir() + "/drive_c");
  fs::create_directory_symlink("/", dosdevices + "/c:");
  auto refused = HostDisk::Open(machine.dir(), 437);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("host's root"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace vexa::testing
