#include "tools/pack_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "replace/unpack_module.h"
#include "tests/support/memory_disk.h"

namespace vexa {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromString(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

testing::Unpacked Unpack(const Bytes& file) {
  return testing::UnpackInMemory({reinterpret_cast<const char*>(file.data()), file.size()});
}

struct PackedSizes {
  size_t greedy = 0;
  size_t planned = 0;
};

// Each parse on its own unpacks to the input through the installer's
// decoder.
PackedSizes ExpectRoundTrip(const Bytes& data) {
  PackedSizes sizes;
  for (const pack::Parse parse : {pack::Parse::kGreedy, pack::Parse::kPlanned}) {
    SCOPED_TRACE(parse == pack::Parse::kGreedy ? "greedy" : "planned");
    const Bytes packed = pack::PackModule(data, parse);
    const testing::Unpacked got = Unpack(packed);
    EXPECT_EQ(got.result, unpack::kDone);
    EXPECT_EQ(got.written.size(), data.size());
    // Compared as one string, so that a failure does not print megabytes.
    EXPECT_TRUE(got.written == std::string(data.begin(), data.end()));
    (parse == pack::Parse::kGreedy ? sizes.greedy : sizes.planned) = packed.size();
  }
  return sizes;
}

// What vexapack writes: the shorter of the two, which unpacks to the input.
void ExpectTheShorterKept(const Bytes& data, const PackedSizes& sizes) {
  const Bytes packed = pack::PackModule(data);
  EXPECT_EQ(packed.size(), std::min(sizes.greedy, sizes.planned));
  EXPECT_TRUE(Unpack(packed).written == std::string(data.begin(), data.end()));
}

// At most `limit` bytes, read in one go: the test program under the
// sanitizers is over 100 MB.
Bytes ReadHostFile(const std::filesystem::path& path, size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::min<uintmax_t>(std::filesystem::file_size(path), limit));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Every source and build file of the project, in a fixed order: real text.
Bytes ProjectText() {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"replace", "platform", "console", "run", "tests", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(VEXA_SOURCE_DIR) / dir)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".txt")) {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  Bytes text;
  for (const auto& f : files) {
    const Bytes b = ReadHostFile(f);
    text.insert(text.end(), b.begin(), b.end());
  }
  return text;
}

TEST(PackModuleTest, TheEncoderWritesTheReferenceStreams) {
  EXPECT_EQ(pack::PackStream(FromString("ABAB")),
            FromString(std::string("\x04\x20\x43\x10\x10\x00", 6)));
  EXPECT_EQ(pack::PackStream(FromString("AAA")),
            FromString(std::string("\x04\x21\x01\x00\x00", 5)));
  EXPECT_EQ(pack::PackStream({}), FromString(std::string("\x00\x00", 2)));
}

TEST(PackModuleTest, RealDataRoundTripsAndThePlannedParseIsShorter) {
  const Bytes text = ProjectText();
  ASSERT_GT(text.size(), 100000u);  // enough codes to recycle the dictionary many times
  const PackedSizes text_sizes = ExpectRoundTrip(text);
  // The planned stream was about 0.92 of the greedy one when this was written.
  EXPECT_LT(text_sizes.planned, text_sizes.greedy * 95 / 100);
  ExpectTheShorterKept(text, text_sizes);
  // The running test program: a real binary.
  const Bytes binary = ReadHostFile("/proc/self/exe", 3 << 20);
  ASSERT_GT(binary.size(), 100000u);
  const PackedSizes binary_sizes = ExpectRoundTrip(binary);
  EXPECT_LT(binary_sizes.planned, binary_sizes.greedy);
}

