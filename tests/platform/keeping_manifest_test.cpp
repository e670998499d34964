// The manifest of what a run kept: every kind of line read back as it was
// written, whatever bytes its names hold, and a manifest that a killed run
// or a damaged disk cut short read up to its last whole line.
#include "platform/keeping_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::host::keeping {
namespace {

// Names with everything a line could trip over: blanks, the escape
// character, line feeds, bytes of the code page and of UTF-8.
const std::string kAwkwardName = "A B%20\n\x82.DLL \xc3\xa9";

Manifest Sample() {
  Manifest m;
  m.started = 1797842506;
  m.token = "a74f6554";
  // Each built field by field: GCC 12 at -O3 takes the strings of nested
  // braces for uninitialised.
  const auto directory = [&](char drive, std::string dir, uint64_t inode, Stamp access,
                             Stamp write) {
    DirectoryTimes times;
    times.place.drive = drive;
    times.place.dir = std::move(dir);
    times.inode = inode;
    times.access = access;
    times.write = write;
    m.directories.push_back(std::move(times));
  };
  directory('C', "", 2, {1, 2}, {-3, 999999999});
  directory('D', "APPS/" + kAwkwardName, 1234567890123, {5, 6}, {7, 8});
  Dropped dropped;
  dropped.place.drive = 'C';
  dropped.place.dir = "VEXA/DLL";
  dropped.keep = ".vexafix-MODA.DLL.0badf00d-3.kept";
  m.dropped.push_back(dropped);
  CopyChange copy;
  copy.number = 1;
  copy.place.drive = 'C';
  copy.place.dir = "VEXA/DLL";
  copy.name = kAwkwardName;
  copy.dos_path = "C:\\VEXA\\DLL\\MODA.DLL";
  copy.keep = KeepName(kAwkwardName, m.token, 1);
  copy.old_size = 30000;
  copy.old_crc = 0x0000abcd;
  copy.new_size = 32000;
  copy.new_crc = 0xffffffff;
  m.changes.emplace_back(copy);
  CopyChange unkept = copy;
  unkept.number = 2;
  unkept.keep.clear();
  unkept.old_crc.reset();
  m.changes.emplace_back(unkept);
  LevelChange level;
  level.number = 3;
  level.place.drive = 'D';
  level.place.dir = "APPS";
  level.name = "SYSLEVEL.APP";
  level.dos_path = "D:\\APPS\\SYSLEVEL.APP";
  level.offset = 72;
  level.old_bytes = std::string("10400_\0\n", 8);
  level.new_bytes = "10501_ %";
  level.old_size = 196;
  level.old_crc = 1;
  level.new_size = 197;
  level.new_crc = 2;
  level.dos_attrib = std::string("0x21\0", 5);
  level.mode = 0444;
  level.access = {10, 20};
  level.write = {30, 40};
  m.changes.emplace_back(level);
  LevelChange on_fat = level;
  on_fat.number = 4;
  on_fat.dos_attrib.reset();
  on_fat.fat_attributes = 0x21;
  on_fat.old_bytes.clear();
  m.changes.emplace_back(on_fat);
  m.withdrawn = {7, 9};
  m.unkept = {{2, Unkept::kRoom}, {5, Unkept::kError}};
  m.end_code = 1;
  return m;
}

void ExpectSame(const Manifest& a, const Manifest& b) {
  // Each manifest written again gives the same text: nothing was lost on
  // the way, and no line says more than it was given.
  EXPECT_EQ(ManifestText(a), ManifestText(b));
  EXPECT_EQ(a.started, b.started);
  EXPECT_EQ(a.token, b.token);
  ASSERT_EQ(a.changes.size(), b.changes.size());
  ASSERT_EQ(a.directories.size(), b.directories.size());
  EXPECT_EQ(a.directories[1].place, b.directories[1].place);
  EXPECT_EQ(a.directories[0].write, b.directories[0].write);
  const auto& copy = std::get<CopyChange>(b.changes[0]);
  EXPECT_EQ(copy.name, kAwkwardName);
  EXPECT_EQ(copy.old_crc, 0x0000abcdu);
  EXPECT_EQ(copy.new_crc, 0xffffffffu);
  EXPECT_EQ(std::get<CopyChange>(b.changes[1]).keep, "");
  EXPECT_FALSE(std::get<CopyChange>(b.changes[1]).old_crc);
  const auto& level = std::get<LevelChange>(b.changes[2]);
  EXPECT_EQ(level.old_bytes, std::string("10400_\0\n", 8));
  EXPECT_EQ(level.dos_attrib, std::string("0x21\0", 5));
  EXPECT_EQ(level.mode, 0444u);
  EXPECT_FALSE(std::get<LevelChange>(b.changes[3]).dos_attrib);
  EXPECT_EQ(std::get<LevelChange>(b.changes[3]).fat_attributes, 0x21);
  EXPECT_EQ(b.withdrawn, a.withdrawn);
  EXPECT_EQ(b.unkept, a.unkept);
  EXPECT_EQ(b.end_code, a.end_code);
  EXPECT_FALSE(b.cut_short);
}

TEST(KeepingManifest, EveryLineReadsBackAsItWasWritten) {
  const Manifest written = Sample();
  const std::string text = ManifestText(written);
  // One record a line: no byte of a name breaks one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            2 + 2 + 1 + 4 + 2 + 2 + 1);  // start, dirs, drop, changes, withdrawn, unkept, end
  const auto read = ParseManifest(text);
  ASSERT_TRUE(read);
  ExpectSame(written, *read);
}

TEST(KeepingManifest, AManifestCutShortIsReadUpToItsLastWholeLine) {
  const std::string text = ManifestText(Sample());
  // The end of the second change's line, and a cut anywhere in the line
  // after it.
  const size_t second_end = text.find('\n', text.find("copy 2 ")) + 1;
  const size_t third_end = text.find('\n', second_end) + 1;
  for (size_t cut = second_end; cut < third_end; ++cut) {
    SCOPED_TRACE(cut);
    const auto read = ParseManifest(text.substr(0, cut));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->changes.size(), 2u);
    EXPECT_EQ(read->cut_short, cut != second_end);
    EXPECT_FALSE(read->end_code);
  }
}

