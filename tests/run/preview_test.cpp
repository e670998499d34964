// A preview runs the installer's own code on the machine and writes nothing
// at all; what it lists is what the run then does.
#include "run/preview_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/host_calls.h"
#include "run/answers.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"
#include "tests/support/tree_snapshot.h"
#include "tools/sample_machine.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The sample machine with what a real one also has: a link to a copy (one
// file reached by two paths), a hard-linked copy (one file with two names),
// a bypass on drive D:, a fix log left read-only by an earlier run, and in
// the staging area a read-only file and a name the installer cannot see,
// which keep their directories from the clean-up.
void BuildRichSample(TestMachine& machine) {
  fs::remove_all(machine.dir() + "/dosdevices");
  WriteSampleMachine(machine.dir());
  fs::create_directories(machine.HostPath("C:\\LINKS"));
  fs::create_symlink("/vexa/dll/moda.dll", machine.HostPath("C:\\LINKS\\MODA.DLL"));
  fs::create_directories(machine.HostPath("C:\\HARD"));
  fs::create_hard_link(machine.HostPath("C:\\apps\\tools\\MODA.DLL"),
                       machine.HostPath("C:\\HARD\\MODA.DLL"));
  machine.File("D:\\KEEP\\MODB.EXE", "kept on D:");
  machine.File("C:\\ZORTEMP\\KRA\\NOTE.TXT", "read-only and hidden", 0x23);
  machine.File("C:\\ZORTEMP\\TERVAN\\WEP\\release-notes-of-the-delivery.txt", "unseen");
  ASSERT_EQ(::setxattr(machine.HostPath("C:\\FIXLOG.L10").c_str(), "user.DOSATTRIB", "0x21", 4, 0),
            0);
  fs::permissions(machine.HostPath("C:\\FIXLOG.L10"), fs::perms(0444));
}

CommandLine PreviewLine(const TestMachine& machine, bool json_output = false) {
  CommandLine line;
  line.mode = RunMode::kPreview;
  line.machine_dir = machine.dir();
  line.json = json_output;
  line.drives_given = true;
  line.drives = "D";
  line.bypasses = {"C:\\OLD\\BACKUP", "d:\\keep"};
  return line;
}

// The answers the preview gives, for a run of the same machine.
Answers SameAnswers() {
  Answers answers;
  answers.install = true;
  answers.install_given = true;
  answers.bypass = {{'C', "C:\\OLD\\BACKUP"}, {'D', "D:\\KEEP"}};
  answers.drives = {'D'};
  answers.read_only_replace = true;
  return answers;
}

// What a run's records in the fix log say: for each drive its bypass and
// the copies replaced, in order, and which of them were read-only.
struct LoggedRun {
  std::map<char, std::string> bypass;
  std::map<char, std::vector<std::string>> replaced;
  std::set<std::string> read_only;
};

LoggedRun ReadLog(const std::string& records) {
  LoggedRun logged;
  char drive = 0;
  bool read_only_next = false;
  size_t at = 0;
  while (at < records.size()) {
    const size_t end = records.find("\r\n", at);
    const std::string line = records.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? records.size() : end + 2;
    if (line.starts_with("REPLACE MODULES ON DRIVE ")) drive = line[25];
    if (line.starts_with("Bypassing subdirectory ")) logged.bypass[drive] = line.substr(23);
    if (line == "The following READ-ONLY file was found.") read_only_next = true;
    if (line.starts_with("Replaced file ")) {
      const std::string path = line.substr(14);
      logged.replaced[drive].push_back(path);
      if (read_only_next) logged.read_only.insert(path);
      read_only_next = false;
    }
  }
  return logged;
}

