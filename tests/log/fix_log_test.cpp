// The fix log's bytes after whole runs and after its completion with errors.
#include "log/fix_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "console/output.h"
#include "tests/support/fault_disk.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

const std::string kHeaderC =
    "\r\n---------------------------\r\nREPLACE MODULES ON DRIVE C:\r\n"
    "---------------------------\r\n";
const std::string kCompleted =
    "\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n"
    "--------------------------------";
const std::string kMarker("\r\n\x1a\0", 4);
const std::string kErrorsLogged = "Errors logged, please review log file for explanations.";

TEST(FixLog, CompletedRunAppendsStampsAndLeavesTheLogReadOnly) {
  TestMachine machine;
  BuildPassingMachine(machine);
  Harness h(machine);
  h.keys.Type(kCompleteRunKeys);
  ASSERT_EQ(h.Run(), 0);
  const std::string log = machine.Read("C:\\FIXLOG.L10");
  EXPECT_EQ(log, std::string("\xfe\0", 2) + "X LOG\r\n" + kHeaderC + kCompleted + kMarker);
  EXPECT_EQ(machine.Attributes("C:\\FIXLOG.L10") & 0x01, 0x01);
}

TEST(FixLog, SecondRunAppendsAfterTheFirstRunsEndMarker) {
  TestMachine machine;
  BuildPassingMachine(machine);
  for (int run = 0; run < 2; ++run) {
    // The first run's clean-up removed the delivery; the next one is staged.
    if (run > 0) StageDelivery(machine);
    Harness h(machine);
    h.keys.Type(kCompleteRunKeys);
    ASSERT_EQ(h.Run(), 0);
  }
  const std::string once = kHeaderC + kCompleted + kMarker;
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), std::string("\xfe\0", 2) + "X LOG\r\n" + once + once);
}

TEST(FixLog, TwoCharacterTagNamesTheLogWithATrailingBlank) {
  TestMachine machine;
  BuildPassingMachine(machine, "VX");
  Harness h(machine);
  h.keys.Type(kCompleteRunKeys);
  ASSERT_EQ(h.Run(), 0);
  EXPECT_NE(machine.Read("C:\\FIXLOG.VX").find(kCompleted), std::string::npos);
}

// A run object over a real machine directory, for driving the log directly.
struct LogFixture {
  explicit LogFixture(std::string_view log_bytes) {
    BuildPassingMachine(machine);
    machine.File("C:\\FIXLOG.L10", log_bytes);
    host = std::move(*HostDisk::Open(machine.dir(), 437));
  }
  TestMachine machine;
  std::unique_ptr<HostDisk> host;
  Screen screen;
  ScriptedKeys keys{&screen};
  NullDisplay display;
  RefusingMemory memory;
  VirtualClock clock;
  CodePageCountry country{437};
};

TEST(FixLog, ErrorNoticeOverwritesBytesTwoToFiftySix) {
  LogFixture f(std::string(100, '.'));
  Platform platform{f.screen, f.keys, f.display, *f.host, f.memory, f.clock, f.country, {}};
  vexa::Run run(platform);
  NameFixLog(run, "L10\r");
  OpenFixLog(run);
  run.errors_logged_flag = true;
  CompleteFixLog(run);
  const std::string log = f.machine.Read("C:\\FIXLOG.L10");
  EXPECT_EQ(log, std::string("\xfe\0", 2) + kErrorsLogged + std::string(100 - 57, '.') +
                     kCompleted + kMarker);
}

TEST(FixLog, ShortLogGrowsToFiftySevenBytesUnderTheErrorNotice) {
  // The appended records are refused (a full disk), so only the stamp and
  // the notice land, over a log of 9 bytes.
  LogFixture f("FIX LOG\r\n");
  FaultInjectingDisk disk(*f.host);
  disk.on_write = [](const std::string&, int call, uint32_t) {
    return FaultInjectingDisk::WriteFault{call <= 2 ? err::kDiskFull : 0};
  };
  Platform platform{f.screen, f.keys, f.display, disk, f.memory, f.clock, f.country, {}};
  vexa::Run run(platform);
  NameFixLog(run, "L10\r");
  OpenFixLog(run);
  run.errors_logged_flag = true;
  CompleteFixLog(run);
  EXPECT_EQ(f.machine.Read("C:\\FIXLOG.L10"), std::string("\xfe\0", 2) + kErrorsLogged);
}

TEST(FixLog, ModuleLineHoldsTheZeroBetweenNameAndLineEnd) {
  LogFixture f("");
  Platform platform{f.screen, f.keys, f.display, *f.host, f.memory, f.clock, f.country, {}};
  vexa::Run run(platform);
  NameFixLog(run, "L10\r");
  OpenFixLog(run);
  WriteModuleLine(run, "MODA.DLL    ");
  CloseFixLog(run);
  EXPECT_EQ(f.machine.Read("C:\\FIXLOG.L10"), std::string("MODA.DLL    \0\r\n", 15));
}

