// The packing tool as a user runs it: a real process on real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class VexapackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vexapack-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Exit code; stderr is kept in err_.
  int Run(const std::string& args) {
    const std::string err = Path("stderr.txt");
    const int status =
        std::system((std::string(VEXAPACK) + " " + args + " >/dev/null 2>" + err).c_str());
    err_ = Read("stderr.txt");
    fs::remove(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Nothing but the named files: no temporary file left behind.
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string err_;
};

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
  EXPECT_EQ(Entries(), 4u);
}

TEST_F(VexapackTest, FailuresSayOneLineAndLeaveTheTargetAsItWas) {
  Write("mod.dll", Sample());
  ASSERT_EQ(Run("pack " + Path("mod.dll") + " " + Path("mod.pak")), 0);
  const std::string packed = Read("mod.pak");
  Write("cut.pak", packed.substr(0, packed.size() / 2));
  std::string flipped = packed;
  flipped[flipped.size() / 2] ^= 0x10;
  Write("flipped.pak", flipped);
  std::string relabelled = packed;
  relabelled[7] ^= 0x01;  // header: the size field
  Write("relabelled.pak", relabelled);
  Write("target", "the old target");

  for (const std::string& args :
       {"unpack " + Path("cut.pak") + " " + Path("target"),
        "unpack " + Path("flipped.pak") + " " + Path("target"),
        "unpack " + Path("missing.pak") + " " + Path("target"),
        "pack " + Path("missing.dll") + " " + Path("target"),
        "pack " + dir_.string() + " " + Path("target"), "check " + Path("cut.pak"),
        "check " + Path("flipped.pak"), "check " + Path("mod.dll"),
        "pack " + Path("mod.dll") + " " + Path("no/such/dir/target")}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(err_.rfind("vexapack: ", 0), 0u) << err_;
    EXPECT_EQ(Read("target"), "the old target");
    EXPECT_EQ(Entries(), 6u);
  }
  // A header that no longer matches the header check is taken as another
  // packer's: the stream still decodes, and nothing is claimed about it.
  EXPECT_EQ(Run("check " + Path("relabelled.pak")), 0) << err_;
  EXPECT_NE(Run(""), 0);
}

}  // namespace