// A file's bytes as the installer reads them (its names in any case), or
// "missing".
std::string ReadVia(const TestMachine& machine, std::string_view path) {
  auto disk = HostDisk::Open(machine.dir(), 437);
  Handle handle = 0;
  if (!disk || (*disk)->OpenFile(path, OpenAction::kOpenExisting, Access::kReadDenyAll, handle)) {
    return "missing";
  }
  std::string bytes(65536, '\0');
  uint32_t moved = 0;
  (*disk)->ReadFile(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
  bytes.resize(moved);
  return bytes;
}

bool ExistsVia(const TestMachine& machine, std::string_view path) {
  auto disk = HostDisk::Open(machine.dir(), 437);
  PathFacts facts;
  return disk && (*disk)->ExaminePath(path, facts) == 0;
}

// The level record of a service level file: the current and the previous
// level, as the preview shows them.
std::string Levels(const TestMachine& machine, std::string_view path) {
  return ReadVia(machine, path).substr(64 + 7, 16);
}

// A read() of any file, counted through the host calls' test seam.
std::atomic<int> reads{0};
void CountReads(const char* call) {
  if (std::strcmp(call, "read") == 0) ++reads;
}

TEST(Preview, WritesNothingAtAllOnTheSampleMachine) {
  TestMachine machine;
  BuildRichSample(machine);
  // Every access time long before its file's last write, where relatime
  // would stamp a read at once.
  AgeAccessTimes(machine.dir());
  const TreeSnapshot before = SnapshotTree(machine.dir());

  const PreviewOutput plain = RunPreview(PreviewLine(machine));
  const PreviewOutput as_json = RunPreview(PreviewLine(machine, /*json_output=*/true));

  EXPECT_THAT(Differences(before, SnapshotTree(machine.dir())), IsEmpty());
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(as_json.code, 0);
  // It got through the whole run: the levels, the clean-up, the hand-off.
  EXPECT_THAT(plain.report, HasSubstr("Drive C:, bypassing C:\\OLD\\BACKUP\\\n"));
  EXPECT_THAT(plain.report, HasSubstr("Drive D:, bypassing D:\\KEEP\\\n"));
  EXPECT_THAT(plain.report,
              HasSubstr("    C:\\VEXA\\BIN\\MODB.EXE (read-only: the run will ask)\n"));
  EXPECT_THAT(plain.report, HasSubstr("  C:\\VEXA\\SYSLEVEL.VEX: XR10400_XR10300_ now, "
                                      "XR10501_XR10400_ after\n"));
  EXPECT_THAT(plain.report, HasSubstr("Clean-up leaves:\n  C:\\ZORTEMP\\KRA\\NOTE.TXT (read-only)\n"
                                      "  C:\\ZORTEMP\\KRA\\ (not empty)\n"));
  EXPECT_THAT(plain.report,
              HasSubstr("Hand-off: the delivery's first diskette is not in drive A:"));
  EXPECT_THAT(plain.report, HasSubstr("\n6 modules, 12 copies, 1 read-only copy, 2 level files\n"));
}

// The preview and then the run itself, answered alike, on the same
// machine: every copy the preview lists is a copy the run's log records as
// replaced, in the same order, and nothing else is.
TEST(Preview, ListsWhatTheRunThenDoes) {
  TestMachine machine;
  BuildRichSample(machine);
  const std::string log_before = machine.Read("C:\\FIXLOG.L10");
  struct stat tools {};
  ASSERT_EQ(::stat(machine.HostPath("C:\\apps\\tools\\MODA.DLL").c_str(), &tools), 0);
  const PreviewOutput preview = RunPreview(PreviewLine(machine, /*json_output=*/true));
  ASSERT_EQ(preview.code, 0) << preview.error << preview.report;
  const json report = json::parse(preview.report);

  // The old copies' blocks, as the preview counts them before the run.
  std::map<char, std::vector<std::string>> listed;
  std::set<std::string> listed_read_only;
  std::map<char, std::string> listed_bypass;
  uint64_t old_blocks = 0;
  for (const json& drive : report["drives"]) {
    const char letter = drive["drive"].get<std::string>()[0];
    if (!drive["bypass"].is_null()) listed_bypass[letter] = drive["bypass"];
    for (const json& module : drive["modules"]) {
      for (const json& copy : module["copies"]) {
        if (copy["fate"] != "replaced") continue;
        listed[letter].push_back(copy["path"]);
        if (copy["read_only"]) listed_read_only.insert(copy["path"].get<std::string>());
        if (copy["reached_again"]) continue;
        const FindRecord old = Look(machine, copy["path"].get<std::string>());
        old_blocks += old.allocated;
      }
    }
  }
  EXPECT_EQ(report["undo_keeping"]["bytes"], old_blocks);
  EXPECT_EQ(report["undo_keeping"]["level_files"], 2);
  std::map<std::string, std::string> level_after;
  for (const json& level : report["levels"]) {
    EXPECT_EQ(level["now"], Levels(machine, level["path"].get<std::string>()));
    level_after[level["path"]] = level["after"];
  }

  Harness h(machine);
  AnswerKeys keys(SameAnswers(), h.clock);
  h.keys_override = &keys;
  std::string stopped;
  h.options.attach = [&](vexa::Run& run) { keys.Attach(run); };
  h.options.stopped_because = &stopped;
  EXPECT_EQ(h.Run(), 1);
  EXPECT_EQ(stopped,
            "the run's work is complete, but the delivery's first diskette (A:\\XR*.001) was not "
            "in drive A: within diskette_wait (0 seconds)");
  EXPECT_FALSE(report["diskette_in_a"]);

  const LoggedRun logged = ReadLog(machine.Read("C:\\FIXLOG.L10").substr(log_before.size()));
  EXPECT_EQ(listed, logged.replaced);
  EXPECT_EQ(listed_read_only, logged.read_only);
  EXPECT_EQ(listed_bypass, logged.bypass);
  EXPECT_THAT(listed['C'], ::testing::Contains("C:\\LINKS\\MODA.DLL"));
  for (const auto& [path, after] : level_after) EXPECT_EQ(Levels(machine, path), after) << path;
  EXPECT_EQ(level_after.size(), 2u);

  // What the clean-up removes is gone, what it leaves is there.
  for (const json& removed : report["clean_up"]["removes"]) {
    EXPECT_FALSE(ExistsVia(machine, removed["path"].get<std::string>())) << removed["path"];
  }
  ASSERT_EQ(report["clean_up"]["leaves"].size(), 4u);
  for (const json& left : report["clean_up"]["leaves"]) {
    EXPECT_TRUE(ExistsVia(machine, left["path"].get<std::string>())) << left["path"];
  }

  // One file reached by two paths, replaced once; one file with two names,
  // each given a new file.
  const auto copy_at = [&](std::string_view path) {
    for (const json& module : report["drives"][0]["modules"]) {
      for (const json& copy : module["copies"]) {
        if (copy["path"] == path) return copy;
      }
    }
    return json();
  };
  EXPECT_EQ(copy_at("C:\\VEXA\\DLL\\MODA.DLL")["replaced_at"], "C:\\LINKS\\MODA.DLL");
  EXPECT_EQ(copy_at("C:\\LINKS\\MODA.DLL")["also_reached_as"], json({"C:\\VEXA\\DLL\\MODA.DLL"}));
  EXPECT_EQ(copy_at("C:\\HARD\\MODA.DLL")["other_names"], json({"C:\\APPS\\TOOLS\\MODA.DLL"}));
  struct stat hard {};
  struct stat now_tools {};
  ASSERT_EQ(::stat(machine.HostPath("C:\\HARD\\MODA.DLL").c_str(), &hard), 0);
  ASSERT_EQ(::stat(machine.HostPath("C:\\apps\\tools\\MODA.DLL").c_str(), &now_tools), 0);
  EXPECT_NE(hard.st_ino, now_tools.st_ino);
  EXPECT_NE(now_tools.st_ino, tools.st_ino);
}

// The JSON object holds what the plain report says: the same copies in the
// same order, the same counts.
TEST(Preview, TheJsonObjectHoldsWhatThePlainReportSays) {
  TestMachine machine;
  BuildRichSample(machine);
  // A name with a byte that a terminal takes for a control (DEL).
  machine.File("C:\\CTL\x7FX\\MODA.DLL", "old");
  CommandLine line = PreviewLine(machine);
  const PreviewOutput plain = RunPreview(line);
  line.json = true;
  const PreviewOutput as_json = RunPreview(line);
  ASSERT_EQ(plain.code, 0);
  const json report = json::parse(as_json.report);
  EXPECT_EQ(report["exit_code"], 0);
  EXPECT_TRUE(report["goes_through"]);

  std::vector<std::string> plain_copies;
  size_t start = 0;
  while (start < plain.report.size()) {
    const size_t end = plain.report.find('\n', start);
    const std::string row = plain.report.substr(start, end - start);
    start = end + 1;
    if (row.starts_with("    ")) plain_copies.push_back(row.substr(4, row.find(" (") - 4));
  }
  std::vector<std::string> json_copies;
  for (const json& drive : report["drives"]) {
    for (const json& module : drive["modules"]) {
      for (const json& copy : module["copies"]) json_copies.push_back(copy["path"]);
    }
  }
  ASSERT_EQ(json_copies.size(), plain_copies.size());
  for (size_t i = 0; i < json_copies.size(); ++i) {
    std::string shown = json_copies[i];
    if (const size_t control = shown.find('\x7F'); control != std::string::npos) {
      shown.replace(control, 1, "\\x7F");
    }
    EXPECT_EQ(plain_copies[i], shown);
  }
  EXPECT_THAT(json_copies, ::testing::Contains("C:\\CTL\x7FX\\MODA.DLL"));

  const json& counts = report["counts"];
  const std::string last =
      plain.report.substr(plain.report.rfind('\n', plain.report.size() - 2) + 1);
  EXPECT_EQ(last, std::to_string(counts["modules"].get<int>()) + " modules, " +
                      std::to_string(counts["copies"].get<int>()) + " copies, " +
                      std::to_string(counts["read_only_copies"].get<int>()) + " read-only copy, " +
                      std::to_string(counts["level_files"].get<int>()) + " level files\n");
  EXPECT_EQ(report["levels"].size(), 2u);
  EXPECT_EQ(report["declined"], json::array());
  EXPECT_EQ(report["startup"], json({{"passed", true}}));
}

// Code page 932 names reach the JSON object as UTF-8.
TEST(Preview, JsonStringsAreUtf8InEveryCodePage) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.Conf("codepage = 932\n");
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "new");
  machine.File("C:\\\xE6\x97\xA5\xE6\x9C\xAC\\MODA.DLL", "old");  // 日本
  CommandLine line;
  line.mode = RunMode::kPreview;
  line.machine_dir = machine.dir();
  line.json = true;
  const PreviewOutput output = RunPreview(line);
  ASSERT_EQ(output.code, 0) << output.error << output.report;
  const json report = json::parse(output.report);
  EXPECT_EQ(report["drives"][0]["modules"][0]["copies"][0]["path"],
            "C:\\\xE6\x97\xA5\xE6\x9C\xAC\\MODA.DLL");
  EXPECT_TRUE(report["diskette_in_a"]);
  EXPECT_EQ(
      RunPreview([&] {
        line.json = false;
        return line;
      }())
              .report.find("    C:\\\xE6\x97\xA5\xE6\x9C\xAC\\MODA.DLL\n") != std::string::npos,
      true);
}

