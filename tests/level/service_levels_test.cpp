// The service level update over a real machine directory: which records
// apply, the bytes each service level file ends with, its attributes, and
// the refusals of tables, records, names and files the update cannot use.
#include "level/service_levels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "console/message_names.h"
#include "tests/support/harness.h"
#include "tests/support/host_run_rig.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

constexpr std::string_view kTablePath = "C:\\ZORTEMP\\SYSLEVEL.FIX";

std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  // Lowest byte first: 40 becomes 28 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// One record of SYSLEVEL.FIX.
std::string Rec(uint16_t kind, std::string_view path, uint8_t mark = 0) {
  // The layout is the kind in two bytes, low byte first, the mark in one, and 128 bytes of path.
  // The zero fill ends a path of up to 127 characters; one of exactly 128 leaves no terminator and
  // still keeps the record at 131 bytes.
  std::string record(131, '\0');
  record[0] = static_cast<char>(kind & 0xFF);
  record[1] = static_cast<char>(kind >> 8);
  record[2] = static_cast<char>(mark);
  record.replace(3, path.size(), path);
  return record;
}

// A level record: seven product bytes, then from offset 7 the given levels
// ("XR10400_XR10300_": current, then previous), then filler without '_'.
std::string Level(std::string_view from7) {
  // The current level and its underscore take offsets 7 to 14, the previous level starts at 15.
  // With two seven-character levels the second underscore falls at 22. The dots after it hold no
  // underscore, so a search for one from 16 onwards finds only what the caller put there.
  std::string record(132, '.');
  record.replace(0, 7, "VEXA110");
  record.replace(7, from7.size(), from7);
  return record;
}

// A service level file whose header points at the record.
std::string LevelFile(std::string_view record, uint32_t offset = 40) {
  // The offset must be at least 37, or the four bytes written at 33 would not fit in front of the
  // record. At 40 the whole file is 40 + 132 + 4 = 176 bytes, and the closing TAIL shows whether
  // anything behind the record was changed.
  std::string file(offset, '\0');
  file[0] = file[1] = '\xff';
  file.replace(2, 8, "SYSLEVEL");
  file.replace(33, 4, Le32(offset));
  return file + std::string(record) + "TAIL";
}

const std::string kOld = LevelFile(Level("XR10400_XR10300_"));
// What the default RPD name, XR10501_.001, makes of kOld: the current XR10400 moves to the
// previous level's place, and XR10501 takes its own place. XR10300 is lost.
const std::string kNew = LevelFile(Level("XR10501_XR10400_"));

// One file on the machine, with its bytes and DOS attributes as laid down before the update and as
// they must be found after it.
struct FileState {
  std::string path;
  std::string before;
  uint16_t attributes_before;
  std::string after;
  uint16_t attributes_after;
};

// The attributes end as 0x01, read-only alone, whatever they were: a start of 0x27 loses its
// hidden, system and archive bits as well.
FileState Updated(std::string path, uint16_t attributes = 0x20) {
  return {std::move(path), kOld, attributes, kNew, 0x01};
}
// For files that are skipped or refused. The default 0x21 starts with the read-only bit set, so an
// update that cleared it and then gave up without putting it back would be caught.
FileState Untouched(std::string path, std::string bytes = kOld, uint16_t attributes = 0x21) {
  return {std::move(path), bytes, attributes, bytes, attributes};
}

// One row of the table test. The defaults describe a run that returns with nothing declined,
// bypassed or made to fail, so a row states only what differs.
struct LevelCase {
  const char* name;
  std::string table = {};
  std::vector<FileState> files = {};
  // -1: the update returned; otherwise the exit code, with the message
  // shown and the path it names.
  int code = -1;
  // Read only when code is 1, and then either 78 for the table or 84 for a service level file.
  int message = 0;
  std::string named = {};
  // Goes both into the RPD file and to the rig. Its first letter decides which kinds apply: L
  // takes 0x5010, T takes 0x1010, and X takes them all.
  std::string tag = "L10";
  // The new level is the name up to its first underscore from index 2 on, that underscore
  // included. Index 7 (XR10501_) and index 5 (XR123_) work, index 8 is too late, and an underscore
  // at index 1 does not count. Empty means that no RPD file is laid down.
  std::string rpd = "XR10501_.001";
  std::string declined = "";
  // Ends in a backslash, which is what keeps D:\OLDER\FILE and a file named D:\OLD outside the
  // bypassed tree D:\OLD\.
  std::string bypass = "";
  // Called last before the update, when the files and the rig are both in place, to plant faults
  // or odd files.
  std::function<void(TestMachine&, HostRunRig&)> setup = nullptr;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << c.name;
}

