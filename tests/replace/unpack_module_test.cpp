#include "replace/unpack_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/memory_disk.h"
#include "tests/support/scripted_keys.h"

namespace vexa {
namespace {

using ::testing::ElementsAre;
using testing::MemoryDisk;
using testing::RefusingMemory;

std::string Header() {
  return std::string("\xA5\x96", 2) + std::string(21, '\0');
}

// Codes packed two to three bytes; an odd count ends with a two-byte group.
std::string Codes(const std::vector<uint16_t>& codes) {
  std::string out;
  for (size_t i = 0; i < codes.size(); i += 2) {
    const uint16_t a = codes[i];
    const uint16_t b = i + 1 < codes.size() ? codes[i + 1] : 0;
    out.push_back(static_cast<char>(a >> 4));
    out.push_back(static_cast<char>((a & 0x0F) << 4 | b >> 8));
    if (i + 1 < codes.size()) out.push_back(static_cast<char>(b & 0xFF));
  }
  return out;
}

std::vector<uint16_t> Literals(const std::string& bytes) {
  std::vector<uint16_t> codes;
  for (char c : bytes) codes.push_back(static_cast<uint8_t>(c) + 1);
  return codes;
}

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) * 2654435761u >> 13);
  return s;
}

struct Fixture {
  MemoryDisk disk;
  RefusingMemory memory;
  Handle source = 0;
  Handle target = 0;

  explicit Fixture(const std::string& source_bytes) {
    disk.AddFile("C:\\ZORTEMP\\MOD.DLL", source_bytes).AddFile("C:\\MOD.DLL", "old contents");
    source = disk.Open("C:\\ZORTEMP\\MOD.DLL");
    target = disk.Open("C:\\MOD.DLL", OpenAction::kTruncateExisting);
  }
  uint16_t Unpack() { return UnpackModule(disk, memory, source, target); }
  const std::string& Written() const { return disk.Contents("C:\\MOD.DLL"); }
};