// A fix log that cannot be opened is said, and stays missing; a drive
// offered and not named is declined; a diskette in drive A: ends the run.
TEST(Preview, TellsOfALogThatCannotBeOpenedAndOfTheDrivesDeclined) {
  TestMachine machine;
  BuildPassingMachine(machine);
  fs::remove(machine.HostPath("C:\\FIXLOG.L10"));
  machine.Drive('D').Drive('E');
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "new").File("E:\\MODA.DLL", "old");
  const TreeSnapshot before = SnapshotTree(machine.dir());
  CommandLine line;
  line.mode = RunMode::kPreview;
  line.machine_dir = machine.dir();
  line.drives_given = true;
  line.drives = "e";
  const PreviewOutput plain = RunPreview(line);
  EXPECT_EQ(plain.code, 0);
  EXPECT_THAT(plain.report,
              HasSubstr("Fix log: C:\\FIXLOG.L10 cannot be opened; nothing would be logged\n"));
  EXPECT_THAT(plain.report, HasSubstr("Drive E:\n  MODA.DLL: 1 copy\n    E:\\MODA.DLL\n"));
  EXPECT_THAT(plain.report,
              HasSubstr("Drive D: is offered and declined (not named with --drives)\n"));
  EXPECT_THAT(plain.report, HasSubstr("Hand-off: the delivery's first diskette is in drive A:"));
  line.json = true;
  const json report = json::parse(RunPreview(line).report);
  EXPECT_EQ(report["fix_log"], json({{"path", "C:\\FIXLOG.L10"}, {"opens", false}}));
  EXPECT_EQ(report["declined"], json({"D:"}));
  EXPECT_TRUE(report["diskette_in_a"]);
  EXPECT_THAT(Differences(before, SnapshotTree(machine.dir())), IsEmpty());
}

