// The delivery tools as a user runs them: real processes on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fault_disk.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"
#include "tests/support/mounts.h"
#include "tools/memory_decode.h"
#include "tools/pack_module.h"
#include "tools/sample_machine.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own and runs the tools on it through the shell. The run
// methods leave the output in out_ and err_, which the next run overwrites, so a test must look at
// them before it starts another program.
class VexapackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("vexapack-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, closed at the end of the statement, so a program started next
    // finds the bytes complete on disk.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison and not as an error of its own.
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Exit code of vexapack; stdout and stderr are kept in out_ and err_.
  int Run(const std::string& args) { return RunProgram(VEXAPACK, args); }
  // The arguments reach the shell unquoted. Cases rely on this to pass an empty operand as '' or
  // to build one with $(...), but a path with a blank in it would fall apart into two operands.
  int RunProgram(const std::string& program, const std::string& args) {
    const std::string out = Path("stdout.txt");
    const std::string err = Path("stderr.txt");
    const int status = std::system((program + " " + args + " >" + out + " 2>" + err).c_str());
    out_ = Read("stdout.txt");
    err_ = Read("stderr.txt");
    // Both capture files lie in the test directory and must go before the return, or Entries()
    // would count them.
    fs::remove(out);
    fs::remove(err);
    // A program ended by a signal gives -1, which no real exit code equals, so a crash cannot pass
    // for an expected failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Nothing but the named files: no temporary file left behind.
  size_t Entries() const {
    // Counts the direct entries only: a subdirectory is one entry, whatever it holds.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string out_;
  std::string err_;
};

// 200000 bytes of a 17-character phrase, XORed with a value that grows by one each 5000 bytes,
// from 0 to 39. The text repeats enough to pack well, yet changes along the way and spans many
// blocks of 8192.
std::string Sample() {
  std::string s;
  for (int i = 0; i < 200000; ++i) s += static_cast<char>("vexa module text "[i % 17] ^ (i / 5000));
  return s;
}

TEST_F(VexapackTest, PackedFilesUnpackAndCheckCleanly) {
  Write("mod.dll", Sample());
  ASSERT_EQ(Run("pack " + Path("mod.dll") + " " + Path("mod.pak")), 0) << err_;
  EXPECT_EQ(Read("mod.pak").substr(0, 2), "\xA5\x96");
  EXPECT_EQ(Run("check " + Path("mod.pak")), 0) << err_;
  ASSERT_EQ(Run("unpack " + Path("mod.pak") + " " + Path("out.dll")), 0) << err_;
  EXPECT_EQ(Read("out.dll"), Sample());
  // A plain file is copied, as the installer would.
  ASSERT_EQ(Run("unpack " + Path("mod.dll") + " " + Path("copy.dll")), 0) << err_;
  EXPECT_EQ(Read("copy.dll"), Sample());
  // mod.dll, mod.pak, out.dll and copy.dll: the three commands that write left no temporary file.
  EXPECT_EQ(Entries(), 4u);
}

// A copy of `packed` with one bit of its code stream flipped such that the
// stream still decodes, to something else: damage only the header can show.
std::string DamagedButDecoding(const std::string& packed) {
  // Starts halfway so that the header stays whole, then tries one bit at a time on a fresh copy.
  // The first copy that still decodes is returned, or an empty string if there is none, which the
  // caller must check for.
  for (size_t at = packed.size() / 2; at < packed.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = packed;
      damaged[at] ^= static_cast<char>(1 << bit);
      const auto decoded = vexa::tools::DecodeInMemory(
          std::span(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()));
      if (decoded.result == 0) return damaged;
    }
  }
  return "";
}

// Covers two kinds of damage: streams the decoder itself rejects, and streams that decode but
// disagree with their header. In each failing case the target must keep its old contents.
TEST_F(VexapackTest, FailuresSayOneLineAndLeaveTheTargetAsItWas) {
  Write("mod.dll", Sample());
  ASSERT_EQ(Run("pack " + Path("mod.dll") + " " + Path("mod.pak")), 0);
  const std::string packed = Read("mod.pak");
  Write("cut.pak", packed.substr(0, packed.size() / 2));
  std::string flipped = packed;
  // One flipped bit in the middle of the stream. Unlike damaged.pak, this copy is expected not to
  // decode at all.
  flipped[flipped.size() / 2] ^= 0x10;
  Write("flipped.pak", flipped);
  std::string relabelled = packed;
  relabelled[7] ^= 0x01;  // header: the size field
  Write("relabelled.pak", relabelled);
  const std::string damaged = DamagedButDecoding(packed);
  ASSERT_FALSE(damaged.empty());
  Write("damaged.pak", damaged);
  // Blocks after the end code: the decoder never reads them, the header
  // counts them.
  Write("trailing.pak", packed + std::string(3 * 8192, 'x'));
  // The eighth and last file in the directory, which is where the 8 entries checked after each
  // case come from.
  Write("target", "the old target");

  struct Case {
    std::string args;
    std::string says;  // after "vexapack: "
  };
  // Ends the messages for streams that do not decode. The lines for damaged.pak and trailing.pak
  // go without it, because the decoder gets through both files and only the header comparison
  // fails.
  const std::string stops = "; the installer would stop at it with message 54";
  // The byte counts leave out the 23 header bytes. If mod.pak had 10023 bytes, cut.pak would have
  // 5011, and the message would name 4988 of 10000. /proc/self/mem and the directory can be opened
  // but not read, so they reach the "cannot read" message where a missing file gives "cannot
  // open".
  const Case cases[] = {
      {"unpack " + Path("cut.pak") + " " + Path("target"),
       Path("cut.pak") + ": the packed stream is cut short: the file holds " +
           std::to_string(packed.size() / 2 - 23) + " bytes of it, its header " +
           std::to_string(packed.size() - 23) + stops},
      {"unpack " + Path("flipped.pak") + " " + Path("target"),
       Path("flipped.pak") +
           ": the packed stream is corrupt: it does not decode, and it is not the stream its "
           "header records (a damaged copy)" +
           stops},
      {"unpack " + Path("damaged.pak") + " " + Path("target"),
       Path("damaged.pak") + ": the packed stream does not match its header (damaged copy)"},
      {"unpack " + Path("trailing.pak") + " " + Path("target"),
       Path("trailing.pak") + ": the packed stream does not match its header (damaged copy)"},
      {"unpack /proc/self/mem " + Path("target"), "cannot read /proc/self/mem: "},
      {"unpack " + Path("missing.pak") + " " + Path("target"),
       "cannot open " + Path("missing.pak") + ": No such file or directory"},
      {"pack " + Path("missing.dll") + " " + Path("target"), "cannot open " + Path("missing.dll")},
      {"pack " + dir_.string() + " " + Path("target"), "cannot read " + dir_.string()},
      {"check " + Path("cut.pak"), Path("cut.pak") + ": the packed stream is cut short"},
      {"check " + Path("flipped.pak"), Path("flipped.pak") + ": the packed stream is corrupt"},
      {"check " + Path("damaged.pak"), Path("damaged.pak") + ": the packed stream does not match"},
      {"check " + Path("mod.dll"), Path("mod.dll") + " is not a packed module"},
      {"pack " + Path("mod.dll") + " " + Path("no/such/dir/target"),
       "cannot create a file beside " + Path("no/such/dir/target")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    // rfind with position 0 matches at the start only, so this is a prefix test, and a case may
    // give just the beginning of a message.
    EXPECT_EQ(err_.rfind("vexapack: " + c.says, 0), 0u) << err_;
    EXPECT_EQ(Read("target"), "the old target");
    EXPECT_EQ(Entries(), 8u);
  }
  // A header that no longer matches the header check is taken as another
  // packer's: the stream still decodes, and nothing is claimed about it.
  EXPECT_EQ(Run("check " + Path("relabelled.pak")), 0) << err_;
  // The changed size field is not reported as damage. The check passes, but it must say that the
  // header was not compared.
  EXPECT_NE(out_.find("header not written by vexapack, not checked"), std::string::npos) << out_;
  EXPECT_NE(Run(""), 0);
}

TEST_F(VexapackTest, AFullDiskLeavesTheTargetAsItWasAndNothingBesideIt) {
  Write("mod.dll", Sample());
  ASSERT_EQ(Run("pack " + Path("mod.dll") + " " + Path("mod.pak")), 0) << err_;
  // The small file system is mounted on this directory, so that only the target's disk fills up
  // while the sources and the captured output stay outside it.
  fs::create_directories(dir_ / "full");
  vexa::testing::Mounts mounts;
  // 64 KB cannot hold the 200000 bytes of the unpacked module, so the write must fail part way.
  // Where the mount is not possible the test is skipped, not failed.
  if (!mounts.Tmpfs(Path("full"), 64 * 1024)) GTEST_SKIP() << mounts.why();
  Write("full/target", "the old target");
  // Packed and plain: the decoder's blocks are gathered before they are
  // written, so the disk fills in the middle of a gathered piece.
  for (const char* src : {"mod.pak", "mod.dll"}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(Run("unpack " + Path(src) + " " + Path("full/target")), 1);
    EXPECT_EQ(err_, "vexapack: the disk is full writing " + Path("full/target") + "\n");
    EXPECT_EQ(Read("full/target"), "the old target");
    // Just the old target is left: the partly written file was removed again.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "full"), {}), 1);
  }
}

// Exit code 2 is for a command line that cannot be understood, 1 for work that failed. The message
// is compared whole, so the pointer to --help at its end is part of what is tested.
TEST_F(VexapackTest, AWrongCommandLineSaysWhatIsWrongInOneLineWithExitCode2) {
  Write("mod.dll", Sample());
  struct Case {
    std::string args;
    std::string says;  // after "vexapack: ", before " (see vexapack --help)"
  };
  // In the last case the shell's printf makes a real escape character. The tool must show it as
  // \x1B, or a mistyped command could clear the user's terminal.
  const Case cases[] = {
      {"", "no command given"},
      {"bogus", "unknown command 'bogus'"},
      {"--frobnicate", "unknown option '--frobnicate'"},
      {"pack " + Path("mod.dll"), "pack needs SRC and DST, not 1 operand"},
      {"check a b c", "check needs FILE, not 3 operands"},
      {"unpack --force a b", "unknown option '--force' for unpack"},
      {"pack -f " + Path("mod.dll") + " " + Path("out"), "unknown option '-f' for pack"},
      {"\"$(printf '\\033[2J')\"", "unknown command '\\x1B[2J'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(err_, "vexapack: " + c.says + " (see vexapack --help)\n");
    EXPECT_EQ(out_, "");
  }
  // The refused pack with -f named an output file. Only mod.dll is there, so nothing was created
  // before the options were checked.
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(VexapackTest, HelpAndVersion) {
  // Help is also given after a command, and there without its operands.
  for (const char* help : {"--help", "-h", "pack --help"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(Run(help), 0);
    EXPECT_EQ(out_.rfind("usage: vexapack pack [--force] SRC DST", 0), 0u) << out_;
    EXPECT_NE(out_.find("--force packs it anyway"), std::string::npos) << out_;
    EXPECT_EQ(err_, "");
  }
  EXPECT_EQ(Run("--version"), 0);
  EXPECT_EQ(out_, "vexapack 1.10\n");
}

// Being packed is judged by more than the two signature bytes: a cut stream with its own header is
// refused, while plain data that begins with the same two bytes is packed without --force.
TEST_F(VexapackTest, PackRefusesAPackedModuleUnlessForced) {
  Write("mod.dll", Sample());
  ASSERT_EQ(Run("pack " + Path("mod.dll") + " " + Path("mod.pak")), 0) << err_;
  const std::string packed = Read("mod.pak");
  // Damaged, it is still vexapack's: its header says so.
  Write("cut.pak", packed.substr(0, packed.size() / 2));
  Write("target", "the old target");
  for (const char* name : {"mod.pak", "cut.pak"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run("pack " + Path(name) + " " + Path("target")), 1);
    EXPECT_EQ(err_, "vexapack: " + Path(name) +
                        " is a packed module already; packed again, the installer would put the "
                        "packed stream in the place of each copy (--force packs it anyway)\n");
    EXPECT_EQ(Read("target"), "the old target");
  }
  // Forced packing adds one layer and unpack takes one off, so once.pak must equal the packed file
  // byte for byte, not the module inside it.
  ASSERT_EQ(Run("pack --force " + Path("mod.pak") + " " + Path("twice.pak")), 0) << err_;
  ASSERT_EQ(Run("unpack " + Path("twice.pak") + " " + Path("once.pak")), 0) << err_;
  EXPECT_EQ(Read("once.pak"), packed);
  // A plain file that merely begins with the signature must be packed, or
  // the installer would take it for a packed one.
  Write("plain.dat", "\xA5\x96 plain data, no packed stream");
  ASSERT_EQ(Run("pack " + Path("plain.dat") + " " + Path("plain.pak")), 0) << err_;
  ASSERT_EQ(Run("unpack " + Path("plain.pak") + " " + Path("plain.out")), 0) << err_;
  EXPECT_EQ(Read("plain.out"), "\xA5\x96 plain data, no packed stream");
}

TEST_F(VexapackTest, TheSampleMachineGeneratorRefusesADirectoryInOneLine) {
  Write("precious.txt", "keep me");
  // dir_ already holds precious.txt and no sample machine, so the generator must refuse it and
  // leave the file alone.
  EXPECT_EQ(RunProgram(MAKE_SAMPLE_MACHINE, dir_.string()), 1);
  EXPECT_EQ(err_, "make_sample_machine: " + dir_.string() +
                      " is not empty and holds no sample machine; it is never replaced (give a "
                      "new or empty directory)\n");
  EXPECT_EQ(Read("precious.txt"), "keep me");
  Write("file", "a file where a directory should be");
  // The parent of this path is a regular file, so the directory cannot be created. The reason
  // after the last colon comes from the system and is not compared.
  EXPECT_EQ(RunProgram(MAKE_SAMPLE_MACHINE, Path("file/machine")), 1);
  EXPECT_EQ(err_.rfind("make_sample_machine: cannot write " + Path("file/machine") + ": ", 0), 0u)
      << err_;
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_EQ(RunProgram(MAKE_SAMPLE_MACHINE, Path("machine")), 0) << err_;
  EXPECT_TRUE(fs::exists(dir_ / "machine/drive_c/ZORTEMP"));
}

// One SYSLEVEL.FIX record as the installer reads it.
std::string Record(uint16_t kind, const std::string& path) {
  // A record has 131 bytes: the kind in bytes 0 and 1, low byte first, a zero, then the path from
  // byte 3, with zeros up to the end. Kind 0x5010 is stored as 10 50.
  std::string record(131, '\0');
  record[0] = static_cast<char>(kind & 0xFF);
  record[1] = static_cast<char>(kind >> 8);
  // Overwrites as many zeros as the path is long, so the record keeps its 131 bytes as long as the
  // path has at most 128.
  record.replace(3, path.size(), path);
  return record;
}

// The list mixes what the parser must accept: a comment, an empty line, both line endings, blanks
// around the fields, a last line without an end, and a kind given by letter or as a hex number. L
// stands for 0x5010 and T for 0x1010.
TEST_F(VexapackTest, SyslevelWritesOneRecordPerLineInUpperCase) {
  Write("levels.txt",
        "# The service level files of this delivery\n"
        "\n"
        "L, C:\\VEXA\\SYSLEVEL.VEX\r\n"
        "  T ,c:\\workbnc\\syslevel.wrk  \n"
        "0x1234, d:\\\xc3\xa4pps\\level.x");  // a-umlaut: 0x84, upper-cased 0x8E
  ASSERT_EQ(Run("syslevel " + Path("levels.txt") + " " + Path("SYSLEVEL.FIX")), 0) << err_;
  EXPECT_EQ(Read("SYSLEVEL.FIX"), Record(0x5010, "C:\\VEXA\\SYSLEVEL.VEX") +
                                      Record(0x1010, "C:\\WORKBNC\\SYSLEVEL.WRK") +
                                      Record(0x1234, "D:\\\x8EPPS\\LEVEL.X"));
}

TEST_F(VexapackTest, SyslevelRefusesWhatTheInstallerCouldNotUse) {
  std::string many;
  // One record more than the 500 allowed. Each path is different, so the rule against naming a
  // file twice cannot fire first.
  for (int i = 0; i < 501; ++i) many += "L, C:\\LEVEL." + std::to_string(i) + "\n";
  struct Case {
    std::string list;
    std::string where;  // after "vexapack: LIST"
  };
  const Case cases[] = {
      {"L C:\\VEXA\\SYSLEVEL.VEX\n", ":1: expected KIND, PATH"},
      {"# kinds\nQ, C:\\VEXA\\SYSLEVEL.VEX\n", ":2: unknown kind 'Q'"},
      {"L, C:\\" + std::string(125, 'A') + "\n", ":1: the path C:\\AAA"},
      {"L, SYSLEVEL.VEX\n", ":1: the path SYSLEVEL.VEX does not begin with a drive letter"},
      {"L, C:\\VEXA\\*.VEX\n", ":1: the path C:\\VEXA\\*.VEX holds a wildcard"},
      {"L, C:\\VEXA\\\n", ":1: the path C:\\VEXA\\ ends in a backslash"},
      {"L, C:\\\xe2\x82\xac.VEX\n", ":1: the path C:\\\xe2\x82\xac.VEX is not in code page 437"},
      {"L, C:\\VEXA\\SYSLEVEL.VEX\nT, c:\\vexa\\syslevel.vex\n",
       ":2: names the same file as line 1"},
      {"# nothing but comments\n", ": no records"},
      {many, ":501: more than 500 records"},
  };
  Write("SYSLEVEL.FIX", "the old table");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Write("levels.txt", c.list);
    EXPECT_EQ(Run("syslevel " + Path("levels.txt") + " " + Path("SYSLEVEL.FIX")), 1);
    EXPECT_EQ(err_.rfind("vexapack: " + Path("levels.txt") + c.where, 0), 0u) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(Read("SYSLEVEL.FIX"), "the old table");
    // Only the list and the old table: a refused list leaves no half-written table behind.
    EXPECT_EQ(Entries(), 2u);
  }
}

TEST_F(VexapackTest, RpdWritesTheFileTheInstallerReadsTheTagAndTheLevelFrom) {
  vexa::WriteSampleMachine(dir_ / "machine");
  const std::string staging = Path("machine/drive_c/ZORTEMP");
  // The sample comes with an RPD file of its own. It has to go first, because rpd refuses a
  // directory that already holds one of another name.
  fs::remove(staging + "/XR10501_.001");
  // The level is given in lower case and with its underscore, further down in upper case without
  // it. Both forms lead to the name R20402_.
  ASSERT_EQ(Run("rpd T7 r20402_ " + staging), 0) << err_;
  EXPECT_EQ(out_, staging +
                      "/XR20402_.001: RPD file of new level R20402_, ServiceTag T7 (fix log "
                      "C:\\FIXLOG.T7, which must exist on the machine; records of kind 0x1010 "
                      "apply)\n");
  const std::string rpd = Read("machine/drive_c/ZORTEMP/XR20402_.001");
  // substr throws if it starts past the end, so the size is asserted first. The tag stands from
  // byte 16 on and ends with a CR.
  ASSERT_GE(rpd.size(), 20u);
  EXPECT_EQ(rpd.substr(16, 3), "T7\r");
  // The delivery check reads it by the installer's rules.
  Write("levels.txt", "L, C:\\VEXA\\SYSLEVEL.VEX\nT, C:\\WORKBNC\\SYSLEVEL.WRK\n");
  // Tag T7 selects the records of kind 0x1010, so the table needs its T line for this delivery.
  ASSERT_EQ(Run("syslevel " + Path("levels.txt") + " " + staging + "/SYSLEVEL.FIX"), 0) << err_;
  EXPECT_EQ(Run("check-delivery " + staging), 0) << err_;
  EXPECT_EQ(out_.substr(0, out_.find('\n')),
            "RPD file XR20402_.001: new level R20402_, ServiceTag T7 (fix log C:\\FIXLOG.T7; "
            "records of kind 0x1010 apply)");

  // Written again over the file of that name, whatever the case of its
  // host name, and never beside it.
  fs::rename(staging + "/XR20402_.001", staging + "/xr20402_.001");
  ASSERT_EQ(Run("rpd L1 R20402 " + staging), 0) << err_;
  // Had the tool written the upper-case name, a case-sensitive host would now hold two files that
  // are one name to the installer. The new tag must be in the lower-case file instead.
  EXPECT_FALSE(fs::exists(staging + "/XR20402_.001"));
  EXPECT_EQ(Read("machine/drive_c/ZORTEMP/xr20402_.001").substr(16, 3), "L1\r");
}

TEST_F(VexapackTest, RpdRefusesWhatTheInstallerWouldRefuseOrTakeOtherwise) {
  fs::create_directories(dir_ / "staging");
  const std::string staging = Path("staging");
  struct Case {
    std::string args;
    std::string says;  // after "vexapack: "
  };
  // The tag is held to stricter rules than the level: a lower-case level is converted, a
  // lower-case tag refused. In XR10501_ the underscore is at index 7, the last one allowed. With
  // R105012 it would move to index 8.
  const Case cases[] = {
      {"'' R10501", "the ServiceTag '' is not one to three characters"},
      {"ABCD R10501", "the ServiceTag 'ABCD' is not one to three characters"},
      {"A/B R10501", "the ServiceTag 'A/B' is not one to three characters"},
      {"' AB' R10501",
       "the ServiceTag ' AB' is not one to three characters that can stand in a file name; the "
       "start-up checks would stop with message 82"},
      {"l10 R10501", "the ServiceTag 'l10' holds lower-case letters"},
      {"L10 10501",
       "the level '10501' does not begin with R: the RPD file is found as XR*.*, and its name "
       "from the R on is the new level; the start-up checks would stop with message 81"},
      {"L10 R10.01", "the level 'R10.01' holds characters other than letters and digits"},
      {"L10 R105012",
       "the level 'R105012' is longer than 6 characters: its '_' must stand at index 2 to 7 of "
       "the RPD file's name; the service level update would stop with message 84"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run("rpd " + c.args + " " + staging), 1);
    EXPECT_EQ(err_.rfind("vexapack: " + c.says, 0), 0u) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    // The directory must still be empty, so each operand is checked before a file is created.
    EXPECT_TRUE(fs::is_empty(staging));
  }
  // Another RPD file, even a hidden one, would leave two for the installer
  // and the clean-up to choose from.
  Write("staging/XR10400_.001", "an earlier delivery's");
  ::setxattr(Path("staging/XR10400_.001").c_str(), "user.DOSATTRIB", "0x22", 4, 0);
  // The earlier file has attribute 0x22, archive and hidden. It must count all the same, although
  // hidden files are passed over as modules.
  EXPECT_EQ(Run("rpd L10 R10501 " + staging), 1);
  EXPECT_EQ(err_, "vexapack: " + staging +
                      " holds the RPD file XR10400_.001 already: the installer reads one XR*.* "
                      "and the clean-up deletes one; remove it first\n");
  EXPECT_FALSE(fs::exists(staging + "/XR10501_.001"));
  EXPECT_EQ(Run("rpd L10 R10501 " + Path("no-such-dir")), 1);
  EXPECT_EQ(err_, "vexapack: " + Path("no-such-dir") + " does not exist\n");
}

// The output is compared as a whole, which pins the order as well: the RPD file, the table record
// by record, then the staging rows that hold modules, and the verdict last.
TEST_F(VexapackTest, CheckDeliveryShowsWhatTheInstallerWillSee) {
  vexa::WriteSampleMachine(dir_ / "machine");
  const std::string staging = Path("machine/drive_c/ZORTEMP");
  // The table written by the tool passes the check as the sample's does.
  Write("levels.txt", "L, C:\\VEXA\\SYSLEVEL.VEX\nL, D:\\APPS\\SYSLEVEL.APP\n");
  // Replaces the sample's own table, so the two records listed below are the ones from levels.txt.
  ASSERT_EQ(Run("syslevel " + Path("levels.txt") + " " + staging + "/SYSLEVEL.FIX"), 0) << err_;
  ASSERT_EQ(Run("check-delivery " + staging), 0) << err_;
  EXPECT_EQ(out_,
            "RPD file XR10501_.001: new level R10501_, ServiceTag L10 (fix log C:\\FIXLOG.L10; "
            "records of kind 0x5010 apply)\n"
            "SYSLEVEL.FIX: 2 records\n"
            "  record 1: kind 0x5010 C:\\VEXA\\SYSLEVEL.VEX\n"
            "  record 2: kind 0x5010 D:\\APPS\\SYSLEVEL.APP\n"
            "VEX: MODA.DLL (packed, 32000 bytes), MODB.EXE (12500 bytes), ZORVGA.DLL (packed, "
            "24000 bytes)\n"
            "KRA: KRAUTIL.EXE (9500 bytes)\n"
            "PELIX\\MO2: PELMO2.DLL (packed, 41000 bytes)\n"
            "TERVAN\\WEP: WEP.SYS (5200 bytes)\n" +
                staging + ": no problems found\n");
  EXPECT_EQ(err_, "");
}

TEST_F(VexapackTest, CheckDeliveryWarnsOfAModulePackedTwice) {
  vexa::WriteSampleMachine(dir_ / "machine");
  const std::string staging = Path("machine/drive_c/ZORTEMP");
  const std::string moda = staging + "/VEX/MODA.DLL";
  // Source and target are the same file, so this works only if the whole source is read before the
  // target is replaced.
  ASSERT_EQ(Run("pack --force " + moda + " " + moda), 0) << err_;
  // A plain module that merely begins with the signature, delivered packed
  // as it must be, is no mistake.
  Write("plain.dat", "\xA5\x96 plain data, no packed stream");
  // This module too unpacks to bytes that begin with the signature, but no packed module follows
  // them. The checker must tell the two apart, and the single warning expected below shows that it
  // does.
  ASSERT_EQ(Run("pack " + Path("plain.dat") + " " + staging + "/KRA/PLAIN.DAT"), 0) << err_;
  // A warning alone leaves the exit code at 0. It is still counted in the closing line.
  EXPECT_EQ(Run("check-delivery " + staging), 0) << err_;
  EXPECT_EQ(err_, "vexapack: " + staging +
                      ": warning: VEX\\MODA.DLL unpacks to a packed module: the installer puts "
                      "that packed stream, not a module, in the place of each copy (packed "
                      "twice?)\n");
  EXPECT_NE(out_.find(staging + ": no problems found, 1 warning\n"), std::string::npos) << out_;
}

TEST_F(VexapackTest, CheckDeliveryNamesTheLogWithoutTheTagsTrailingBlanks) {
  vexa::WriteSampleMachine(dir_ / "machine");
  const std::string staging = Path("machine/drive_c/ZORTEMP");
  std::string rpd = Read("machine/drive_c/ZORTEMP/XR10501_.001");
  ASSERT_GE(rpd.size(), 20u);
  // Four bytes replace the four of "L10" and its CR, so nothing after them moves. The tag is now
  // "VX" and a blank, and the blank must not show up in the log's name.
  rpd.replace(16, 4, "VX \r");
  Write("machine/drive_c/ZORTEMP/XR10501_.001", rpd);
  ASSERT_EQ(Run("check-delivery " + staging), 0) << err_;
  EXPECT_EQ(out_.substr(0, out_.find('\n')),
            "RPD file XR10501_.001: new level R10501_, ServiceTag VX (fix log C:\\FIXLOG.VX; "
            "records of every kind apply)");
}

TEST_F(VexapackTest, CheckDeliveryNamesEachProblemOnALineOfItsOwn) {
  const fs::path d = dir_ / "delivery";
  // Creates the directories on the way to the file, so a test line names just the path. With attr
  // given, the DOS attributes are stored in the extended attribute user.DOSATTRIB.
  const auto put = [&](const std::string& rel, const std::string& bytes,
                       const char* attr = nullptr) {
    fs::create_directories((d / rel).parent_path());
    std::ofstream(d / rel, std::ios::binary) << bytes;
    if (attr) ::setxattr((d / rel).c_str(), "user.DOSATTRIB", attr, std::strlen(attr), 0);
  };
  // No '_' in the name, and no CR after the tag.
  put("XRBAD.001", "RPD FILE HEADER.L10 and no end");
  // One byte more than a single record of 131, so the size is no whole number of records.
  put("SYSLEVEL.FIX", std::string(132, '\0'));
  const std::string text = Sample();
  const auto packed =
      vexa::pack::PackModule(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Half of a stream made by the pack library itself: the signature and the header are in order,
  // and the stream stops before its end code.
  put("VEX/CUT.DLL", std::string(packed.begin(), packed.begin() + packed.size() / 2));
  put("VEX/GOOD.DLL", "a plain module");
  put("VEX/HIDDEN.DLL", "h", "0x22");
  // Read-only, 0x21, is a problem here, although the walk does hand such a file on as a module.
  put("VEX/LOCKED.DLL", "r", "0x21");
  put("VEX/NESTED/DEEP.DLL", "n");
  put("VEX/MUCHTOOLONGNAME.DLL", "l");
  put("VEXX/MODA.DLL", "misspelt subdirectory");
  put("PELIX/README", "directly in a parent");
  // Staging rows that lead elsewhere: the installer takes neither.
  put("INSTALLED/KRAUTIL.EXE", "an installed file");
  // KRA is a proper row name, so the complaint can only be about the link. The second link's
  // target is resolved from inside PELIX, which is why it begins with "../".
  fs::create_directory_symlink("INSTALLED", d / "KRA");
  fs::create_directory_symlink("../INSTALLED", d / "PELIX" / "GAV");
  EXPECT_EQ(Run("check-delivery " + d.string()), 1);
  // One line for each problem, not for each file: XRBAD.001 has two. GOOD.DLL is staged as well
  // and must not appear.
  const std::vector<std::string> expected = {
      ": RPD file XRBAD.001: bytes 16 to 19 hold no ServiceTag",
      ": RPD file XRBAD.001: its name carries no service level",
      ": SYSLEVEL.FIX is 132 bytes",
      ": VEX\\CUT.DLL is packed but its stream is corrupt",
      ": VEX\\HIDDEN.DLL is hidden or system",
      ": VEX\\LOCKED.DLL is read-only",
      ": VEX\\NESTED is a subdirectory",
      ": VEXX is not a staging subdirectory",
      ": PELIX\\README is not part of a delivery",
      ": INSTALLED is not a staging subdirectory",
      ": KRA is a link: the installer neither looks for modules in it nor empties it",
      ": PELIX\\GAV is a link: the installer neither looks for modules in it nor empties it",
      ": VEX\\MUCHTOOLONGNAME.DLL: the name is longer than 12 characters",
  };
  // The exact count together with the search for each text means that an unexpected extra line
  // fails the test too. The order of the lines is left open.
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), static_cast<long>(expected.size())) << err_;
  for (const std::string& line : expected) {
    EXPECT_NE(err_.find("vexapack: " + d.string() + line), std::string::npos) << line << "\n"
                                                                              << err_;
  }
  EXPECT_NE(Run("check-delivery " + Path("no-such-dir")), 0);
  EXPECT_EQ(err_.rfind("vexapack: ", 0), 0u) << err_;
}

// The fix log of real runs of the installer, read back by `vexapack log`.
class VexapackLogTest : public VexapackTest {
 protected:
  void SetUp() override {
    // The base class must go first: it creates the directory that Write, Run and the captured
    // output use.
    VexapackTest::SetUp();
    vexa::testing::BuildPassingMachine(machine_);
    // The log has to exist before a run. Its head line is what the completion stamp and the error
    // notice are later written over.
    machine_.File("C:\\FIXLOG.L10", "ZOR Vexa fix log\r\n");
    machine_.File("C:\\A\\MODA.DLL", "old").File("C:\\B\\MODA.DLL", "old");
  }
  // A run of drive C: alone; `faults` may fail the writes of chosen copies.
  int RunInstaller(std::function<void(vexa::testing::FaultInjectingDisk&)> faults = {}) {
    // A completed run removed the last delivery.
    vexa::testing::StageDelivery(machine_);
    // The delivery is staged anew for each run, but machine_ lives as long as the test, so the log
    // keeps growing from one run to the next.
    machine_.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "new module");
    vexa::testing::Harness h(machine_);
    h.keys.Type(vexa::testing::kCompleteRunKeys);
    h.faults = std::move(faults);
    return h.Run();
  }
  // `vexapack log` of the log, last written at 07:13:04 on 21 December 2026.
  int ShowLog() {
    const time_t when = vexa::testing::LocalTime(2026, 12, 21, 7, 13, 4);
    // Access and modification time are both set to the same fixed moment, so the date in the
    // expected output does not depend on when the test runs.
    const timespec times[2] = {{when, 0}, {when, 0}};
    const std::string log = machine_.HostPath("C:\\FIXLOG.L10");
    EXPECT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    return Run("log " + log);
  }
  std::string LogPath() const { return machine_.HostPath("C:\\FIXLOG.L10"); }

  vexa::testing::TestMachine machine_;
};

// What the tool prints for one clean run, from the line after the log's head up to the end mark.
// Both copies of MODA.DLL, in C:\A and C:\B, are replaced.
const std::string kFirstRun =
    "\n"
    "---------------------------\n"
    "REPLACE MODULES ON DRIVE C:\n"
    "---------------------------\n"
    "MODA.DLL\n"
    "Replaced file C:\\A\\MODA.DLL\n"
    "Replaced file C:\\B\\MODA.DLL\n"
    "2 file(s) replaced.\n"
    "\n"
    "\n"
    "--------------------------------\n"
    "ZOR Remedial Patchwork Completed\n"
    "--------------------------------\n"
    "[end of run]\n";

TEST_F(VexapackLogTest, ShowsEachRecordOnALineAndTheStampAsADateAndTime) {
  ASSERT_EQ(RunInstaller(), 0);
  ASSERT_EQ(ShowLog(), 0) << err_;
  // The stamp has taken the place of the first two characters of "ZOR Vexa fix log", so what is
  // left of the head line begins with R.
  EXPECT_EQ(out_, "[completion stamp 2026-12-21 07:13:04] R Vexa fix log\n" + kFirstRun +
                      LogPath() + ": 1 run; the last completed, 2026-12-21 07:13:04\n");
  EXPECT_EQ(err_, "");

  // A second run with errors: the notice overwrites the head, the records
  // follow the first run's end mark.
  ASSERT_EQ(RunInstaller([](vexa::testing::FaultInjectingDisk& disk) {
              // Writes to the copy in C:\B fail and the others go through. The run still completes
              // with exit code 0, and the failure is visible in the log alone.
              disk.on_write = [](const std::string& name, int, uint32_t) {
                return vexa::testing::FaultInjectingDisk::WriteFault{
                    name == "C:\\B\\MODA.DLL" ? vexa::err::kWriteFault : 0};
              };
            }),
            0);
  ASSERT_EQ(ShowLog(), 0) << err_;
  const std::string second_run =
      "REPLACE MODULES ON DRIVE C:\n"
      "---------------------------\n"
      "MODA.DLL\n"
      "Replaced file C:\\A\\MODA.DLL\n"
      "Error while writing C:\\B\\MODA.DLL\n"
      "1 file(s) replaced.\n";
  EXPECT_EQ(out_.rfind("[completion stamp 2026-12-21 07:13:04] [Errors logged, please review log "
                       "file for explanations.] ",
                       0),
            0u)
      << out_;
  EXPECT_NE(out_.find(second_run), std::string::npos) << out_;
  // The second run's heading follows the first end mark directly, without the blank line that
  // opens kFirstRun, so the two runs are matched as one piece of text.
  EXPECT_NE(out_.find("[end of run]\n---------------------------\n" + second_run),
            std::string::npos)
      << out_;
  EXPECT_TRUE(out_.ends_with("[end of run]\n" + LogPath() +
                             ": 2 runs; the last ended with errors (1 error record), 2026-12-21 "
                             "07:13:04\n"))
      << out_;
}

TEST_F(VexapackLogTest, SaysWhenTheLastRunWasInterrupted) {
  ASSERT_EQ(RunInstaller(), 0);
  // The disk full while a copy is written: the notice at the very start and
  // no end mark.
  EXPECT_EQ(RunInstaller([](vexa::testing::FaultInjectingDisk& disk) {
              // Accepting half of the bytes is a short write, not an error code. The installer
              // takes it as a full disk and gives up with exit code 1, where the write fault in
              // the test above let the run go on.
              disk.on_write = [](const std::string& name, int call, uint32_t count) {
                vexa::testing::FaultInjectingDisk::WriteFault fault;
                if (name == "C:\\B\\MODA.DLL" && call == 1) fault.accept = count / 2;
                return fault;
              };
            }),
            1);
  ASSERT_EQ(ShowLog(), 0) << err_;
  // Here the notice is the very first thing, with no stamp in front of it: the run never
  // completed, and the stamp of the earlier run has been written over.
  EXPECT_EQ(out_.rfind("[Errors logged, please review log file for explanations.] ", 0), 0u)
      << out_;
  EXPECT_TRUE(
      out_.ends_with("Error while writing C:\\B\\MODA.DLL\n"
                     "There is not enough space on the disk.\n" +
                     LogPath() +
                     ": 2 runs; the last was interrupted: the disk was full (last "
                     "written 2026-12-21 07:13:04)\n"))
      << out_;

  // A run ended before its end, with a completed run's stamp at the head.
  machine_.File("C:\\FIXLOG.L10", "ZOR Vexa fix log\r\n");
  ASSERT_EQ(RunInstaller(), 0);
  std::string log = machine_.Read("C:\\FIXLOG.L10");
  ::chmod(LogPath().c_str(), 0644);
  // Builds the interrupted run by hand: the heading and one module line after a completed log,
  // with no completion record. The explicit 15 is 12 columns of name plus NUL, CR and LF, and
  // without it the literal would end at the NUL.
  machine_.File("C:\\FIXLOG.L10", log +
                                      "\r\n---------------------------\r\nREPLACE MODULES ON "
                                      "DRIVE C:\r\n---------------------------\r\n" +
                                      std::string("MODA.DLL    \0\r\n", 15));
  ASSERT_EQ(ShowLog(), 0) << err_;
  // The stamp at the head belongs to the first run, so it is labelled as such and given no date.
  // The time stands in the closing line, as the moment of the last write.
  EXPECT_EQ(out_, "[completion stamp of an earlier run] R Vexa fix log\n" + kFirstRun +
                      "---------------------------\n"
                      "REPLACE MODULES ON DRIVE C:\n"
                      "---------------------------\n"
                      "MODA.DLL\n" +
                      LogPath() +
                      ": 2 runs; the last was interrupted: it has no completion record (ended "
                      "before it completed, or still running; last written 2026-12-21 "
                      "07:13:04)\n");

  // A log with no run in it, and an escape sequence after the head. The sequence must come out as
  // readable text, so that showing a log cannot send commands to the terminal.
  machine_.File("C:\\FIXLOG.L10", "ZOR Vexa fix log\r\n\x1b[2J");
  ASSERT_EQ(ShowLog(), 0) << err_;
  EXPECT_EQ(out_, "ZOR Vexa fix log\n\\x1B[2J\n" + LogPath() + ": no run recorded\n");
  EXPECT_EQ(Run("log " + Path("no-such-log")), 1);
  EXPECT_EQ(err_, "vexapack: cannot open " + Path("no-such-log") + ": No such file or directory\n");
}

}  // namespace
