/*
 * Replays saved fuzz inputs as ordinary tests, one for each target. The table at the end pairs a
 * directory name with a fuzz body; the test passes both to Replay, which runs the body over the
 * files found and returns how many there were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_bodies.h"

namespace vexa::fuzz {
namespace {

// Every file of corpus/NAME and crashes/NAME, run through the fuzz body: a
// finding aborts the test program, so a regression cannot pass unnoticed.
int Replay(const std::string& name, void (*body)(const uint8_t*, size_t)) {
  int count = 0;
  for (const char* kind : {"corpus", "crashes"}) {
    const std::filesystem::path dir = std::filesystem::path(VEXA_FUZZ_DIR) / kind / name;
    // A target may have only one of the two directories; with neither, the count stays 0.
    if (!std::filesystem::exists(dir)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the runs repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration. An empty file
      // gives size 0, and data() may then be null.
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      SCOPED_TRACE(file.string());
      body(bytes.data(), bytes.size());
      ++count;
    }
  }
  return count;
}

struct Target {
  const char* name;
  void (*body)(const uint8_t*, size_t);
};

void PrintTo(const Target& target, std::ostream* os) {
  *os << target.name;
}

class FuzzReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplayTest, SavedInputsPass) {
  // Without a file to run, a misspelt or moved directory would pass unnoticed.
  EXPECT_GT(Replay(GetParam().name, GetParam().body), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest,
                         ::testing::Values(Target{"unpack", UnpackOne},
                                           Target{"roundtrip", RoundTripOne},
                                           Target{"syslevel", SysLevelOne}, Target{"rpd", RpdOne},
                                           Target{"config", ConfigOne}, Target{"kernel", KernelOne},
                                           Target{"machine_conf", MachineConfOne},
                                           Target{"keys", KeysOne},
                                           Target{"typed_line", TypedLineOne}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::fuzz
