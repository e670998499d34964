// The binder is run as the build runs it, on small texts of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Each test works in a temporary directory of its own, so runs side by side do not meet in the
// same files.
class MsgBind : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "msgbind-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds the
    // real name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Result {
    // The exit code, or -1 when the shell did not end normally.
    int status;
    std::string errors;
    // True if either of the two outputs is there, so a failed run must leave neither behind.
    bool output_exists;
    std::string output;
    std::string names;
  };

  // Writes the texts, runs the binder through the shell with its error output sent to a file, and
  // reads back whatever it left. The outputs are read only if they exist, so after a refusal both
  // texts stay empty.
  Result Bind(const std::string& texts, bool stale_output = false) {
    const fs::path input = dir_ / "texts.txt", output = dir_ / "out.cpp", names = dir_ / "names.h",
                   log = dir_ / "err.txt";
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the binder starts. Binary mode keeps the line ends as given.
    std::ofstream(input, std::ios::binary) << texts;
    if (stale_output) {
      std::ofstream(output) << "stale";
      std::ofstream(names) << "stale";
    }
    const std::string command = std::string(VEXA_MSGBIND) + " '" + input.string() + "' '" +
                                output.string() + "' '" + names.string() + "' 2>'" + log.string() +
                                "'";
    const int raw = std::system(command.c_str());
    Result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read(log),
                  fs::exists(output) || fs::exists(names), "", ""};
    if (fs::exists(output)) result.output = Read(output);
    if (fs::exists(names)) result.names = Read(names);
    return result;
  }

  // The bytes of the block in a generated source.
  static std::vector<unsigned> Bytes(const std::string& source) {
    std::vector<unsigned> bytes;
    // Takes the two hex digits after each 0x, which relies on the source using 0x for the block's
    // bytes alone. The size check in the binding test would show a stray one.
    for (size_t at = 0; (at = source.find("0x", at)) != std::string::npos; at += 2) {
      bytes.push_back(static_cast<unsigned>(std::stoul(source.substr(at + 2, 2), nullptr, 16)));
    }
    return bytes;
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(MsgBind, RefusesFaultyTextsNamingTheLineAndLeavesNoOutput) {
  struct Case {
    const char* what;
    std::string texts;
    std::string error;  // expected in the message, with its line
  };
  const std::vector<Case> cases = {
      {"a number used twice", "@message 5 I A\nA\n@end\n\n@message 5 E B\nB\n@end\n",
       "texts.txt:5: error: message 5 is defined twice"},
      {"a bad type letter", "# one\n@message 7 X A\nA\n@end\n", "texts.txt:2: error: type letter"},
      {"a missing type letter", "@message 7\nA\n@end\n", "texts.txt:1: error: type letter"},
      {"a missing name", "@message 7 I\nA\n@end\n", "texts.txt:1: error: message 7 needs a name"},
      {"a name that is no constant", "@message 7 I seven-up\nA\n@end\n",
       "texts.txt:1: error: message 7 needs a name"},
      {"a name used twice", "@message 5 I Same\nA\n@end\n@message 6 I Same\nB\n@end\n",
       "texts.txt:4: error: name Same is already message 5"},
      {"words after the name", "@message 7 I Seven up\nA\n@end\n",
       "texts.txt:1: error: unexpected \"up\""},
      {"a character outside the code page", "@message 7 I A\nPrice: 5 \xE2\x82\xAC\n@end\n",
       "texts.txt:2: error: character \"\xE2\x82\xAC\" has no code page 437 form"},
      {"malformed UTF-8", "@message 7 I A\nA\xC3\n@end\n", "texts.txt:2: error:"},
      {"a trailing blank", "@message 7 I A\nA \n@end\n",
       "texts.txt:2: error: line ends in a blank"},
      {"a tab", "@message 7 I A\nA\tB\n@end\n", "texts.txt:2: error: tab"},
      {"a block left open", "@message 7 I A\nA\n", "texts.txt:1: error: message 7 has no \"@end\""},
      {"a number beyond 16 bits", "@message 65536 I A\nA\n@end\n", "texts.txt:1: error:"},
      {"text outside a block", "A\n", "texts.txt:1: error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Old outputs are planted first, so the check below shows that a refused run removes them and
    // does not merely write nothing.
    const Result result = Bind(c.texts, /*stale_output=*/true);
    EXPECT_NE(result.status, 0);
    // The status alone would not do, since a crash is not 0 either; the message has to name the
    // fault and its line.
    EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    EXPECT_FALSE(result.output_exists);
  }
}

TEST_F(MsgBind, BindsTheSameTextsToTheSameSource) {
  // Message 9 comes before 2 so that the sorting is put to the test. The closing mark of message 2
  // follows its text on the same line, which leaves that text without a line break.
  const std::string texts =
      "# comment\n@message 9 E Bee\nB\n@end\n@message 2 I Ay\nA \xE2\x95\x90@end\n";
  const Result first = Bind(texts);
  ASSERT_EQ(first.status, 0) << first.errors;
  // CR LF line ends in the texts bind the same block.
  std::string crlf;
  for (char c : texts) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Result second = Bind(crlf);
  ASSERT_EQ(second.status, 0) << second.errors;
  EXPECT_EQ(first.output, second.output);
  // Records in ascending number: 2 ("A", a blank, a double line, no line
  // break), then 9 (an error, "B" CR LF).
  const std::vector<unsigned> bytes = Bytes(first.output);
  // 59 bytes of header, 2 for the count, 4 for two offsets and 8 for each of the two records make
  // 81.
  ASSERT_EQ(bytes.size(), 81u);
  // Starts at the last three header bytes. Then come the count 2 and the offsets 65 and 73: the
  // first record follows the table at 59 + 2 + 4, the second 8 bytes later.
  const std::vector<unsigned> tail(bytes.begin() + 56, bytes.end());
  EXPECT_EQ(tail, (std::vector<unsigned>{'F', 'I', 'X', 2,    0, 65, 0, 73, 0,   2,   0,    4,   0,
                                         'I', 'A', ' ', 0xCD, 9, 0,  4, 0,  'E', 'B', 0x0D, 0x0A}));
  // Each message is named by a constant of its number.
  EXPECT_NE(first.names.find("inline constexpr int kAy = 2;"), std::string::npos) << first.names;
  EXPECT_NE(first.names.find("inline constexpr int kBee = 9;"), std::string::npos) << first.names;
}

}  // namespace
}  // namespace vexa