TEST(FixLog, NameTakesAtMostThreeCharactersAndKeepsTheBlanksTheTagDoesNotReach) {
  struct Case {
    std::string_view tag_bytes;
    const char* name;
    const char* insertion;
  };
  for (const Case& c :
       {Case{"ABCD", "C:\\FIXLOG.ABC", "ABC"}, Case{"VX\r\0", "C:\\FIXLOG.VX ", "VX"},
        Case{"T\r\0\0", "C:\\FIXLOG.T  ", "T"}}) {
    LogFixture f("");
    Platform platform{f.screen, f.keys, f.display, *f.host, f.memory, f.clock, f.country, {}};
    vexa::Run run(platform);
    NameFixLog(run, std::string(c.tag_bytes.data(), 4));
    EXPECT_EQ(run.fix_log_name, c.name);
    EXPECT_EQ(run.insertions[4], c.insertion);
  }
}

TEST(FixLog, LogThatCannotBeOpenedIsReportedAndTheRunGoesOnWritingNothing) {
  struct Case {
    const char* what;
    std::optional<uint16_t> directory;  // a directory of the log's name, with these attributes
  };
  for (const Case& c : {Case{"no log", {}}, Case{"a directory of the log's name", 0x10},
                        Case{"a hidden, system, read-only directory", 0x17}}) {
    SCOPED_TRACE(c.what);
    TestMachine machine;
    BuildPassingMachine(machine);
    std::remove(machine.HostPath("C:\\FIXLOG.L10").c_str());
    if (c.directory) machine.Directory("C:\\FIXLOG.L10", *c.directory);
    const std::string before = machine.Snapshot('C');
    Harness h(machine);
    h.keys.Type("y\r");
    EXPECT_THROW(h.Run(), ScriptExhausted);
    EXPECT_EQ(h.RowText(6), "The fix log C:\\FIXLOG.L10 cannot be opened; nothing will be logged.");
    EXPECT_EQ(h.RowText(8), "Press Enter (<─┘) to continue.");
    Harness again(machine);
    // The notice waits for Enter before the bypass question.
    again.keys.Type("y\r\rny\r\r");
    EXPECT_EQ(again.Run(), 0);
    // The clean-up deleted the delivery's own files and nothing else:
    // staged again, drive C: is as it was.
    StageDelivery(machine);
    EXPECT_EQ(machine.Snapshot('C'), before);
    if (c.directory) {
      EXPECT_EQ(machine.Attributes("C:\\FIXLOG.L10"), *c.directory);
    }
  }
}

// The first bytes and the size of a host file too large to read whole.
std::pair<std::string, off_t> Head(const std::string& host) {
  std::string bytes(16, '\0');
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), 0);
  struct stat st {};
  if (fd >= 0) ::fstat(fd, &st);
  if (fd >= 0) ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return {bytes, st.st_size};
}

TEST(FixLog, ALogWhoseEndCannotBeReachedIsLeftAsOneThatCannotBeOpened) {
  // 4 GiB and more is beyond what a position can say: appending at offset 0
  // would overwrite the log's first records.
  constexpr off_t k4GiB = off_t{1} << 32;
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\FIXLOG.L10", "FIX LOG\r\n", 0x21);
  const std::string host = machine.HostPath("C:\\FIXLOG.L10");
  ASSERT_EQ(::truncate(host.c_str(), k4GiB + 5), 0);
  const auto before = Head(host);
  Harness h(machine);
  h.keys.Type("y\r");
  EXPECT_THROW(h.Run(), ScriptExhausted);
  EXPECT_EQ(h.RowText(6), "The fix log C:\\FIXLOG.L10 cannot be opened; nothing will be logged.");
  Harness again(machine);
  again.keys.Type("y\r\rny\r\r");  // the notice waits for Enter
  EXPECT_EQ(again.Run(), 0);
  EXPECT_EQ(Head(host), before);
  EXPECT_EQ(machine.Attributes("C:\\FIXLOG.L10"), 0x21);

  // Just below 4 GiB the end is reached, and the log grows past it.
  ASSERT_EQ(::truncate(host.c_str(), k4GiB - 3), 0);
  StageDelivery(machine);
  Harness below(machine);
  below.keys.Type(kCompleteRunKeys);
  EXPECT_EQ(below.Run(), 0);
  const auto [head, size] = Head(host);
  EXPECT_EQ(head.substr(0, 9), std::string("\xfe\0X LOG\r\n", 9));
  EXPECT_EQ(size, k4GiB - 3 + static_cast<off_t>(kHeaderC.size() + kCompleted.size() + 4));
}

}  // namespace
}  // namespace vexa::testing