TEST(KeepingManifest, NothingAfterALineThatCannotBeReadIsTaken) {
  std::string text = ManifestText(Sample());
  const size_t level = text.find("level 3 ");
  // The level line's drive damaged: neither it nor what follows it, the
  // end of the run among them, is taken for true.
  ASSERT_EQ(text[level + 8], 'D');
  text[level + 8] = 'd';
  const auto read = ParseManifest(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->cut_short);
  EXPECT_EQ(read->changes.size(), 2u);
  EXPECT_FALSE(read->end_code);
  EXPECT_TRUE(read->withdrawn.empty());
}

// The manifest lies in the machine directory, where anyone who can write
// there can change it: no name in it may lead out of its directory, and a
// kept name is one only the program gives.
TEST(KeepingManifest, ANameThatWouldLeaveItsDirectoryEndsTheManifest) {
  const std::string start = "vexafix-undo 1\nrun 1 a\n";
  const std::string copy =
      "copy 1 C VEXA MODA.DLL .vexafix-MODA.DLL.a-1.kept 1 - 2 00000000 C:\\M\n";
  ASSERT_EQ(ParseManifest(start + copy)->changes.size(), 1u);
  for (const std::string& bad : {
           std::string("copy 1 C VEXA ../MODA.DLL .vexafix-MODA.DLL.a-1.kept 1 - 2 00000000 M\n"),
           std::string("copy 1 C VEXA .. .vexafix-MODA.DLL.a-1.kept 1 - 2 00000000 M\n"),
           std::string("copy 1 C VEXA MODA.DLL ../../etc/passwd 1 - 2 00000000 M\n"),
           std::string("copy 1 C VEXA MODA.DLL MODA.DLL 1 - 2 00000000 M\n"),
           std::string(
               "copy 1 C VEXA/../.. MODA.DLL .vexafix-MODA.DLL.a-1.kept 1 - 2 00000000 M\n"),
           std::string("copy 1 C /etc MODA.DLL .vexafix-MODA.DLL.a-1.kept 1 - 2 00000000 M\n"),
           std::string("drop C VEXA .vexafix-A.a-1.kept/../../x\n"),
           std::string("level 1 C VEXA a/b 0 % % 1 0 1 0 - - 444 1.000000000 1.000000000 M\n"),
       }) {
    SCOPED_TRACE(bad);
    const auto read = ParseManifest(start + copy + bad + "end 0\n");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->cut_short);
    EXPECT_EQ(read->changes.size(), 1u);
    EXPECT_TRUE(read->dropped.empty());
    EXPECT_FALSE(read->end_code);
  }
}

TEST(KeepingManifest, ATextThatIsNoManifestIsRefused) {
  EXPECT_FALSE(ParseManifest(""));
  EXPECT_FALSE(ParseManifest("vexafix-undo 1\n"));  // no run line
  EXPECT_FALSE(ParseManifest("vexafix-undo 2\nrun 1 a\n"));
  EXPECT_FALSE(ParseManifest("some other file\nrun 1 a\n"));
  EXPECT_TRUE(ParseManifest("vexafix-undo 1\nrun 1 a\n"));
}

}  // namespace
}  // namespace vexa::host::keeping
