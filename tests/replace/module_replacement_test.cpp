// The replacement of staged modules on drive C:, through whole runs: the
// fix log's records byte for byte, the module list, the read-only question,
// and what every failure leaves behind.
#include "replace/module_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/host_disk.h"
#include "platform/host_replacement.h"
#include "tests/support/harness.h"
#include "tests/support/log_records.h"
#include "tests/support/machines.h"
#include "tests/support/run_rig.h"
#include "tools/pack_module.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = DriveHeader('C');
const std::string kCompleted =
    "\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n"
    "--------------------------------\r\n\x1a";
const std::string kErrorsLogged = "Errors logged, please review log file for explanations.";
const std::string kEarlierLog =
    "FIX LOG of the runs before this one, long enough for the notice\r\n";

std::string Packed(const std::string& bytes) {
  const auto packed =
      pack::PackModule(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return std::string(packed.begin(), packed.end());
}

// Every host name in a host directory, hidden ones included.
std::set<std::string> HostNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class Replacement : public ::testing::Test {
 protected:
  Replacement() {
    BuildPassingMachine(machine);
    // Long enough that the errors notice at its head leaves what this run
    // appends alone.
    machine.File("C:\\FIXLOG.L10", kEarlierLog);
    // What the module list shows during the pause after the walk.
    h.clock.on_sleep = [this](uint32_t) { at_pause = h.ScreenText(); };
  }

  // A whole run: the install question, the title, then `answers` for the
  // questions the replacement asks, then Enter at the completion box and at
  // the final instructions.
  int RunWith(std::string_view answers = "") {
    h.keys.Type(kToReplacement).Type(kNoBypass).Type(answers).Type("\r\r");
    return h.Run();
  }

  // The records the run appended for drive C:, between its header and the
  // completion record.
  std::string Records() {
    const std::string log = machine.Read("C:\\FIXLOG.L10");
    const size_t start = log.find(kHeader);
    if (start == std::string::npos) return "<no header>";
    const size_t end = log.find(kCompleted, start);
    const size_t from = start + kHeader.size();
    return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  std::string Row(int row) const {
    size_t start = 0;
    for (int r = 0; r < row; ++r) start = at_pause.find('\n', start) + 1;
    return at_pause.substr(start, at_pause.find('\n', start) - start);
  }

  FindRecord Look(std::string_view name) { return vexa::testing::Look(machine, name); }

  TestMachine machine;
  Harness h{machine};
  std::string at_pause;
};

TEST_F(Replacement, AModuleWithoutCopiesLogsItsLineAndNoFilesReplaced) {
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged");
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Records(), ModuleLine("MODA.DLL") + "No files were replaced on drive C:\r\n\r\n");
  EXPECT_EQ(Row(6), "Replacing MODA.DLL     to drive C: ...Completed");
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10").substr(2, 7), kEarlierLog.substr(2, 7));
}

TEST_F(Replacement, EveryCopyInTheInventoryIsReplacedAndAKeptReadOnlyCopyStays) {
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged version");
  machine.File("C:\\A\\MODA.DLL", "old a").File("C:\\B\\MODA.DLL", "old b", 0x21);
  machine.File("C:\\C\\MODA.DLL", "old c");
  // Hidden and system copies and one in the staging area are not copies.
  machine.File("C:\\D\\MODA.DLL", "hidden", 0x22).File("C:\\E\\MODA.DLL", "system", 0x24);
  const std::string kept = machine.Snapshot('C');
  // No, then "Are you sure ?" yes: the read-only copy is kept.
  EXPECT_EQ(RunWith("ny"), 0);
  EXPECT_EQ(Records(), ModuleLine("MODA.DLL") + "Replaced file C:\\A\\MODA.DLL\r\n" +
                           "The following READ-ONLY file was found.\r\n" +
                           "Did not replace file C:\\B\\MODA.DLL\r\n" +
                           "Replaced file C:\\C\\MODA.DLL\r\n" + "2 file(s) replaced.\r\n\r\n");
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), "staged version");
  EXPECT_EQ(machine.Read("C:\\B\\MODA.DLL"), "old b");
  EXPECT_EQ(machine.Attributes("C:\\B\\MODA.DLL"), 0x21);
  EXPECT_EQ(machine.Read("C:\\C\\MODA.DLL"), "staged version");
  EXPECT_EQ(machine.Read("C:\\D\\MODA.DLL"), "hidden");
  EXPECT_EQ(machine.Read("C:\\E\\MODA.DLL"), "system");
  EXPECT_EQ(Row(6), "Replacing MODA.DLL     to drive C: ...Completed");
  // The question named the read-only copy, and the prompt area was cleared
  // after it.
  // The waits: the install question, the title, the bypass question and
  // its confirmation, then the read-only question.
  const std::string asked = Harness::Readable(h.keys.screens_at_wait().at(4));
  EXPECT_NE(asked.find("          C:\\B\\MODA.DLL"), std::string::npos) << asked;
  EXPECT_EQ(Row(14), "");
  EXPECT_EQ(HostNames(machine.HostPath("C:\\B")), (std::set<std::string>{"MODA.DLL"}));
}

