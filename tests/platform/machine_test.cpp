/*
 * Checks how machine.conf text becomes a machine description, and how code pages 437 and 932
 * supply letter casing and lead-byte ranges. The parsing tests hand text straight to
 * ParseMachineConf, which gives either the values or a one-line message. The loading tests put a
 * file into a TestMachine directory and go through LoadMachineInfo, which puts the path in front
 * of that message. The casing tests fill a 256-byte table and let QueryCaseMap replace its bytes
 * in place. Each test builds its own objects, so none depends on another having run first.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/codepage.h"
#include "tests/support/test_machine.h"

namespace vexa {
namespace {

// An empty text succeeds, because each key has a default. LoadMachineInfo falls back on defaults
// too when the directory has no machine.conf.
TEST(MachineConf, EmptyTextGivesTheDefaultMachine) {
  auto info = ParseMachineConf("");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->adapter_type, 3);
  EXPECT_EQ(info->display_type, 4);
  EXPECT_EQ(info->adapter_memory, 262144u);
  EXPECT_EQ(info->machine_model, 0xF8);
  EXPECT_EQ(info->machine_submodel, 0);
  EXPECT_EQ(info->codepage, 437);
}

// Every value here differs from its default, so a key that was skipped would show up: 2 against 3,
// 1 against 4, 65536 against 262144. The text also mixes a CRLF ending, leading blanks, a comment
// after a value, an empty line and both spellings of the hex prefix.
TEST(MachineConf, ReadsEveryKeyInDecimalAndHexWithComments) {
  auto info = ParseMachineConf(
      "# a class A machine\r\n"
      "  adapter_type = 0x2   # EGA\n"
      "display_type=1\n"
      "\n"
      "adapter_memory = 0X10000\n"
      "machine_model = 0xfc\n"
      "machine_submodel = 4\n"
      "codepage = 932\n");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->adapter_type, 2);
  EXPECT_EQ(info->display_type, 1);
  EXPECT_EQ(info->adapter_memory, 65536u);
  EXPECT_EQ(info->machine_model, 0xFC);
  EXPECT_EQ(info->machine_submodel, 4);
  EXPECT_EQ(info->codepage, 932);
}

TEST(MachineConf, RejectsBadLinesNamingTheLine) {
  struct Case {
    const char* text;
    const char* expected;  // a part of the message
  };
  const Case cases[] = {
      {"colour = 1\n", "line 1: unknown key 'colour'"},
      {"\n# x\nadapter_type 3\n", "line 3: expected 'key = value'"},
      {"adapter_type = three\n", "line 1: 'three' is not a number"},
      {"adapter_type = 3x\n", "'3x' is not a number"},
      {"adapter_type = -1\n", "'-1' is not a number"},
      {"adapter_type =\n", "'' is not a number"},
      {"adapter_type = 0x\n", "'0x' is not a number"},
      {"machine_model = 256\n", "machine_model 256 is out of range"},
      {"adapter_type = 0x10000\n", "adapter_type 0x10000 is out of range"},
      {"adapter_memory = 4294967296\n", "out of range"},
      {"codepage = 850\n", "codepage 850 is not supported"},
      {"codepage = 437\ncodepage = 932\n", "line 2: 'codepage' is given twice"},
  };
  for (const Case& c : cases) {
    auto info = ParseMachineConf(c.text);
    ASSERT_FALSE(info.has_value()) << c.text;
    EXPECT_NE(info.error().find(c.expected), std::string::npos) << info.error();
    EXPECT_EQ(info.error().find('\n'), std::string::npos) << "one line: " << info.error();
  }
}

// The three loads share one directory and go in order: no file, a good file, then a bad one that
// takes its place.
TEST(MachineConf, LoadsFromTheMachineDirectoryOrGivesDefaults) {
  testing::TestMachine machine;
  auto defaults = LoadMachineInfo(machine.dir());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->codepage, 437);

  machine.Conf("codepage = 932\n");
  auto loaded = LoadMachineInfo(machine.dir());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->codepage, 932);

  machine.Conf("codepage = 1\n");
  auto bad = LoadMachineInfo(machine.dir());
  ASSERT_FALSE(bad.has_value());
  // Finding the prefix with rfind at position 0 means that the message starts with it, so the path
  // has to come first.
  EXPECT_EQ(bad.error().rfind(machine.dir() + "/machine.conf line 1:", 0), 0u) << bad.error();

  // A machine.conf that is there but cannot be read is not a missing one.
  const std::string conf = machine.dir() + "/machine.conf";
  // The file has to go first, since mkdir fails on a name that exists. A directory in its place
  // cannot be read as a file even by root, whom permission bits would not stop.
  ASSERT_EQ(::unlink(conf.c_str()), 0);
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  EXPECT_FALSE(LoadMachineInfo(machine.dir()).has_value());
}

TEST(MachineConf, ErrorLinesShowOutsideBytesEscapedAndCutLongValues) {
  struct Case {
    std::string text;
    std::string expected;  // a part of the message
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x9b31m"
  // would not be the byte 0x9B and then "31m". The text with a zero byte is given its length, 20,
  // since it would otherwise end at the zero.
  const Case cases[] = {
      {"adapter_type = \x1b]0;owned\x07\n", "'\\x1B]0;owned\\x07' is not a number"},
      {std::string("adapter_type = 3\0 9\n", 20), "'3\\x00 9' is not a number"},
      {"adapter_type = 1\r2\n", "'1\\x0D2' is not a number"},
      {"\x9b"
       "31m = 1\n",
       "unknown key '\\x9B31m'"},
      {"codepage = \xc2\x9b"
       "2J\n",
       "'\\xC2\\x9B2J' is not a number"},                                 // C1 in UTF-8
      {"display_type = caf\xc3\xa9\n", "'caf\xc3\xa9' is not a number"},  // plain UTF-8 stays
      {"adapter_type = " + std::string(5000, '9') + "\n", "'" + std::string(40, '9') + "...'"},
      {"\x1b[2J\n", "got '\\x1B[2J'"},
  };
  for (const Case& c : cases) {
    auto info = ParseMachineConf(c.text);
    ASSERT_FALSE(info.has_value()) << c.text;
    EXPECT_NE(info.error().find(c.expected), std::string::npos) << info.error();
    // The value of 5000 nines shows that the cut at 40 characters bounds the whole message, not
    // just the quoted part.
    EXPECT_LT(info.error().size(), 160u) << info.error();
    for (char ch : info.error()) {
      // A plain char may be signed, which would make the bytes of é negative and fail the test
      // against 0x20.
      const auto b = static_cast<uint8_t>(ch);
      EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "raw byte " << int(b) << " in " << info.error();
    }
  }
}

TEST(MachineConf, ShowableTextKeepsPrintableUtf8AndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7F"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // 日本
      {"\xc3", "\\xC3"},                                         // cut short
      {"\xc0\xaf", "\\xC0\\xAF"},                                // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                       // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},              // beyond U+10FFFF
  };
  // In a malformed sequence each byte is escaped on its own, so a surrogate of three bytes gives
  // three escapes.
  for (const auto& [text, shown] : cases) EXPECT_EQ(ShowableText(text), shown) << shown;
  // The dots appear when something was cut off: six characters with a limit of 4 give "abcd...",
  // while exactly four stay as they are.
  EXPECT_EQ(ShowableText("abcdef", 4), "abcd...");
  EXPECT_EQ(ShowableText("abcd", 4), "abcd");
}

// A machine.conf that is not a small regular file is refused before it is
// read, and reading it never waits.
TEST(MachineConf, OnlyARegularFileOfSensibleSizeIsRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const std::string& conf)> make;
    const char* expected;  // a part of the message, or "" when it loads
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& conf) { ASSERT_EQ(::mkfifo(conf.c_str(), 0644), 0); },
       "it is not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& conf) { fs::create_symlink("/dev/zero", conf); },
       "it is not a regular file"},
      {"a directory", [](const std::string& conf) { fs::create_directory(conf); },
       "it is a directory"},
      {"too large",
       [](const std::string& conf) {
         // The text would parse, as one long comment and then a good key, so its size is the sole
         // reason to refuse it.
         std::ofstream(conf) << std::string(kMaxMachineConfSize, '#') << "\ncodepage = 932\n";
       },
       "it is larger than 64 KiB"},
      {"exactly the limit",
       [](const std::string& conf) {
         // "codepage = 932\n" is 15 bytes long, so the comment after it fills the file to exactly
         // the limit.
         std::ofstream(conf) << "codepage = 932\n" << std::string(kMaxMachineConfSize - 15, '#');
       },
       ""},
      {"a link to a regular file",
       [](const std::string& conf) {
         std::ofstream(conf + ".real") << "codepage = 932\n";
         // A link is judged by what it leads to: this one loads, the one to /dev/zero does not.
         fs::create_symlink(conf + ".real", conf);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestMachine machine;
    const std::string conf = machine.dir() + "/machine.conf";
    c.make(conf);
    // Should the FIFO be opened for reading after all, a writer that closes
    // at once lets the read end instead of waiting for ever.
    std::atomic<bool> done = false;
    std::thread unblock([&] {
      while (!done) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody reads it, so the
        // loop retries every 20 ms. Without O_TRUNC the open leaves a regular file's contents
        // alone.
        const int fd = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto loaded = LoadMachineInfo(machine.dir());
    // The thread has to be stopped and joined before the assertions: a failed ASSERT returns from
    // the test, and destroying a thread that is still joinable ends the whole program.
    done = true;
    unblock.join();
    if (*c.expected == '\0') {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(loaded->codepage, 932);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), "cannot read " + conf + ": " + c.expected);
    }
  }
}

TEST(CodePageCountry, Cp437UpperCasesEveryLetterThatHasAnUpperCaseFormInThePage) {
  CodePageCountry country(437);
  uint8_t ranges[10];
  // The filler makes a query that writes nothing fail, as ranges[0] would still be 0xEE.
  std::fill(std::begin(ranges), std::end(ranges), 0xEE);
  ASSERT_EQ(country.QueryDbcsLeadRanges(ranges), 0);
  EXPECT_EQ(ranges[0], 0);  // single-byte: an empty list

  uint8_t table[256];
  // Starting from the identity, entry b afterwards holds what byte b maps to.
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
  ASSERT_EQ(country.QueryCaseMap(table), 0);
  // Every byte maps to itself or to the byte whose glyph is the upper-case
  // form of its glyph; a glyph whose upper-case form the page lacks stays.
  const auto upper_of = [](char32_t c) -> char32_t {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    switch (c) {
      case U'ü':
        return U'Ü';
      case U'é':
        return U'É';
      case U'ä':
        return U'Ä';
      case U'å':
        return U'Å';
      case U'ç':
        return U'Ç';
      case U'æ':
        return U'Æ';
      case U'ö':
        return U'Ö';
      case U'ñ':
        return U'Ñ';
      case U'σ':
        return U'Σ';
      case U'φ':
        return U'Φ';
      default:
        return c;
    }
  };
  int changed = 0;
  for (int b = 0; b < 256; ++b) {
    // Glyphs are compared, not byte values: byte 0x81 shows ü, so the byte it maps to has to show
    // Ü.
    EXPECT_EQ(kCp437Glyphs[table[b]], upper_of(kCp437Glyphs[b])) << "byte " << b;
    changed += table[b] != b;
  }
  // The 26 ASCII letters and the ten letters of the switch above.
  EXPECT_EQ(changed, 26 + 10);
  // The examples every user of the page knows.
  EXPECT_EQ(table[0x81], 0x9A);
  EXPECT_EQ(table[0x87], 0x80);
  EXPECT_EQ(table[0xA4], 0xA5);
  EXPECT_EQ(table[0x83], 0x83);  // â has no capital in 437
}

TEST(CodePageCountry, Cp932HasTwoLeadRangesAndPlainLetters) {
  CodePageCountry country(932);
  uint8_t ranges[10];
  ASSERT_EQ(country.QueryDbcsLeadRanges(ranges), 0);
  // The list is pairs of first and last lead byte, 0x81 to 0x9F and 0xE0 to 0xFC, closed by a pair
  // of zeros.
  EXPECT_EQ((std::vector<uint8_t>(ranges, ranges + 6)),
            (std::vector<uint8_t>{0x81, 0x9F, 0xE0, 0xFC, 0, 0}));
  uint8_t table[256];
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
  ASSERT_EQ(country.QueryCaseMap(table), 0);
  for (int b = 0; b < 256; ++b) {
    // Bytes above ASCII have to stay: 0x81 becomes 0x9A in page 437, but here it is a lead byte,
    // and changing it would alter a two-byte character.
    EXPECT_EQ(table[b], b >= 'a' && b <= 'z' ? b - 0x20 : b) << "byte " << b;
  }
}

TEST(CodePageCountry, MapsTheBytesItIsGivenNotTheirPositions) {
  // The table passed in need not be the identity: each byte is replaced.
  CodePageCountry country(437);
  // The other 253 entries are zero. Mapping by position would leave entry 0 at 0 instead of
  // turning its 'a' into 'A'.
  uint8_t table[256] = {'a', 0x81, 'Z'};
  ASSERT_EQ(country.QueryCaseMap(table), 0);
  EXPECT_EQ(table[0], 'A');
  EXPECT_EQ(table[1], 0x9A);
  EXPECT_EQ(table[2], 'Z');
  EXPECT_EQ(table[3], 0);
}

}  // namespace
}  // namespace vexa