// Used to reach the table's limit: 500 records make 65500 bytes and are accepted, while 501 make
// 65631 and are refused.
std::string Repeat(const std::string& record, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += record;
  return out;
}

const std::string kVex = "C:\\VEXA\\SYSLEVEL.VEX";
const std::string kApp = "D:\\APPS\\SYSLEVEL.APP";

// The byte rows follow from one rule: the bytes from offset 7 are copied to 15, stopping at the
// first underscore from 16 on. With that underscore at 16, one byte moves, the X. With it at 30,
// fifteen bytes move, and the copy runs forward over its own output, so XR10400_ repeats; an
// overlap-proof copy would give XR10400_ABCDEFG. The short rows miss by one byte: 36 bytes cut the
// header's offset field, 40 + 131 the level record. The offset 0x80000028 would still find the
// record at 40 if its top bit were dropped.
const LevelCase kCases[] = {
    {.name = "WellFormedRecordTakesTheNewLevelAndEndsExactlyReadOnly",
     .table = Rec(0x5010, kVex),
     .files = {Updated(kVex, 0x27)}},
    {.name = "UnusedRecordIsSkippedAndTheWalkGoesOn",
     .table = Rec(0x5010, kApp, 0xFF) + Rec(0x5010, kVex),
     .files = {Untouched(kApp), Updated(kVex)}},
    {.name = "KindTTakesOnly1010",
     .table = Rec(0x5010, kApp) + Rec(0x1010, kVex),
     .files = {Untouched(kApp), Updated(kVex)},
     .tag = "T1"},
    {.name = "KindLTakesOnly5010",
     .table = Rec(0x1010, kApp) + Rec(0x5010, kVex),
     .files = {Untouched(kApp), Updated(kVex)}},
    {.name = "OtherKindTakesEveryKind",
     .table = Rec(0x1010, kApp) + Rec(0x1234, kVex),
     .files = {Updated(kApp), Updated(kVex)},
     .tag = "X"},
    {.name = "DeclinedDriveIsSkippedEvenWithoutItsFile",
     .table = Rec(0x5010, "D:\\NOWHERE\\SYSLEVEL.X") + Rec(0x5010, kVex),
     .files = {Updated(kVex)},
     .declined = "D"},
    {.name = "BypassedTreeIsSkippedButNotItsNamesakes",
     .table = Rec(0x5010, "D:\\OLD\\SYSLEVEL.X") + Rec(0x5010, "D:\\OLD\\SUB\\FILE") +
              Rec(0x5010, "D:\\OLDER\\FILE") + Rec(0x5010, "D:\\OLD"),
     .files = {Updated("D:\\OLDER\\FILE"), Updated("D:\\OLD")},
     .bypass = "D:\\OLD\\"},
    {.name = "UnderscoreAtSixteenChangesOnlyOffsetFifteen",
     .table = Rec(0x5010, kVex),
     .files = {{kVex, LevelFile(Level("XR10400_Q_")), 0x20, LevelFile(Level("XR10501_X_")), 0x01}}},
    {.name = "UnderscoreBeyondTwentyThreeRepeatsTheEightBytesFromSeven",
     .table = Rec(0x5010, kVex),
     .files = {{kVex, LevelFile(Level("XR10400_ABCDEFGHIJKLMNO_")), 0x20,
                LevelFile(Level("XR10501_XR10400_XR10400_")), 0x01}}},
    {.name = "ShorterLevelKeepsTheBytesUpToOffsetFourteen",
     .table = Rec(0x5010, kVex),
     .files = {{kVex, kOld, 0x20, LevelFile(Level("XR123_0_XR10400_")), 0x01}},
     .rpd = "XR123_.001"},
    {.name = "SameFileTwiceMovesTheNewLevelIntoThePreviousOne",
     .table = Rec(0x5010, kVex) + Rec(0x5010, kVex),
     .files = {{kVex, kOld, 0x20, LevelFile(Level("XR10501_XR10501_")), 0x01}}},
    {.name = "FiveHundredRecordsAreAWholeTable",
     .table = Repeat(Rec(0x5010, kApp, 0xFF), 499) + Rec(0x5010, kVex),
     .files = {Updated(kVex)}},
    {.name = "DotDotStaysOnTheDrive",
     .table = Rec(0x5010, "C:\\..\\..\\VEXA\\SYSLEVEL.VEX"),
     .files = {Updated(kVex)}},

    // Tables the walk could not end on: refused before any file changes.
    {.name = "EmptyTable", .table = "", .code = 1, .message = 78, .named = std::string(kTablePath)},
    {.name = "TableWithAPartRecord",
     .table = Rec(0x5010, kVex) + "X",
     .files = {Untouched(kVex, kOld, 0x20)},
     .code = 1,
     .message = 78,
     .named = std::string(kTablePath)},
    {.name = "TableOf501Records",
     .table = Rec(0x5010, kVex) + Repeat(Rec(0x5010, kApp, 0xFF), 500),
     .files = {Untouched(kVex, kOld, 0x20)},
     .code = 1,
     .message = 78,
     .named = std::string(kTablePath)},
    {.name = "TableBlockRefused",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, kOld, 0x20)},
     .code = 1,
     .message = 78,
     .named = std::string(kTablePath),
     .setup = [](TestMachine&, HostRunRig& rig) { rig.memory.RefuseSize(131); }},
    {.name = "TableReadFails",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, kOld, 0x20)},
     .code = 1,
     .message = 78,
     .named = std::string(kTablePath),
     .setup =
         [](TestMachine&, HostRunRig& rig) {
           // Only the table's reads fail; 0 lets the others through, so the refusal can come from
           // nothing but the table.
           rig.disk.on_read = [](const std::string& name, int) {
             return name == "C:\\ZORTEMP\\SYSLEVEL.FIX" ? err::kReadFault : 0;
           };
         }},

    // Records and files the update cannot use: message 84, the file as it
    // was, attributes included; files before it keep their update.
    {.name = "PathWithoutTerminator",
     .table = Rec(0x5010, kVex) + Rec(0x5010, "C:\\" + std::string(125, 'A')),
     .files = {Updated(kVex)},
     .code = 1,
     .message = 84,
     .named = "C:\\" + std::string(125, 'A')},
    {.name = "LevelRecordWithoutUnderscoreFromSixteen",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, LevelFile(Level("XR10400_")), 0x23)},
     .code = 1,
     .message = 84,
     .named = kVex},
    {.name = "ShortHeader",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, kOld.substr(0, 36), 0x21)},
     .code = 1,
     .message = 84,
     .named = kVex},
    {.name = "ShortLevelRecord",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, kOld.substr(0, 40 + 131), 0x21)},
     .code = 1,
     .message = 84,
     .named = kVex},
    {.name = "RecordOffsetBeyondTwoGiB",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, kOld.substr(0, 33) + Le32(0x80000028) + kOld.substr(37), 0x21)},
     .code = 1,
     .message = 84,
     .named = kVex},
    {.name = "RpdNameWithoutUnderscoreFromIndexTwo",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex)},
     .code = 1,
     .message = 84,
     .named = kVex,
     .rpd = "X_R10501.001"},
    {.name = "RpdNameWithItsUnderscoreTooLate",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex)},
     .code = 1,
     .message = 84,
     .named = kVex,
     .rpd = "XR105012_.01"},
    {.name = "NoRpdFileFailsOnlyAtAFileToUpdate",
     .table = Rec(0x5010, kApp, 0xFF) + Rec(0x5010, kVex),
     .files = {Untouched(kApp), Untouched(kVex)},
     .code = 1,
     .message = 84,
     .named = kVex,
     .rpd = ""},
    {.name = "MissingFileOnADriveNotDeclined",
     .table = Rec(0x5010, "E:\\SYSLEVEL.E"),
     .code = 1,
     .message = 84,
     .named = "E:\\SYSLEVEL.E"},
    {.name = "RecordWriteFails",
     .table = Rec(0x5010, kVex),
     .files = {Untouched(kVex, kOld, 0x23)},
     .code = 1,
     .message = 84,
     .named = kVex,
     .setup =
         [](TestMachine&, HostRunRig& rig) {
           // Every write fails, whatever its file. The row expects the old bytes and the full 0x23
           // back, so the attributes have to be restored on this path too.
           rig.disk.on_write = [](const std::string&, int, uint32_t) {
             return FaultInjectingDisk::WriteFault{err::kWriteFault};
           };
         }},
    {.name = "SymlinkOutOfTheDriveLeadsNowhere",
     .table = Rec(0x5010, "C:\\VEXA\\LINK.LVL"),
     .code = 1,
     .message = 84,
     .named = "C:\\VEXA\\LINK.LVL",
     .setup =
         [](TestMachine& machine, HostRunRig&) {
           // The target lies beside the drives and holds a well-formed level file, so an update
           // that followed the link would succeed and show.
           const std::string outside = machine.dir() + "/outside.lvl";
           std::ofstream(outside, std::ios::binary) << kOld;
           // Creating a symlink does not create its parent, and this row lists no file that would
           // bring C:\VEXA into being.
           machine.Directory("C:\\VEXA");
           std::filesystem::create_symlink(outside, machine.HostPath("C:\\VEXA\\LINK.LVL"));
         }},
};