TEST_F(Replacement, AReplacedReadOnlyCopyKeepsItsAttributesAndTakesTheStagedStamps) {
  machine.File("C:\\ZORTEMP\\VEX\\MODB.EXE", "new program");
  const std::string staged = machine.HostPath("C:\\ZORTEMP\\VEX\\MODB.EXE");
  const timespec times[2] = {{LocalTime(2001, 2, 3, 4, 5, 6), 0},
                             {LocalTime(1999, 12, 31, 23, 59, 58), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  const std::string created = "1995-06-15 10:20:30";
  ASSERT_EQ(::setxattr(staged.c_str(), "user.vexafix.created", created.data(), created.size(), 0),
            0);
  machine.File("C:\\BIN\\MODB.EXE", "old program", 0x21);
  const FileTimes stamps = Look("C:\\ZORTEMP\\VEX\\MODB.EXE").times;
  // Yes, then "Are you sure ?" no: the question again; yes and yes.
  EXPECT_EQ(RunWith("ynyy"), 0);
  EXPECT_EQ(Records(), ModuleLine("MODB.EXE") + "The following READ-ONLY file was found.\r\n" +
                           "Replaced file C:\\BIN\\MODB.EXE\r\n" + "1 file(s) replaced.\r\n\r\n");
  const FindRecord copy = Look("C:\\BIN\\MODB.EXE");
  EXPECT_EQ(copy.attributes, 0x21);
  EXPECT_EQ(copy.times, stamps);
  EXPECT_EQ(stamps.creation_date, (1995 - 1980) << 9 | 6 << 5 | 15);
  EXPECT_EQ(machine.Read("C:\\BIN\\MODB.EXE"), "new program");
  int questions = 0;
  for (const std::string& screen : h.keys.screens_at_wait()) {
    if (screen.find("Do you want the file replaced ?") != std::string::npos) ++questions;
  }
  EXPECT_EQ(questions, 4);  // asked twice, each time with its confirmation
}

TEST_F(Replacement, ACopyThatCannotBeOpenedIsLoggedAndTheOthersAreReplaced) {
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged");
  machine.File("C:\\A\\MODA.DLL", "old")
      .File("C:\\B\\MODA.DLL", "old")
      .File("C:\\C\\MODA.DLL", "old");
  h.faults = [](FaultInjectingDisk& disk) {
    disk.on_create_replacement = [](const std::string& name) {
      return name == "C:\\B\\MODA.DLL" ? err::kAccessDenied : 0;
    };
  };
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Records(), ModuleLine("MODA.DLL") + "Replaced file C:\\A\\MODA.DLL\r\n" +
                           "Error while opening C:\\B\\MODA.DLL\r\n" +
                           "Replaced file C:\\C\\MODA.DLL\r\n" + "2 file(s) replaced.\r\n\r\n");
  EXPECT_EQ(Row(6), "Replacing MODA.DLL     to drive C: ...Error, check FIXLOG.L10");
  EXPECT_EQ(machine.Read("C:\\B\\MODA.DLL"), "old");
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  EXPECT_EQ(log.substr(0, 2 + kErrorsLogged.size()), std::string("\xfe\0", 2) + kErrorsLogged);
}

TEST_F(Replacement, AStagedModuleThatFailsEndsItsCopiesAndTheNextModuleGoesOn) {
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\ZORTEMP\\VEX\\MODB.EXE", "staged b");
  machine.File("C:\\A\\MODA.DLL", "old")
      .File("C:\\B\\MODA.DLL", "old")
      .File("C:\\C\\MODA.DLL", "old");
  machine.File("C:\\C\\MODB.EXE", "old");
  h.faults = [](FaultInjectingDisk& disk) {
    // Each copy rewinds the staged file and reads it again: the second
    // copy's read fails.
    disk.on_read = [](const std::string& name, int call) {
      return name == "MODA.DLL" && call == 2 ? err::kReadFault : 0;
    };
  };
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Records(), ModuleLine("MODA.DLL") + "Replaced file C:\\A\\MODA.DLL\r\n" +
                           "Error while reading C:\\ZORTEMP\\VEX\\MODA.DLL    \r\n" +
                           "1 file(s) replaced.\r\n\r\n" + ModuleLine("MODB.EXE") +
                           "Replaced file C:\\C\\MODB.EXE\r\n" + "1 file(s) replaced.\r\n\r\n");
  EXPECT_EQ(machine.Read("C:\\B\\MODA.DLL"), "old");
  EXPECT_EQ(machine.Read("C:\\C\\MODA.DLL"), "old");
  EXPECT_EQ(Row(6), "Replacing MODA.DLL     to drive C: ...Error, check FIXLOG.L10");
  EXPECT_EQ(Row(7), "Replacing MODB.EXE     to drive C: ...Completed");
}