TEST(Preview, AStartUpCheckThatFailsIsTheMessageThatWouldStopTheRun) {
  struct Case {
    std::function<void(TestMachine&)> spoil;
    std::string shown;
    int message;
  };
  const Case cases[] = {
      {[](TestMachine& m) { fs::remove(m.HostPath("C:\\ZORTEMP\\XR10501_.001")); },
       "FIX0081: RPD file not found.", 81},
      {[](TestMachine& m) { m.File("A:\\STARTUP.CMD", "@echo off"); },
       "FIX0064: System must be started with unmodified ZOR Vexa 1.10 Installation Diskette. "
       "(No STARTUP.CMD) Insert unmodified ZOR Vexa 1.10 Installation Diskette into drive A: "
       "and restart the system by pressing Ctrl+Alt+Del.",
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TestMachine machine;
    BuildPassingMachine(machine);
    c.spoil(machine);
    CommandLine line;
    line.mode = RunMode::kPreview;
    line.machine_dir = machine.dir();
    const PreviewOutput plain = RunPreview(line);
    EXPECT_EQ(plain.code, 1);
    EXPECT_THAT(plain.report,
                HasSubstr("Start-up checks: the run would stop with " + c.shown + "\n"));
    EXPECT_THAT(plain.report,
                HasSubstr("\n0 modules, 0 copies, 0 read-only copies, 0 level files\n"));
    line.json = true;
    const json report = json::parse(RunPreview(line).report);
    EXPECT_EQ(report["startup"]["passed"], false);
    EXPECT_EQ(report["startup"]["stop"]["message"], c.message);
    EXPECT_EQ(report["startup"]["stop"]["text"], c.shown);
    EXPECT_EQ(report["exit_code"], 1);
  }
}

std::string LevelFile() {
  std::string bytes(64 + 132, ' ');
  bytes.replace(0, 10, "\xff\xffSYSLEVEL");
  bytes[33] = 64;
  bytes[34] = bytes[35] = bytes[36] = '\0';
  bytes.replace(64 + 7, 16, "XR10400_XR10300_");
  return bytes;
}

std::string LevelRecord(std::string_view path) {
  std::string record(131, '\0');
  record[0] = 0x10;
  record[1] = 0x50;
  record.replace(3, path.size(), path);
  return record;
}

// The levels stamped before the record that stops the update, and that
// record with message 84; the staging area stays. The record's path comes
// from a file: its control bytes cannot act in either report.
TEST(Preview, ARecordThatStopsTheLevelUpdateIsShownWithMessage84) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\A\\SYSLEVEL.A", LevelFile(), 0x21);
  const std::string stopping =
      "C:\\MISSING\\SYS\x1B"
      "LEVEL.B";
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX",
               LevelRecord("C:\\A\\SYSLEVEL.A") + LevelRecord(stopping));
  CommandLine line;
  line.mode = RunMode::kPreview;
  line.machine_dir = machine.dir();
  const PreviewOutput plain = RunPreview(line);
  EXPECT_EQ(plain.code, 1);
  EXPECT_THAT(plain.report,
              HasSubstr("Service levels:\n"
                        "  C:\\A\\SYSLEVEL.A: XR10400_XR10300_ now, "
                        "XR10501_XR10400_ after\n"
                        "  C:\\MISSING\\SYS\\x1BLEVEL.B: the update would stop here\n"));
  EXPECT_THAT(plain.report, HasSubstr("The run would stop with FIX0084: Unable to update SYSLEVEL "
                                      "file... C:\\MISSING\\SYS\\x1BLEVEL.B\n"));
  EXPECT_THAT(plain.report, ::testing::Not(HasSubstr("Clean-up")));
  EXPECT_THAT(plain.report, ::testing::Not(HasSubstr("\x1B")));
  line.json = true;
  const std::string text = RunPreview(line).report;
  EXPECT_THAT(text, HasSubstr("SYS\\u001bLEVEL.B"));
  const json report = json::parse(text);
  EXPECT_EQ(report["stop"],
            json({{"message", 84},
                  {"text", "FIX0084: Unable to update SYSLEVEL file... " + stopping},
                  {"path", stopping}}));
  EXPECT_EQ(report["startup"]["passed"], true);
  EXPECT_EQ(report["levels"].size(), 1u);
  EXPECT_EQ(machine.Read("C:\\A\\SYSLEVEL.A"), LevelFile());
  EXPECT_TRUE(machine.Exists("C:\\ZORTEMP\\SYSLEVEL.FIX"));
}

