// The start-up checks: each failure ends the run with its message before
// anything on drive C: is written; the display driver's letter follows the
// display and machine codes.
#include "run/startup_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "tests/support/fault_disk.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"
#include "tests/support/run_rig.h"

namespace vexa::testing {
namespace {

// How a failed check leaves the screen. With kMessage row 5 holds the only text in rows 0 to 7.
// With kBox the title stays on row 1 and an error box covers rows 6 to 14.
enum class Exit { kMessage, kBox };

// One defect in a machine that would otherwise pass. The setup also gets the harness, so that a
// case can withhold memory as well as change files.
struct FailureCase {
  const char* name;
  std::function<void(TestMachine&, Harness&)> setup;
  Exit exit;
  // The whole text of row 5, compared for equality: in a box case nothing may follow the message
  // number on that row.
  const char* row5;
};

// Puts a two-byte stamp into a kernel of filler. A stamp that would run past the end is left out,
// so the size stays as asked: 52408 + 2 still fits 52410 bytes.
std::string KernelWith(size_t size, size_t offset, const char* stamp) {
  std::string kernel(size, 'K');
  if (offset + 2 <= size) kernel.replace(offset, 2, stamp);
  return kernel;
}

// The filler holds no colon, so the given text is the only place where a drive can be named. It is
// a string_view because some texts contain a zero byte. Offset and text must fit within the size,
// or the file comes out longer than asked.
std::string ConfigWith(size_t size, size_t offset, std::string_view text) {
  std::string config(size, 'x');
  config.replace(offset, text.size(), text);
  return config;
}

// Makes a file that many bytes long, the rest a hole that costs no disk.
void Stretch(TestMachine& m, std::string_view dos_path, off_t size) {
  // The added bytes read as zeros. A failed assertion leaves only this function, and the test that
  // called it goes on.
  ASSERT_EQ(::truncate(m.HostPath(dos_path).c_str(), size), 0) << dos_path;
}

// 4294967296, the first size that 32 bits cannot hold. Seven eighths of it, 3.5 GiB, still fits an
// unsigned 32-bit number.
constexpr off_t k4GiB = off_t{1} << 32;
// Taken from the scan's own constant, so that the boundary cases stay on the boundary if the block
// size changes.
constexpr size_t kBlock = kConfigScanBlock;

// The names become test names, so they must be unique and made of letters, digits or underscores.
// In the attribute arguments 0x01 is read-only, 0x02 hidden, 0x04 system and 0x20 archive. The
// kernel of 52367 bytes ends inside a stamp at 52366, which would need bytes 52366 and 52367.
const FailureCase kFailures[] = {
    {"NoKernelNoOtherSystem",
     [](TestMachine& m, Harness&) { std::remove(m.HostPath("C:\\VEXKRNL").c_str()); },
     Exit::kMessage, "FIX0080: Unable to read Julian Date from VEXKRNL."},
    {"OtherSystemInstead",
     [](TestMachine& m, Harness&) {
       // The kernel is missing here as in the case above; the other system's file alone turns
       // message 80 into 103.
       std::remove(m.HostPath("C:\\VEXKRNL").c_str());
       m.File("C:\\ZORDOS.COM", "other");
     },
     Exit::kMessage, "FIX0103: Incorrect ZOR Vexa version...1.10 required."},
    {"KernelWithoutStamp",
     [](TestMachine& m, Harness&) { m.File("C:\\VEXKRNL", std::string(60000, 'K')); },
     Exit::kMessage, "FIX0080: Unable to read Julian Date from VEXKRNL."},
    {"KernelShorterThanSecondOffset",
     [](TestMachine& m, Harness&) { m.File("C:\\VEXKRNL", std::string(52367, 'K')); },
     Exit::kMessage, "FIX0080: Unable to read Julian Date from VEXKRNL."},
    {"StampIsCaseSensitive",
     [](TestMachine& m, Harness&) { m.File("C:\\VEXKRNL", KernelWith(60000, 52366, "e8")); },
     Exit::kMessage, "FIX0080: Unable to read Julian Date from VEXKRNL."},
    {"HiddenStartupCmd", [](TestMachine& m, Harness&) { m.File("A:\\STARTUP.CMD", "x", 0x22); },
     Exit::kBox, "FIX0064:"},
    {"SystemStartupCmd", [](TestMachine& m, Harness&) { m.File("A:\\startup.cmd", "x", 0x24); },
     Exit::kBox, "FIX0064:"},
    {"ConfigNamesDriveCInLowerCase",
     [](TestMachine& m, Harness&) {
       // Drive A: comes first and is allowed, so the scan has to go on past it to reach the
       // lower-case c:.
       m.File("A:\\CONFIG.SYS", "BUFFERS=20\r\nSET PATH=a:\\;c:\\VEXA\r\n");
     },
     Exit::kBox, "FIX0071:"},
    {"HiddenConfigNamesDriveZ",
     [](TestMachine& m, Harness&) { m.File("A:\\CONFIG.SYS", "Z:\r\n", 0x23); }, Exit::kBox,
     "FIX0071:"},
    {"ConfigOver64KiBNamesADriveNearItsEnd",
     [](TestMachine& m, Harness&) { m.File("A:\\CONFIG.SYS", ConfigWith(70000, 69000, " E:\\X")); },
     Exit::kBox, "FIX0071:"},
    {"ConfigOf4GiBOrMore",
     [](TestMachine& m, Harness&) {
       m.File("A:\\CONFIG.SYS", "BUFFERS=20\r\n");
       // The text names no drive, so the size alone brings the box. Cut to 32 bits, 4 GiB + 3
       // would look like a file of 3 bytes.
       Stretch(m, "A:\\CONFIG.SYS", k4GiB + 3);
     },
     Exit::kBox, "FIX0071:"},
    {"ConfigNamesADriveAcrossABlockBoundary",
     [](TestMachine& m, Harness&) {
       // The letter is the last byte of the first block and the colon the first byte of the
       // second, so neither block shows the drive by itself.
       m.File("A:\\CONFIG.SYS", ConfigWith(2 * kBlock + 10, kBlock - 1, "c:"));
     },
     Exit::kBox, "FIX0071:"},
    {"ConfigCannotBeHeld",
     [](TestMachine& m, Harness& h) {
       m.File("A:\\CONFIG.SYS", "BUFFERS=20\r\n");
       // 12 is the length of the text above, ten characters with CR and LF; change both together.
       // That text passes when memory is granted, so the box comes from the refusal.
       h.memory.RefuseSize(12);
     },
     Exit::kBox, "FIX0071:"},
    {"NoRpdFile",
     [](TestMachine& m, Harness&) { std::remove(m.HostPath("C:\\ZORTEMP\\XR10501_.001").c_str()); },
     Exit::kMessage, "FIX0081: RPD file not found."},
    {"HiddenRpdFileIsNotFound",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("L10"), 0x22); },
     Exit::kMessage, "FIX0081: RPD file not found."},
    {"RpdFileShorterThanTwentyBytes",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", "RPD FILE HEADER.L1\r"); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"RpdFileWithoutCarriageReturn",
     [](TestMachine& m, Harness&) {
       // The header takes bytes 0 to 15, so the tag starts at byte 16. Bytes 16 to 19 are "L100",
       // with no carriage return to end it.
       m.File("C:\\ZORTEMP\\XR10501_.001", "RPD FILE HEADER.L100 and more");
     },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"RpdFileWithEmptyTag",
     [](TestMachine& m, Harness&) {
       // The carriage return stands at byte 16, where the tag should start; the L10 behind it must
       // not be taken instead.
       m.File("C:\\ZORTEMP\\XR10501_.001", "RPD FILE HEADER.\rL10 more");
     },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithBackslash",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("..\\")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithSlash",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("A/B")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithColon",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("A:")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithWildcard",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("L*")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithBlankInside",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("V X")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithLeadingBlank",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile(" VX")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagOfBlanksOnly",
     [](TestMachine& m, Harness&) { m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("   ")); },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"TagWithControlByte",
     [](TestMachine& m, Harness&) {
       // The tag becomes the extension of the fix log's name, as in C:\FIXLOG.L10, which is why a
       // control byte is refused like a wildcard or a path character.
       m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile(std::string("L\x01", 2)));
     },
     Exit::kMessage, "FIX0082: Unable to read RPD file."},
    {"NoLevelTable",
     [](TestMachine& m, Harness&) { std::remove(m.HostPath("C:\\ZORTEMP\\SYSLEVEL.FIX").c_str()); },
     Exit::kMessage, "FIX0086: SYSLEVEL.FIX file not found."},
    {"HiddenLevelTableIsNotFound",
     [](TestMachine& m, Harness&) {
       // The same 131 bytes pass with attribute 0x21, so the hidden bit alone makes the table
       // count as missing.
       m.File("C:\\ZORTEMP\\SYSLEVEL.FIX", std::string(131, '\0'), 0x22);
     },
     Exit::kMessage, "FIX0086: SYSLEVEL.FIX file not found."},
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StartUpFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartUpFailure, EndsWithItsMessageAndLeavesDriveCUntouched) {
  const FailureCase& c = GetParam();
  TestMachine machine;
  BuildPassingMachine(machine);
  Harness h(machine);
  c.setup(machine, h);
  // Taken after the setup, since many cases change drive C: themselves; only what the run changes
  // may count.
  const std::string before = machine.Snapshot('C');
  // The y answers the install question and Enter leaves the title screen. Nothing more is typed,
  // so a run that waited for another key would throw ScriptExhausted instead of returning 1.
  h.keys.Type("y\r");
  EXPECT_EQ(h.Run(), 1);
  // The screen goes back to the operator in a usable state: no popup left up, the cursor visible
  // and the text colour back at 0x07, light grey on black.
  EXPECT_FALSE(h.screen.popup_active());
  EXPECT_EQ(h.RowText(5), c.row5);
  EXPECT_FALSE(h.screen.GetCursorShape().hidden());
  EXPECT_EQ(h.screen.current_attribute(), 0x07);
  // The last tone sounds after the message; no key is read after it.
  EXPECT_EQ(h.screen.tones(), h.keys.tones_at_wait().back() + 1);
  // The title screen must be gone: every row around the message down to row 7 is blank, and the
  // cursor waits below it.
  if (c.exit == Exit::kMessage) {
    EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{8, 0}));
    for (int row : {0, 1, 2, 3, 4, 6, 7}) EXPECT_EQ(h.RowText(row), "") << row;
  } else {
    EXPECT_EQ(h.RowText(1),
              "          ZOR Vexa Platform Line Remedial Patchwork Module Replacement");
    // Row 17 lies below the box, whose last row is 14, so what is printed next cannot overwrite
    // it.
    EXPECT_EQ(h.screen.GetCursorPosition(), (CursorPosition{17, 0}));
    // The error box, rows 6 to 14 and columns 7 to 70, in the error colours.
    for (int row = 6; row <= 14; ++row) {
      // Left of the box the message's own blanks keep the text colour.
      EXPECT_EQ(h.At(row, 6).attr, 0x03) << row;
      // One cell as two hex digits, light grey on red. Columns 7 and 70 are the box's edges; the
      // checks of columns 6 and 71 show that the colour does not spill over.
      EXPECT_EQ(h.Attrs(row, 7, 1), "47") << row;
      EXPECT_EQ(h.Attrs(row, 70, 1), "47") << row;
      EXPECT_EQ(h.At(row, 71).attr, 0x07) << row;
    }
    // Seven blanks and the corner. The corner is one character on the screen but three bytes in
    // UTF-8, hence 7 + 3.
    EXPECT_EQ(h.RowText(6).substr(0, 7 + 3), "       ╔");
    EXPECT_EQ(h.At(15, 7).attr, 0x07);
  }
  EXPECT_EQ(machine.Snapshot('C'), before);
}