TEST_F(Replacement, AStagedModuleThatCannotBeOpenedLooksForNoCopy) {
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged");
  machine.File("C:\\A\\MODA.DLL", "old", 0x21);
  h.faults = [](FaultInjectingDisk& disk) {
    disk.on_open = [](const std::string& name, OpenAction) {
      return name == "MODA.DLL" ? err::kAccessDenied : 0;
    };
  };
  EXPECT_EQ(RunWith(), 0);  // no read-only question was asked
  EXPECT_EQ(Records(), ModuleLine("MODA.DLL") +
                           // %6, the module's name, is padded to 12 characters.
                           "Error while opening C:\\ZORTEMP\\VEX\\MODA.DLL    \r\n" +
                           "No files were replaced on drive C:\r\n\r\n");
  EXPECT_EQ(Row(6), "Replacing MODA.DLL     to drive C: ...Error, check FIXLOG.L10");
}

TEST_F(Replacement, TheEighthModuleLineMovesTheListUpByOne) {
  for (char c = '1'; c <= '8'; ++c) {
    machine.File(std::string("C:\\ZORTEMP\\VEX\\MOD") + c + ".DLL", "staged");
  }
  EXPECT_EQ(RunWith(), 0);
  for (int row = 6; row <= 12; ++row) {
    EXPECT_EQ(Row(row),
              "Replacing MOD" + std::to_string(row - 4) + ".DLL     to drive C: ...Completed");
  }
  EXPECT_EQ(Row(13), "");
}

TEST_F(Replacement, TheDisplayDriverIsInstalledAgainOverEveryDisplayDll) {
  const std::string driver(20000, 'V');
  machine.File("C:\\ZORTEMP\\VEX\\ZORVGA.DLL", Packed(driver));
  machine.File("C:\\ZORTEMP\\KRA\\KRAUTIL.EXE", "util");
  machine.File("C:\\VEXA\\ZORVGA.DLL", "old driver");
  machine.File("C:\\A\\DISPLAY.DLL", "generic").File("C:\\B\\DISPLAY.DLL", "generic");
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Records(), ModuleLine("ZORVGA.DLL") + "Replaced file C:\\VEXA\\ZORVGA.DLL\r\n" +
                           "1 file(s) replaced.\r\n\r\n" + ModuleLine("ZORVGA.DLL") +
                           "Replaced file C:\\A\\DISPLAY.DLL\r\n" +
                           "Replaced file C:\\B\\DISPLAY.DLL\r\n" + "2 file(s) replaced.\r\n\r\n" +
                           ModuleLine("KRAUTIL.EXE") +
                           "No files were replaced on drive C:\r\n\r\n");
  EXPECT_EQ(Row(6), "Replacing ZORVGA.DLL   to drive C: ...Completed");
  EXPECT_EQ(Row(7), "Replacing DISPLAY.DLL  to drive C: ...Completed");
  EXPECT_EQ(Row(8), "Replacing KRAUTIL.EXE  to drive C: ...Completed");
  EXPECT_EQ(machine.Read("C:\\A\\DISPLAY.DLL"), driver);
  EXPECT_EQ(machine.Read("C:\\VEXA\\ZORVGA.DLL"), driver);
}