TEST(PackModuleTest, SyntheticDataRoundTripsThroughTheDecoder) {
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    Bytes data;
  };
  std::vector<Case> cases;
  {
    Bytes random(1 << 20);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    cases.push_back({"random bytes", random});
  }
  cases.push_back({"one byte repeated", Bytes(1 << 20, 'x')});
  {
    // Runs of random length and byte: long chains, often cut short.
    Bytes runs;
    while (runs.size() < (1 << 20))
      runs.insert(runs.end(), rng() % 5000, static_cast<uint8_t>(rng() % 3));
    cases.push_back({"runs", runs});
  }
  {
    // Few symbols: the dictionary grows deep and its leaves are recycled
    // while their prefixes are still in use.
    Bytes small_alphabet(400000);
    for (auto& b : small_alphabet) b = "ab"[rng() % 2];
    cases.push_back({"two symbols", small_alphabet});
  }
  {
    Bytes repeats;
    Bytes piece(777);
    for (auto& b : piece) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < 600; ++i) {
      repeats.insert(repeats.end(), piece.begin(), piece.end());
      piece[rng() % piece.size()] ^= 0x5A;
    }
    cases.push_back({"slowly changing repeats", repeats});
  }
  for (size_t n : {0u, 1u, 2u, 3u, 8191u, 8192u, 8193u, 3839u, 3840u, 3841u}) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4);
    cases.push_back({"small", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " " << c.data.size());
    ExpectRoundTrip(c.data);
  }
}

TEST(PackModuleTest, ManySmallInputsRoundTrip) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    Bytes b(rng() % 20000);
    const unsigned alphabet = 1 + rng() % 256;
    for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
    SCOPED_TRACE(i);
    ExpectRoundTrip(b);
  }
}

// Slices of real data whose dictionary fills within their first half, at a
// different point each time: from there every code reuses a leaf, an entry
// the plan counts on may be the one reused before its code is put, and a
// code may not be the slot it redefines.
TEST(PackModuleTest, EveryParseDecodesAcrossTheFillingOfTheDictionary) {
  const Bytes text = ProjectText();
  const Bytes binary = ReadHostFile("/proc/self/exe", 1 << 20);
  for (const Bytes* source : {&text, &binary}) {
    for (size_t start = 0; start < 60 * 4099; start += 4099) {
      ASSERT_LT(start + 32768, source->size());
      const Bytes slice(source->begin() + static_cast<ptrdiff_t>(start),
                        source->begin() + static_cast<ptrdiff_t>(start + 32768));
      SCOPED_TRACE(::testing::Message()
                   << (source == &text ? "text" : "binary") << " at " << start);
      ExpectRoundTrip(slice);
    }
  }
}

// Short patterns, each repeated: the longest entry at one point is often
// one that the codes just put defined, which a plan made before them does
// not hold. The plan must notice and plan again, or it takes the pattern a
// byte or two at a time while the greedy parse takes ever longer entries.
TEST(PackModuleTest, ThePlanTakesTheEntriesItsOwnCodesDefine) {
  std::mt19937 rng(5);
  for (const size_t period : {1u, 2u, 3u, 4u, 8u}) {
    SCOPED_TRACE(period);
    Bytes data;
    while (data.size() < 200000) {
      Bytes piece(period);
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      const size_t repeats = 10 + rng() % 200;
      for (size_t r = 0; r < repeats; ++r) data.insert(data.end(), piece.begin(), piece.end());
    }
    const PackedSizes sizes = ExpectRoundTrip(data);
    EXPECT_LT(sizes.planned, sizes.greedy * 105 / 100);
    // Here the greedy stream is sometimes the shorter.
    ExpectTheShorterKept(data, sizes);
  }
}

TEST(PackModuleTest, TheHeaderRecordsSizeAndChecksums) {
  const Bytes data = FromString("the quick brown fox jumps over the lazy dog");
  const Bytes packed = pack::PackModule(data);
  ASSERT_EQ(packed[0], 0xA5);
  ASSERT_EQ(packed[1], 0x96);
  const auto header = pack::ReadHeader(packed);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->original_size, data.size());
  EXPECT_EQ(header->original_crc, pack::Crc32(data));
  EXPECT_EQ(header->stream_size, packed.size() - 23);
  EXPECT_EQ(header->stream_crc, pack::Crc32({packed.data() + 23, packed.size() - 23}));
  // The check value of zip's CRC-32.
  EXPECT_EQ(pack::Crc32(FromString("123456789")), 0xCBF43926u);

  // A header changed in transit, or written by another packer, is not ours.
  for (size_t at = 2; at < 23; ++at) {
    Bytes damaged = packed;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(pack::ReadHeader(damaged).has_value()) << at;
  }
  Bytes foreign = packed;
  std::fill(foreign.begin() + 2, foreign.begin() + 23, 0);
  EXPECT_FALSE(pack::ReadHeader(foreign).has_value());
  // Other packers' headers do not matter to the installer.
  EXPECT_EQ(Unpack(foreign).written, std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace vexa