INSTANTIATE_TEST_SUITE_P(Table, StartUpFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUpChecks, KernelReadFailureEndsWithMessage80) {
  TestMachine machine;
  BuildPassingMachine(machine);
  Harness h(machine);
  auto host = HostDisk::Open(machine.dir(), 437);
  ASSERT_TRUE(host);
  FaultInjectingDisk disk(**host);
  // The kernel itself is good and only reading it fails, with a nonzero code. The operator sees
  // the same message as for a missing stamp.
  disk.on_read = [](const std::string& name, int) { return name == "C:\\VEXKRNL" ? 30 : 0; };
  h.disk_override = &disk;
  h.keys.Type("y\r");
  EXPECT_EQ(h.Run(), 1);
  EXPECT_EQ(h.RowText(5), "FIX0080: Unable to read Julian Date from VEXKRNL.");
}

// No expected screen is needed, as each case must end in the same completed run.
struct PassingCase {
  const char* name;
  std::function<void(TestMachine&)> setup;
};

// Counterparts of the failures, many just inside a limit. The kernel with the stamp at 52408 is
// 52410 bytes long, so the stamp is its last two bytes. In CONFIG.SYS a drive named by the very
// last two bytes does not stop the run.
const PassingCase kPasses[] = {
    {"StampAtSecondOffset",
     [](TestMachine& m) { m.File("C:\\VEXKRNL", KernelWith(60000, 52368, "89")); }},
    {"StampAtThirdOffset",
     [](TestMachine& m) { m.File("C:\\VEXKRNL", KernelWith(52410, 52408, "E9")); }},
    {"ConfigNamingOnlyDrivesAAndB",
     [](TestMachine& m) { m.File("A:\\CONFIG.SYS", "DEVICE=A:\\X.SYS\r\nSET P=b:\\\r\n"); }},
    {"ConfigWhoseLastTwoBytesNameDriveD",
     [](TestMachine& m) { m.File("A:\\CONFIG.SYS", "BUFFERS=20 D:"); }},
    {"ColonAtTheVeryStart", [](TestMachine& m) { m.File("A:\\CONFIG.SYS", ":REM\r\n"); }},
    {"EmptyConfig", [](TestMachine& m) { m.File("A:\\CONFIG.SYS", ""); }},
    {"NoConfig", [](TestMachine& m) { std::remove(m.HostPath("A:\\CONFIG.SYS").c_str()); }},
    {"ZeroByteEndsTheTextAtABlockBoundary",
     [](TestMachine& m) {
       // The zero is the last byte of the first block and C: opens the second, so the end of the
       // text must hold across blocks. The explicit length 3 keeps the zero; without it the string
       // would be empty.
       m.File("A:\\CONFIG.SYS", ConfigWith(2 * kBlock + 10, kBlock - 1, std::string("\0C:", 3)));
     }},
    {"DriveNamedInTheLastTwoBytesOfTheLastBlock",
     [](TestMachine& m) {
       // Exactly two full blocks, with the colon as the final byte: the rule for the last two
       // bytes also holds when the last block is full.
       m.File("A:\\CONFIG.SYS", ConfigWith(2 * kBlock, 2 * kBlock - 2, "D:"));
     }},
    {"LargeConfigEndingInAHole",
     [](TestMachine& m) {
       m.File("A:\\CONFIG.SYS", "BUFFERS=20\r\n");
       // The hole's first zero, at offset 12, ends the text. At 3.5 GiB the file passes, whereas
       // the one of 4 GiB + 3 is refused for its size.
       Stretch(m, "A:\\CONFIG.SYS", k4GiB - k4GiB / 8);
     }},
    {"TextAfterAZeroByteIsNotExamined",
     [](TestMachine& m) { m.File("A:\\CONFIG.SYS", std::string("REM\0C:\\", 7) + "\r\n"); }},
    {"ReadOnlyRpdAndLevelTable",
     [](TestMachine& m) {
       // Read-only and archive but not hidden, so both files are still found.
       m.File("C:\\ZORTEMP\\XR10501_.001", RpdFile("L10"), 0x21);
       m.File("C:\\ZORTEMP\\SYSLEVEL.FIX", std::string(131, '\0'), 0x21);
     }},
};