TEST_F(Replacement, EachModuleLineShowsWhileItsCopiesAreWritten) {
  machine.File("C:\\ZORTEMP\\VEX\\M1.DLL", std::string(40000, '1'));
  machine.File("C:\\ZORTEMP\\VEX\\M2.DLL", std::string(40000, '2'));
  for (const char* dir : {"A", "B", "C"}) {
    machine.File(std::string("C:\\") + dir + "\\M1.DLL", "old");
    machine.File(std::string("C:\\") + dir + "\\M2.DLL", "old");
  }
  // Every block written to a copy takes 30 ms of the virtual clock; the
  // screen does not change while the copies are written. Each module has
  // three copies of five blocks.
  int blocks[2] = {0, 0};
  h.faults = [&](FaultInjectingDisk& disk) {
    disk.on_write = [&](const std::string& name, int, uint32_t) {
      if (name.ends_with("M1.DLL")) ++blocks[0];
      if (name.ends_with("M2.DLL")) ++blocks[1];
      if (name.ends_with(".DLL")) h.clock.Advance(30);
      return FaultInjectingDisk::WriteFault{};
    };
  };
  // What each update of the terminal showed, and how far the copies were.
  struct Shown {
    std::string row6, row7;
    int m1_blocks, m2_blocks;
  };
  std::vector<Shown> shown;
  h.display.on_present = [&] {
    shown.push_back({h.RowText(6), h.RowText(7), blocks[0], blocks[1]});
  };
  EXPECT_EQ(RunWith(), 0);
  const std::string m1 = "Replacing M1.DLL       to drive C:";
  const std::string m2 = "Replacing M2.DLL       to drive C:";
  const auto during = [&](const std::string& row6, const std::string& row7, int module) {
    return std::any_of(shown.begin(), shown.end(), [&](const Shown& s) {
      const int done = module == 0 ? s.m1_blocks : s.m2_blocks;
      return s.row6 == row6 && s.row7 == row7 && done > 0 && done < 15;
    });
  };
  EXPECT_TRUE(during(m1, "", 0));
  EXPECT_TRUE(during(m1 + " ...Completed", m2, 1));
}

TEST_F(Replacement, ACopyWhosePathWouldBeTooLongIsNoCopy) {
  machine.File("C:\\ZORTEMP\\VEX\\MODULE12.DLL", "staged");
  // The directory in which a 12-character name makes a full path of
  // `length` characters: all are listed (none is longer than 123), but a
  // file can be named only where its path fits in 127.
  const auto directory = [](size_t length) {
    std::string dir = "C:";
    size_t left = length - 1 - 12 - dir.size();
    for (int i = 1; left >= 13; ++i, left -= 13) dir += "\\DIRECTORY.0" + std::to_string(i);
    if (left > 0) dir.append("\\").append(left - 1, 'L');
    return dir;
  };
  struct Case {
    size_t length;
    bool copy;
  };
  const Case cases[] = {{127, true}, {128, false}, {132, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(directory(c.length).size() + 13, c.length);
    machine.File(directory(c.length) + "\\MODULE12.DLL", "old");
  }
  machine.File("C:\\A\\MODULE12.DLL", "old");
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Records(), ModuleLine("MODULE12.DLL") + "Replaced file C:\\A\\MODULE12.DLL\r\n" +
                           "Replaced file " + directory(127) + "\\MODULE12.DLL\r\n" +
                           "2 file(s) replaced.\r\n\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(machine.Read(directory(c.length) + "\\MODULE12.DLL"), c.copy ? "staged" : "old");
  }
}

TEST(ReplacedCount, CountsInFourDigitsAndStopsAt9999) {
  RunRig rig;
  vexa::Run& run = rig.run;
  EXPECT_EQ(ReplacedCountText(run), "");
  IncrementReplacedCount(run);
  EXPECT_EQ(ReplacedCountText(run), "1");
  run.replaced_count = {'2', '0', '2', '1'};  // least significant first: 1202
  IncrementReplacedCount(run);
  EXPECT_EQ(ReplacedCountText(run), "1203");
  run.replaced_count = {'9', '9', '0', '0'};
  IncrementReplacedCount(run);
  EXPECT_EQ(ReplacedCountText(run), "100");
  run.replaced_count = {'8', '9', '9', '9'};
  IncrementReplacedCount(run);
  EXPECT_EQ(ReplacedCountText(run), "9999");
  IncrementReplacedCount(run);
  EXPECT_EQ(ReplacedCountText(run), "9999");
}