class ServiceLevels : public ::testing::TestWithParam<LevelCase> {};

// Lays out the machine from the row, runs the update alone, then checks the exit code, every
// listed file, and what the run leaves behind in memory and on the screen.
TEST_P(ServiceLevels, LeaveEachFileAsExpected) {
  const LevelCase& c = GetParam();
  TestMachine machine;
  // E: is left out on purpose of the row whose record names E:\SYSLEVEL.E. A drive that is
  // declined, like D:, still exists here.
  machine.Drive('C').Drive('D').Drive('A');
  // Written even when the row's table is empty, so that row tests a file of no bytes and not a
  // missing one.
  machine.File(kTablePath, c.table);
  if (!c.rpd.empty()) machine.File("C:\\ZORTEMP\\" + c.rpd, RpdFile(c.tag));
  for (const FileState& f : c.files) machine.File(f.path, f.before, f.attributes_before);
  HostRunRig rig(machine, c.tag);
  rig.run.declined_drives = c.declined;
  rig.run.bypass_path = c.bypass;
  if (c.setup) c.setup(machine, rig);

  // Call gives -1 when the update returns and the exit code when it ends the run.
  EXPECT_EQ(rig.Call(UpdateServiceLevels), c.code);
  for (const FileState& f : c.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(machine.Read(f.path), f.after);
    EXPECT_EQ(machine.Attributes(f.path), f.attributes_after);
  }
  // Nothing outside the drives is reached: not its bytes, not its attributes.
  if (const std::string outside = machine.dir() + "/outside.lvl";
      std::filesystem::exists(outside)) {
    std::ifstream in(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kOld);
    // Asked with size 0, getxattr returns the attribute's length, or -1 when there is none; a
    // negative result means no DOS attributes were stored on the outside file.
    EXPECT_LT(getxattr(outside.c_str(), "user.DOSATTRIB", nullptr, 0), 0);
  }
  // Holds for the rows that end the run as well: the table's block must be given back on every way
  // out.
  EXPECT_EQ(rig.memory.live_blocks(), 0);
  EXPECT_TRUE(machine.Exists(kTablePath));
  if (c.code == 1) {
    // Slot 6 carries the path for both messages. For the path without a terminator it must hold
    // exactly the 128 bytes of the field.
    EXPECT_EQ(rig.run.insertions[6], c.named);
    const std::string text =
        c.message == 78 ? "Unable to read SYSLEVEL file..." : "Unable to update SYSLEVEL file...";
    // The 9 is the length of the prefix, as in "FIX0078: "; the rest of the row is not compared.
    EXPECT_EQ(rig.screen.RowText(6).substr(0, 9 + text.size()),
              "FIX00" + std::to_string(c.message) + ": " + text);
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ServiceLevels, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The failure screens of a whole run: on the normal screen, the message at
// row 6 with its path at row 8, the cursor at row 9 after the tone, and the
// staging area left for another try.
TEST(ServiceLevelFailure, ShowsItsMessageOnTheNormalScreenAndEndsWithCodeOne) {
  // The rows hold the full expected text; the nine leading blanks of row8 line the path up with
  // the message behind its "FIX00nn: " prefix.
  struct Case {
    const char* name;
    std::string table;
    std::string row6;
    std::string row8;
  };
  for (const Case& c :
       {Case{"table", "", "FIX0078: Unable to read SYSLEVEL file...",
             "         C:\\ZORTEMP\\SYSLEVEL.FIX"},
        Case{"file", Rec(0x5010, "C:\\VEXA\\MISSING.LVL"),
             "FIX0084: Unable to update SYSLEVEL file...", "         C:\\VEXA\\MISSING.LVL"},
        // A path from the table is shown as it is: its line feeds are
        // glyphs, and cannot scroll the message away.
        Case{"a path with line feeds", Rec(0x5010, "C:\\VEXA\\A\nB\r\nC.LVL"),
             "FIX0084: Unable to update SYSLEVEL file...", "         C:\\VEXA\\A◙B♪◙C.LVL"}}) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    BuildPassingMachine(machine);
    // Written after the passing machine is built, so that this table is the one the run reads.
    machine.File(kTablePath, c.table);
    Harness h(machine);
    // The keys are queued before the run and carry it through the dialogues up to the service
    // level update, where it must fail.
    h.keys.Type(kToReplacement).Type(kNoBypass);
    EXPECT_EQ(h.Run(), 1);
    EXPECT_FALSE(h.screen.popup_active());
    // Rows are joined by line feeds: six for the empty rows 0 to 5, two around the empty row 7,
    // and kRows - 9 for the rows below the path. That makes kRows - 1 in all, so a scrolled or
    // extra line would show.
    EXPECT_EQ(h.ScreenText(),
              std::string(6, '\n') + c.row6 + "\n\n" + c.row8 + std::string(kRows - 9, '\n'));
    EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{9, 0}));
    // One more tone than at the last wait for a key: the failure sounds once, and no key is asked
    // for after it.
    EXPECT_EQ(h.screen.tones(), h.keys.tones_at_wait().back() + 1);
    EXPECT_FALSE(h.screen.GetCursorShape().hidden());
    // Light grey on black, the usual text attribute, so the dialogue's colours do not stay behind.
    EXPECT_EQ(h.screen.current_attribute(), 0x07);
    EXPECT_TRUE(machine.Exists("C:\\ZORTEMP\\XR10501_.001"));
    EXPECT_TRUE(machine.Exists(kTablePath));
  }
}

}  // namespace
}  // namespace vexa::testing