void PrintTo(const PassingCase& c, std::ostream* os) {
  *os << c.name;
}

class StartUpPass : public ::testing::TestWithParam<PassingCase> {};

TEST_P(StartUpPass, GoesOnToTheReplacementPhase) {
  TestMachine machine;
  BuildPassingMachine(machine);
  GetParam().setup(machine);
  Harness h(machine);
  // Keys for a whole run, since a passed check shows itself only by the run going on and returning
  // 0.
  h.keys.Type(kCompleteRunKeys);
  EXPECT_EQ(h.Run(), 0);
  // The replacement phase opened, wrote and completed the fix log.
  EXPECT_NE(machine.Read("C:\\FIXLOG.L10").find("REPLACE MODULES ON DRIVE C:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, StartUpPass, ::testing::ValuesIn(kPasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUpChecks, LeaveNoSearchOpen) {
  TestMachine machine;
  BuildPassingMachine(machine);
  // 0x27 sets read-only, hidden, system and archive together, and the checks still have to get
  // past the file.
  machine.File("A:\\CONFIG.SYS", "BUFFERS=20\r\n", 0x27);
  auto host = HostDisk::Open(machine.dir(), 437);
  ASSERT_TRUE(host);
  FaultInjectingDisk disk(**host);
  RunRig rig;
  // The rig's devices with this test's own disk in place of the rig's, so that open searches can
  // be counted. The values are matched by position.
  Platform platform{rig.screen, rig.watched, rig.display, disk,
                    rig.memory, rig.clock,   rig.country, MachineInfo{}};
  vexa::Run run(platform);
  StartUpChecks(run);
  // Shows that the checks got as far as the tag in the RPD file, so the count of zero below does
  // not come from stopping early.
  EXPECT_EQ(run.fix_log_name, "C:\\FIXLOG.L10");
  EXPECT_EQ(disk.open_searches(), 0u);
}

TEST(StartUpChecks, TrailingBlanksOfTheTagAreNotPartOfIt) {
  struct Case {
    const char* tag;
    const char* trimmed;
  };
  // Blanks are dropped only at the end. Leading, inner or nothing but blanks are refused, as the
  // failure table shows.
  for (const Case& c : {Case{"VX ", "VX"}, Case{"T  ", "T"}, Case{"L1 ", "L1"}}) {
    SCOPED_TRACE(c.tag);
    TestMachine machine;
    BuildPassingMachine(machine, c.trimmed);
    // Replaces the RPD file by one with the padded tag, while the machine was built for the
    // trimmed one. The run finds its log only if it trims the tag.
    machine.File("C:\\ZORTEMP\\XR10501_.001", RpdFile(c.tag));
    Harness h(machine);
    h.keys.Type(kCompleteRunKeys);  // no notice of a missing log waits for Enter
    EXPECT_EQ(h.Run(), 0);
    const std::string log = machine.Read(std::string("C:\\FIXLOG.") + c.trimmed);
    EXPECT_NE(log.find("REPLACE MODULES ON DRIVE C:"), std::string::npos);
    // The tag in the messages has no blanks either.
    StageDelivery(machine, c.tag);
    std::remove(machine.HostPath(std::string("C:\\FIXLOG.") + c.trimmed).c_str());
    Harness missing(machine);
    missing.keys.Type("y\r");
    // The notice waits for Enter, which the script does not hold. The exception stops the run
    // there, with the notice still on the screen to be read.
    EXPECT_THROW(missing.Run(), ScriptExhausted);
    EXPECT_EQ(missing.RowText(6), std::string("The fix log C:\\FIXLOG.") + c.trimmed +
                                      " cannot be opened; nothing will be logged.");
  }
}

TEST(ScanDisketteConfig, HoldsOneBoundedBlockHoweverLongTheFileIs) {
  struct Case {
    const char* what;
    std::function<void(TestMachine&)> setup;
    bool passes;
  };
  // The drive in the first case starts five bytes before the end, so two filler bytes follow "E:\"
  // and it is clear of the last two bytes, where a drive would pass.
  const Case cases[] = {
      {"3 MiB naming a drive at its end",
       [](TestMachine& m) { m.File("A:\\CONFIG.SYS", ConfigWith(3 << 20, (3 << 20) - 5, "E:\\")); },
       false},
      {"3 MiB without a drive",
       [](TestMachine& m) { m.File("A:\\CONFIG.SYS", ConfigWith(3 << 20, 0, "A:")); }, true},
      {"3.5 GiB, most of it a hole",
       [](TestMachine& m) {
         m.File("A:\\CONFIG.SYS", "BUFFERS=20\r\n");
         Stretch(m, "A:\\CONFIG.SYS", k4GiB - k4GiB / 8);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine machine;
    // Two bare drives are enough, because the scan is called directly and no other check runs.
    machine.Drive('C').Drive('A');
    c.setup(machine);
    auto host = HostDisk::Open(machine.dir(), 437);
    ASSERT_TRUE(host);
    RunRig rig;
    Platform platform{rig.screen, rig.watched, rig.display, **host,
                      rig.memory, rig.clock,   rig.country, MachineInfo{}};
    vexa::Run run(platform);
    EXPECT_EQ(ScanDisketteConfig(run), c.passes);
    // Without this, the limit below would also hold for a scan that never asked for memory.
    EXPECT_GT(rig.memory.allocations(), 0);
    EXPECT_LE(rig.memory.largest_block(), kConfigScanBlock);
    // The block is given back whether the scan passes or finds a drive.
    EXPECT_EQ(rig.memory.live_blocks(), 0);
  }
}

// DetectDisplay over the decision table.
struct DisplayCase {
  uint8_t model;
  uint8_t submodel;
  uint16_t adapter;
  uint16_t display;
  // In bytes: 65536 is 64 KiB, 262144 is 256 KiB and 1048576 is 1 MiB.
  uint32_t memory;
  // The fourth character of the driver's file name; a blank means that no driver was chosen.
  char letter;
};

TEST(DetectDisplay, ChoosesTheDriverLetterFromTheCodes) {
  // Model and submodel settle the class before the adapter counts: 0xFC with adapter 2, display 4
  // and 256 KiB gives E for submodel 9 but V for submodel 4. In the row with 255 added, 0x1000FF
  // differs from 0x100000 only in its low eight bits, so the letter stays B.
  const DisplayCase cases[] = {
      {0xFC, 0, 3, 4, 262144, 'V'},   // class A, adapter 3
      {0xFC, 9, 2, 4, 262144, 'E'},   // class A, adapter 2
      {0xFC, 1, 2, 4, 65536, 'C'},    // ... with 64 KiB
      {0xFC, 2, 2, 1, 262144, 'C'},   // ... with display type 1
      {0xFC, 6, 1, 0, 0, 'C'},        // class A, adapter 1
      {0xFC, 0, 0, 4, 262144, ' '},   // class A, other adapter: the blank stays
      {0xFC, 4, 2, 4, 262144, 'V'},   // submodel 4 is class B
      {0xF8, 0, 7, 9, 1048576, 'B'},  // class B, adapter 7, 1 MiB, display 9
      {0xF8, 0, 7, 4, 1048576, 'V'},
      {0xF8, 0, 7, 9, 1048576 + 255, 'B'},  // only bits 8 to 23 count
      {0xF8, 0, 2, 4, 262144, 'V'},
  };
  for (const DisplayCase& c : cases) {
    RunRig rig;
    // A reference, so that the codes reach the platform the run uses; a copy would leave it
    // unchanged.
    MachineInfo& info = rig.platform.machine;
    info.machine_model = c.model;
    info.machine_submodel = c.submodel;
    info.adapter_type = c.adapter;
    info.display_type = c.display;
    info.adapter_memory = c.memory;
    vexa::Run& run = rig.run;
    DetectDisplay(run);
    // V gives ZORVGA.DLL and the blank gives "ZOR GA.DLL". The std::string is needed because
    // adding a char to a plain literal would move the pointer.
    EXPECT_EQ(run.display_driver_name, std::string("ZOR") + c.letter + "GA.DLL")
        << int(c.model) << "/" << int(c.submodel) << " adapter " << c.adapter;
  }
}

}  // namespace
}  // namespace vexa::testing