// Each step of putting a new copy in place can fail: the old copy then
// stays exactly as it was, nothing is left beside it, and the log says so.
TEST(ReplacementSteps, AFailedStepLeavesTheOldCopyAndNothingBesideIt) {
  struct Case {
    const char* step;
    std::function<void(FaultInjectingDisk&)> fault;
    std::string record;
    bool read_only = false;
  };
  const std::string kTarget = "C:\\A\\MODA.DLL";
  const auto on = [kTarget](std::function<int(const std::string&)>& hook) {
    hook = [kTarget](const std::string& name) { return name == kTarget ? err::kWriteFault : 0; };
  };
  const Case cases[] = {
      {"create beside", [&](FaultInjectingDisk& d) { on(d.on_create_replacement); },
       "Error while opening C:\\A\\MODA.DLL\r\n"},
      {"write",
       [&](FaultInjectingDisk& d) {
         d.on_write = [kTarget](const std::string& name, int, uint32_t) {
           return FaultInjectingDisk::WriteFault{name == kTarget ? err::kWriteFault : 0};
         };
       },
       "Error while writing C:\\A\\MODA.DLL\r\n"},
      {"flush", [&](FaultInjectingDisk& d) { on(d.on_flush); },
       "Error while writing C:\\A\\MODA.DLL\r\n"},
      {"rename", [&](FaultInjectingDisk& d) { on(d.on_commit); },
       "Error while writing C:\\A\\MODA.DLL\r\n"},
      {"rename of a read-only copy", [&](FaultInjectingDisk& d) { on(d.on_commit); },
       "The following READ-ONLY file was found.\r\nError while writing C:\\A\\MODA.DLL\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TestMachine machine;
    BuildPassingMachine(machine);
    machine.File("C:\\FIXLOG.L10", kEarlierLog);
    machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged");
    machine.File(kTarget, "old", c.read_only ? 0x21 : 0x20);
    const std::string host = machine.HostPath(kTarget);
    struct stat before;
    ASSERT_EQ(::stat(host.c_str(), &before), 0);
    Harness h(machine);
    h.keys.Type(kToReplacement).Type(kNoBypass).Type(c.read_only ? "yy" : "").Type("\r\r");
    h.faults = c.fault;
    EXPECT_EQ(h.Run(), 0);
    const std::string log = machine.Read("C:\\FIXLOG.L10");
    EXPECT_NE(log.find(kHeader + ModuleLine("MODA.DLL") + c.record +
                       "No files were replaced on drive C:\r\n\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.substr(2, kErrorsLogged.size()), kErrorsLogged);
    EXPECT_EQ(machine.Read(kTarget), "old");
    EXPECT_EQ(machine.Attributes(kTarget), c.read_only ? 0x21 : 0x20);
    struct stat after;
    ASSERT_EQ(::stat(host.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(HostNames(machine.HostPath("C:\\A")), (std::set<std::string>{"MODA.DLL"}));
  }
}

// What a full disk leaves: the module line again on the normal screen with
// the disk-full text, the log's head saying errors were logged, no
// completion record, and the old copy as it was.
void ExpectDiskFullEnding(const Harness& h, TestMachine& machine, const std::string& log_before,
                          const std::string& records) {
  EXPECT_FALSE(h.screen.popup_active());
  EXPECT_EQ(h.RowText(6), "Replacing MODA.DLL     to drive C: ...Error, check FIXLOG.L10");
  EXPECT_EQ(h.RowText(7), "There is not enough space on the disk.");
  EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{8, 0}));
  EXPECT_FALSE(h.screen.GetCursorShape().hidden());
  EXPECT_EQ(h.screen.current_attribute(), 0x07);
  std::string expected = log_before + kHeader + records +
                         "Error while writing C:\\FULL\\MODA.DLL\r\n" +
                         "There is not enough space on the disk.\r\n";
  expected.replace(0, kErrorsLogged.size(), kErrorsLogged);
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), expected);
  EXPECT_NE(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0);
}

TEST(DiskFull, AShortWriteEndsTheRunAtOnce) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", std::string(20000, 'n'));
  machine.File("C:\\A\\MODA.DLL", "old a").File("C:\\FULL\\MODA.DLL", "old full");
  machine.File("C:\\Z\\MODA.DLL", "old z");
  const std::string log_before = machine.Read("C:\\FIXLOG.L10");
  Harness h(machine);
  h.keys.Type(kToReplacement).Type(kNoBypass);
  h.faults = [](FaultInjectingDisk& disk) {
    disk.on_write = [](const std::string& name, int call, uint32_t count) {
      FaultInjectingDisk::WriteFault fault;
      if (name == "C:\\FULL\\MODA.DLL" && call == 2) fault.accept = count / 2;
      return fault;
    };
  };
  EXPECT_EQ(h.Run(), 1);
  ExpectDiskFullEnding(h, machine, log_before,
                       ModuleLine("MODA.DLL") + "Replaced file C:\\A\\MODA.DLL\r\n");
  EXPECT_EQ(machine.Read("C:\\FULL\\MODA.DLL"), "old full");
  EXPECT_EQ(machine.Read("C:\\Z\\MODA.DLL"), "old z");
  EXPECT_EQ(HostNames(machine.HostPath("C:\\FULL")), (std::set<std::string>{"MODA.DLL"}));
}