// A bad argument is one line, and the run never starts: no file of the
// machine is read.
TEST(Preview, ABadArgumentIsOneLineAndNothingIsRead) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.Drive('D').Drive('F').EmptyDrive('G');
  machine.Directory("C:\\OLD").File("C:\\FILE.TXT", "");
  struct Case {
    std::string drives;  // "-" for none given
    std::vector<std::string> bypasses;
    std::string error;
  };
  const Case cases[] = {
      {"C", {}, "--drives: drive C: is always processed; name the drives after it"},
      {"B", {}, "--drives: drive B: is never offered (the run offers drives D: to Z:)"},
      {"D;", {}, "--drives: ';' is no drive letter"},
      {"E", {}, "--drives: the machine has no drive E:"},
      {"G", {}, "--drives: the machine has no drive G: with a medium in it"},
      {"F",
       {},
       "--drives: drive F: is never offered (the run offers no drive after D:, as the machine "
       "has no E:)"},
      {"-",
       {"D:\\X", "D:\\Y"},
       "--bypass: drive D: is given twice (one subdirectory for each drive)"},
      {"",
       {"D:\\X"},
       "--bypass: drive D: is not processed (C: is, and the drives named with --drives)"},
      {"-",
       {"F:\\X"},
       "--bypass: drive F: is not processed (C: is, and the drives the run offers after it)"},
      {"-", {"C:OLD"}, "--bypass: 'C:OLD' is not X:\\PATH, a subdirectory of a drive"},
      {"-", {"C:\\NONE"}, "--bypass: 'C:\\NONE' is not a directory of drive C:"},
      {"-", {"C:\\FILE.TXT"}, "--bypass: 'C:\\FILE.TXT' is not a directory of drive C:"},
      {"-", {"C:\\."}, "--bypass: 'C:\\.' is the drive's root, not a subdirectory"},
      {"-", {"C:\\ OLD"}, "--bypass: 'C:\\ OLD' has a blank where its subdirectory starts"},
      {"-", {"C:\\OLD\x1b"}, "--bypass: 'C:\\OLD\x1b' holds a control character"},
      {"-", {"C:\\\xE6\x97\xA5"}, "--bypass: 'C:\\\xE6\x97\xA5' cannot be typed in code page 437"},
      {"-",
       {"C:\\" + std::string(130, 'A')},
       "--bypass: 'C:\\" + std::string(130, 'A') + "' is longer than 127 characters"},
  };
  host::os::ObserveCalls(CountReads);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CommandLine line;
    line.mode = RunMode::kPreview;
    line.machine_dir = machine.dir();
    line.drives_given = c.drives != "-";
    line.drives = line.drives_given ? c.drives : "";
    line.bypasses = c.bypasses;
    reads = 0;
    const PreviewOutput output = RunPreview(line);
    EXPECT_EQ(output.code, 1);
    EXPECT_EQ(output.error, c.error);
    EXPECT_EQ(output.report, "");
    EXPECT_EQ(reads, 0);
  }
  host::os::ObserveCalls(nullptr);
  // The same arguments, right, go through.
  CommandLine line;
  line.mode = RunMode::kPreview;
  line.machine_dir = machine.dir();
  line.drives_given = true;
  line.drives = "d:";
  line.bypasses = {"c:\\old", "D:\\"};
  EXPECT_EQ(RunPreview(line).error, "--bypass: 'D:\\' is not X:\\PATH, a subdirectory of a drive");
  line.bypasses = {"c:\\old"};
  const PreviewOutput output = RunPreview(line);
  EXPECT_EQ(output.error, "");
  EXPECT_EQ(output.code, 0);
  EXPECT_THAT(output.report, HasSubstr("Drive C:, bypassing C:\\OLD\\\n"));
  EXPECT_THAT(output.report, HasSubstr("Drive D:\n"));
  EXPECT_THAT(output.report, ::testing::Not(HasSubstr("Drive F:")));
}

}  // namespace
}  // namespace vexa::testing