namespace vexa::testing {
namespace {

// The update is made in place: a file with another name keeps it, a sparse
// one of a gigabyte stays sparse, and only the bytes of the two levels are
// written, in one write.
TEST(ServiceLevelInPlace, AHardLinkedOrSparseFileStaysWhatItIs) {
  TestMachine machine;
  machine.Drive('C').Drive('A');
  const std::string linked = "C:\\VEXA\\SYSLEVEL.VEX";
  const std::string sparse = "C:\\APPS\\SYSLEVEL.APP";
  machine.File(kTablePath, Rec(0x5010, linked) + Rec(0x5010, sparse));
  machine.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("L10"));
  // Starts read-only, so the update has to get past that bit without replacing the file.
  machine.File(linked, kOld, 0x21);
  std::filesystem::create_directories(machine.HostPath("C:\\OTHER"));
  // Made after the file has its bytes, since a hard link needs an existing file; the directory
  // above is made first for the same reason.
  std::filesystem::create_hard_link(machine.HostPath(linked), machine.HostPath("C:\\OTHER\\LEVEL"));
  machine.File(sparse, kOld);
  // Growing the file leaves a hole behind the 176 bytes of kOld, so its size is 1 GiB while few
  // blocks are in use.
  std::filesystem::resize_file(machine.HostPath(sparse), uint64_t{1} << 30);
  struct stat before {};
  ASSERT_EQ(::stat(machine.HostPath(sparse).c_str(), &before), 0);