// A real file system that fills up: a tmpfs too small for a second copy
// of the module, mounted over one directory of drive C:.
TEST(DiskFull, ARealFileSystemThatFillsUpEndsTheRunTheSameWay) {
  TestMachine machine;
  BuildPassingMachine(machine);
  const std::string staged(48 * 1024, 's');
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", staged);
  machine.File("C:\\A\\MODA.DLL", "old a");
  machine.Directory("C:\\FULL");
  const std::string full = machine.HostPath("C:\\FULL");
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=64k vexa-full '" + full + "' 2>/dev/null").c_str()) !=
          0) {
    GTEST_SKIP() << "mounting a size-limited tmpfs needs root";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount '" + dir + "'").c_str()); }
  } unmount{full};
  const std::string old(40 * 1024, 'o');
  machine.File("C:\\FULL\\MODA.DLL", old);
  const std::string log_before = machine.Read("C:\\FIXLOG.L10");
  Harness h(machine);
  h.keys.Type(kToReplacement).Type(kNoBypass);
  EXPECT_EQ(h.Run(), 1);
  ExpectDiskFullEnding(h, machine, log_before,
                       ModuleLine("MODA.DLL") + "Replaced file C:\\A\\MODA.DLL\r\n");
  EXPECT_EQ(machine.Read("C:\\FULL\\MODA.DLL"), old);
  EXPECT_EQ(HostNames(full), (std::set<std::string>{"MODA.DLL"}));
}

// A real process killed while it writes a large packed module over a copy:
// the copy is then the old one, byte for byte, and the next run replaces it
// and leaves nothing beside it.
class Killed : public ::testing::TestWithParam<bool> {};

TEST_P(Killed, ACopyBeingWrittenIsTheOldOneAndTheNextRunLeavesNothingBesideIt) {
  TestMachine machine;
  BuildPassingMachine(machine);
  std::string module;
  for (uint64_t i = 0; module.size() < 4 * 1024 * 1024; ++i)
    module += std::to_string(i * 7919) + ",";
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", Packed(module));
  const std::string old(300000, 'o');
  machine.File("C:\\A\\MODA.DLL", old);
  HostDiskOptions options;
  options.unnamed_new_files = GetParam();

  Harness h(machine);
  h.disk_options = options;
  h.keys.Type(kToReplacement).Type(kNoBypass);
  h.RunKilledMidway([](FaultInjectingDisk& disk, std::function<void()> ready) {
    disk.on_write = [ready](const std::string& name, int call, uint32_t) {
      // Well into the copy: tell the parent, then go on slowly until the
      // end comes.
      if (name == "C:\\A\\MODA.DLL" && call == 20) ready();
      if (name == "C:\\A\\MODA.DLL" && call >= 20) ::usleep(1000);
      return FaultInjectingDisk::WriteFault{};
    };
  });
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), old);
  // An unnamed new file went with the process; a named one is left, hidden.
  std::set<std::string> left{"MODA.DLL"};
  if (!options.unnamed_new_files) left.insert(host::NewFileName("MODA.DLL"));
  EXPECT_EQ(HostNames(machine.HostPath("C:\\A")), left);

  Harness next(machine);
  next.disk_options = options;
  next.keys.Type(kCompleteRunKeys);
  EXPECT_EQ(next.Run(), 0);
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), module);
  EXPECT_EQ(HostNames(machine.HostPath("C:\\A")), (std::set<std::string>{"MODA.DLL"}));
}

INSTANTIATE_TEST_SUITE_P(NewFiles, Killed, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

}  // namespace
}  // namespace vexa::testing