TEST(UnpackCopyTest, PlainSourcesAreCopiedInBlocksWithAnEmptyReadAndWriteAfterAFullOne) {
  struct Case {
    size_t size;
    std::vector<uint32_t> reads;
    std::vector<uint32_t> writes;
  };
  const std::vector<Case> cases = {
      {0, {0}, {0}},
      {1, {1}, {1}},
      {8191, {8191}, {8191}},
      {8192, {8192, 0}, {8192, 0}},
      {8193, {8192, 1}, {8192, 1}},
      {16384, {8192, 8192, 0}, {8192, 8192, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = Pattern(c.size);
    Fixture f(bytes);
    EXPECT_EQ(f.Unpack(), unpack::kDone);
    EXPECT_EQ(f.Written(), bytes);
    EXPECT_EQ(f.disk.Reads(f.source), c.reads);
    EXPECT_EQ(f.disk.Writes(f.target), c.writes);
    EXPECT_EQ(f.memory.allocations(), 1);
    EXPECT_EQ(f.memory.live_blocks(), 0);
  }
}

TEST(UnpackCopyTest, OnlyTheTwoSignatureBytesAtTheStartMarkAPackedModule) {
  for (const std::string& bytes :
       {std::string("\xA5"), std::string("\xA5\x97rest"), std::string("\x96\xA5rest"),
        Pattern(9000).replace(8192, 2, "\xA5\x96")}) {
    Fixture f(bytes);
    EXPECT_EQ(f.Unpack(), unpack::kDone);
    EXPECT_EQ(f.Written(), bytes);
  }
}

TEST(UnpackPackedTest, DecodesTheReferenceStreams) {
  struct Case {
    std::string stream;
    std::string output;
  };
  const std::vector<Case> cases = {
      // 0x042 0x043 0x101 0: "AB" and then entry 257, "AB".
      {std::string("\x04\x20\x43\x10\x10\x00", 6), "ABAB"},
      // 0x042 0x101 and the end code opening a two-byte group: 257 is the
      // entry completed in the same step.
      {std::string("\x04\x21\x01\x00\x00", 5), "AAA"},
      {std::string("\x00\x00", 2), ""},
  };
  for (const Case& c : cases) {
    Fixture f(Header() + std::string(c.stream.data(), c.stream.size()));
    EXPECT_EQ(f.Unpack(), unpack::kDone);
    EXPECT_EQ(f.Written(), c.output);
    EXPECT_EQ(f.disk.Writes(f.target), std::vector<uint32_t>{uint32_t(c.output.size())});
  }
}

TEST(UnpackPackedTest, NothingAfterTheEndCodeIsReadOrWritten) {
  // The end code sits in the first block; what follows it in the file,
  // garbage and a second block, is never asked for.
  std::string file = Header() + Codes({0x42, 0x43, 0}) + Pattern(12000);
  Fixture f(file);
  EXPECT_EQ(f.Unpack(), unpack::kDone);
  EXPECT_EQ(f.Written(), "AB");
  EXPECT_THAT(f.disk.Reads(f.source), ElementsAre(8192));
}

TEST(UnpackPackedTest, AFullDictionaryReusesItsOldestLeavesInOrder) {
  // 3842 literals: the 3839th defines entry 4095, the 3840th reuses entry
  // 257 for its own string and the next byte, the 3841st reuses 258.
  const std::string literals = Pattern(3842, 5);
  std::vector<uint16_t> codes = Literals(literals);
  codes.push_back(257);
  codes.push_back(258);
  codes.push_back(0);
  Fixture f(Header() + Codes(codes));
  EXPECT_EQ(f.Unpack(), unpack::kDone);
  EXPECT_EQ(f.Written(), literals + literals.substr(3839, 2) + literals.substr(3840, 2));
}

TEST(UnpackPackedTest, EntriesEachBuiltOnTheLastGiveTheLongestChainsAndALoneLeaf) {
  // "A", then each code names the entry just defined: entry 256 + j is j
  // times "A", every entry but the newest has a child, and the 3839th code
  // leaves 4095 as the only leaf. Reusing the only leaf empties the queue
  // and makes its prefix the next one: "B" reuses 4095 and frees 4094, and
  // from then on each code names the entry just defined again, which
  // reuses the one freed before it.
  std::vector<uint16_t> codes = {0x42};
  for (uint16_t c = 257; c <= 4094; ++c) codes.push_back(c);
  for (uint16_t c : {0x43, 4095, 4094, 4093, 4092, 0}) codes.push_back(c);
  Fixture f(Header() + Codes(codes));
  EXPECT_EQ(f.Unpack(), unpack::kDone);
  const size_t as = size_t{3839} * 3840 / 2;
  ASSERT_EQ(f.Written().size(), as + 15);
  EXPECT_EQ(f.Written().find_first_not_of('A'), as);
  EXPECT_EQ(f.Written().substr(as), std::string(15, 'B'));
}

TEST(UnpackPackedTest, AnOutputOfOneBlockGivesAFullWriteAndThenAnEmptyOne) {
  std::vector<uint16_t> codes = Literals(Pattern(8192));
  codes.push_back(0);
  Fixture f(Header() + Codes(codes));
  EXPECT_EQ(f.Unpack(), unpack::kDone);
  EXPECT_EQ(f.Written(), Pattern(8192));
  EXPECT_THAT(f.disk.Writes(f.target), ElementsAre(8192, 0));
}

TEST(UnpackPackedTest, AGroupMaySpanTwoBlocks) {
  // After the 23 header bytes, groups start at offsets 2 mod 3: the block
  // boundary at 16384 cuts a group after two bytes, the one at 24576 after
  // one. The counts put the last groups, the end code among them, right at
  // those boundaries.
  for (size_t count : {10905u, 10906u, 10907u, 10908u, 16367u, 16368u, 16369u, 16370u, 16371u}) {
    SCOPED_TRACE(count);
    const std::string literals = Pattern(count, 9);
    std::vector<uint16_t> codes = Literals(literals);
    codes.push_back(0);
    Fixture f(Header() + Codes(codes));
    EXPECT_EQ(f.Unpack(), unpack::kDone);
    EXPECT_EQ(f.Written(), literals);
  }
}

TEST(UnpackPackedTest, SmallReadsStillFindTheStreamAfterTheHeader) {
  // A source that hands out a few bytes per read: the header and the groups
  // then span many blocks.
  for (uint32_t limit : {2u, 5u, 22u}) {
    SCOPED_TRACE(limit);
    Fixture f(Header() + Codes({0x42, 0x43, 0x101, 0x102, 0}));
    f.disk.LimitReads(limit);
    EXPECT_EQ(f.Unpack(), unpack::kDone);
    EXPECT_EQ(f.Written(), "ABABBA");
  }
}

TEST(UnpackMalformedTest, CorruptStreamsEndWithTheSourceErrorAndNoPartialBlock) {
  std::vector<uint16_t> full_then_self = Literals(Pattern(3839, 3));
  full_then_self.push_back(257);  // the 3840th code would redefine 257 as itself
  struct Case {
    const char* what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"signature alone", "\xA5\x96"},
      {"header cut short", Header().substr(0, 10)},
      {"header and no stream", Header()},
      {"no end code", Header() + Codes({0x42, 0x43})},
      {"first code of a group without its second byte", Header() + Codes({0x42, 0x43}) + "\x04"},
      {"second code of a group without its third byte", Header() + "\x04\x20"},
      {"an entry before any is defined", Header() + Codes({0x101, 0})},
      {"the entry this code defines", Header() + Codes({0x42, 0x102, 0})},
      {"the highest code when few are defined", Header() + Codes({0x42, 0xFFF, 0})},
      {"the oldest leaf that this code reuses", Header() + Codes(full_then_self)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.file);
    EXPECT_EQ(f.Unpack(), unpack::kSourceError);
    EXPECT_EQ(f.Written(), "");
    EXPECT_TRUE(f.disk.Writes(f.target).empty());
    // One empty read at most: the decoder does not keep asking at the end.
    const auto reads = f.disk.Reads(f.source);
    EXPECT_LE(std::count(reads.begin(), reads.end(), 0u), 1);
    EXPECT_EQ(f.memory.live_blocks(), 0);
  }
}

TEST(UnpackMalformedTest, FullBlocksDecodedBeforeTheFaultStayWritten) {
  // Literals and no end code: the stream stops short after two full blocks.
  Fixture f(Header() + Codes(Literals(Pattern(8192 * 2 + 100))));
  EXPECT_EQ(f.Unpack(), unpack::kSourceError);
  EXPECT_EQ(f.Written(), Pattern(8192 * 2 + 100).substr(0, 8192 * 2));
}

TEST(UnpackFaultTest, ARefusedWorkAreaGives53WithNothingReadOrWritten) {
  for (const std::string& source : {Pattern(100), Header() + Codes({0x42, 0})}) {
    Fixture f(source);
    f.memory.RefuseAll();
    EXPECT_EQ(f.Unpack(), unpack::kNoWorkArea);
    EXPECT_TRUE(f.disk.calls().empty());
    EXPECT_EQ(f.memory.live_blocks(), 0);
  }
}

TEST(UnpackFaultTest, TheWorkAreaIsOneBlockUnder64KilobytesPerCall) {
  struct SizeRecorder final : Memory {
    std::vector<uint32_t> sizes;
    HeapMemory heap;
    std::byte* AllocateBlock(uint32_t size) override {
      sizes.push_back(size);
      return heap.AllocateBlock(size);
    }
    void FreeBlock(std::byte* block) override { heap.FreeBlock(block); }
  } memory;
  Fixture f(Header() + Codes({0x42, 0}));
  EXPECT_EQ(UnpackModule(f.disk, memory, f.source, f.target), unpack::kDone);
  ASSERT_EQ(memory.sizes.size(), 1u);
  EXPECT_GT(memory.sizes[0], 0u);
  EXPECT_LT(memory.sizes[0], 65536u);
}

TEST(UnpackFaultTest, AReadFailureGives54AndDropsTheUnwrittenPart) {
  // The first block decodes to fewer than 8192 bytes; the second read fails.
  std::vector<uint16_t> codes = Literals(Pattern(7000));
  codes.push_back(0);
  {
    Fixture f(Header() + Codes(codes));
    f.disk.FailRead(f.source, 2);
    EXPECT_EQ(f.Unpack(), unpack::kSourceError);
    EXPECT_EQ(f.Written(), "");
    EXPECT_TRUE(f.disk.Writes(f.target).empty());
    EXPECT_EQ(f.disk.Reads(f.source).size(), 2u);  // no read after the failed one
    EXPECT_EQ(f.memory.live_blocks(), 0);
  }
  {
    Fixture f(Pattern(20000));
    f.disk.FailRead(f.source, 2);
    EXPECT_EQ(f.Unpack(), unpack::kSourceError);
    EXPECT_EQ(f.Written(), Pattern(8192));
    EXPECT_EQ(f.disk.Reads(f.source).size(), 2u);
  }
}

TEST(UnpackFaultTest, WriteFailuresAndShortWritesStopAtOnce) {
  std::vector<uint16_t> codes = Literals(Pattern(30000));
  codes.push_back(0);
  const std::string packed = Header() + Codes(codes);
  const std::string plain = Pattern(30000);
  struct Case {
    const char* what;
    bool packed;
    bool short_write;
    uint16_t result;
  };
  for (const Case& c : {Case{"packed, failed", true, false, unpack::kTargetError},
                        Case{"packed, short", true, true, unpack::kDiskFull},
                        Case{"copy, failed", false, false, unpack::kTargetError},
                        Case{"copy, short", false, true, unpack::kDiskFull}}) {
    SCOPED_TRACE(c.what);
    Fixture f(c.packed ? packed : plain);
    if (c.short_write) {
      f.disk.ShortWrite(f.target, 2, 100);
    } else {
      f.disk.FailWrite(f.target, 2);
    }
    EXPECT_EQ(f.Unpack(), c.result);
    EXPECT_EQ(f.Written(), plain.substr(0, c.short_write ? 8192 + 100 : 8192));
    // The faulty write was the last call of all: no read and no write after.
    ASSERT_FALSE(f.disk.calls().empty());
    EXPECT_TRUE(f.disk.calls().back().write);
    EXPECT_EQ(f.disk.Writes(f.target).size(), 2u);
    EXPECT_EQ(f.memory.live_blocks(), 0);
  }
}

TEST(UnpackFaultTest, AShortFinalWriteIsTheDiskFullResultToo) {
  Fixture f(Header() + Codes({0x42, 0x43, 0x101, 0}));
  f.disk.ShortWrite(f.target, 1, 3);
  EXPECT_EQ(f.Unpack(), unpack::kDiskFull);
  EXPECT_EQ(f.Written(), "ABA");
}

}  // namespace
}  // namespace vexa