  HostRunRig rig(machine);
  std::vector<std::pair<std::string, uint32_t>> writes;
  rig.disk.on_write = [&](const std::string& name, int, uint32_t count) {
    writes.emplace_back(name, count);
    // A default WriteFault lets the write go ahead; the hook only records it.
    return FaultInjectingDisk::WriteFault{};
  };
  EXPECT_EQ(rig.Call(UpdateServiceLevels), -1);

  // Both names are the one file, updated, read-only.
  EXPECT_EQ(machine.Read(linked), kNew);
  EXPECT_EQ(machine.Read("C:\\OTHER\\LEVEL"), kNew);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(machine.HostPath(linked).c_str(), &a), 0);
  ASSERT_EQ(::stat(machine.HostPath("C:\\OTHER\\LEVEL").c_str(), &b), 0);
  // Writing a new file and renaming it over the old one would give a new inode and leave the other
  // name with the old level.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(machine.Attributes(linked), 0x01);
  // The sparse file: its size, its blocks, its new level.
  struct stat after {};
  ASSERT_EQ(::stat(machine.HostPath(sparse).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  // A copy of the whole file would fill the hole with written zeros and raise this count.
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  std::ifstream in(machine.HostPath(sparse), std::ios::binary);
  // Only the first 176 bytes are read back, which takes in the header, the record and TAIL without
  // loading a gigabyte.
  std::string head(kNew.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, kNew);
  // One write each, of the bytes that change: from the first digit that
  // differs in the current level ("R10400_" to "R10501_") to the last in
  // the previous one ("XR10300" to "XR10400").
  EXPECT_EQ(writes, (std::vector<std::pair<std::string, uint32_t>>{{linked, 9}, {sparse, 9}}));
}

}  // namespace
}  // namespace vexa::testing
