#include "platform/terminal_kind.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vexa {
namespace {

TEST(TerminalKind, FromTheTerminfoEntryAndNoColor) {
  const struct {
    const char* term;
    const char* no_color;
    bool colours;
    bool cursor_addressing;
    bool linux_console;
  } cases[] = {
      {"xterm-256color", nullptr, true, true, false},
      {"linux", nullptr, true, true, true},
      {"screen", nullptr, true, true, false},
      // Terminals without colours, and one without a cursor to place.
      {"vt100", nullptr, false, true, false},
      {"xterm-mono", nullptr, false, true, false},
      {"dumb", nullptr, false, false, false},
      // NO_COLOR takes the colours away when set to anything, and only then.
      {"xterm-256color", "1", false, true, false},
      {"xterm-256color", "no", false, true, false},
      {"xterm-256color", "", true, true, false},
      {"linux", "1", false, true, true},
      {"vt100", "", false, true, false},
      {"dumb", "1", false, false, false},
      // What terminfo does not know is drawn as it always was.
      {nullptr, nullptr, true, true, false},
      {"", nullptr, true, true, false},
      {"no-such-terminal-anywhere", nullptr, true, true, false},
      {"no-such-terminal-anywhere", "1", false, true, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string("TERM=") + (c.term ? c.term : "(unset)") +
                             " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)");
    const TerminalKind kind = DescribeTerminal(c.term, c.no_color);
    EXPECT_EQ(kind.colours, c.colours) << what;
    EXPECT_EQ(kind.cursor_addressing, c.cursor_addressing) << what;
    EXPECT_EQ(kind.linux_console, c.linux_console) << what;
    EXPECT_EQ(kind.name, c.term ? c.term : "") << what;
    EXPECT_EQ(TerminalCanAddressCursor(c.term), c.cursor_addressing) << what;
  }
}

// The entries of a private terminfo database, compiled with the library's
// own compiler, found through TERMINFO as every terminfo program finds them.
class PrivateTerminfo : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexa-terminfo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "entries.src")
        << "vexa-teletype|a printing terminal,\n"
           "\thc, os, am, cols#72, bel=^G, cr=\\r, cud1=\\n, ind=\\n,\n"
           "vexa-glass|a glass terminal that cannot place its cursor,\n"
           "\tam, cols#80, lines#24, bel=^G, cr=\\r, cud1=\\n, ind=\\n, clear=\\E[H\\E[J,\n"
           "vexa-four|a terminal of four colours,\n"
           "\tam, cols#80, lines#24, colors#4, pairs#16, cup=\\E[%i%p1%d;%p2%dH,\n"
           "\tsetaf=\\E[3%p1%dm,\n";
    const std::string command = "tic -o '" + (dir_ / "db").string() + "' '" +
                                (dir_ / "entries.src").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "tic could not compile the entries";
    const char* saved = std::getenv("TERMINFO");
    if (saved != nullptr) saved_ = saved;
    had_terminfo_ = saved != nullptr;
    setenv("TERMINFO", (dir_ / "db").c_str(), 1);
  }
  void TearDown() override {
    if (had_terminfo_) {
      setenv("TERMINFO", saved_.c_str(), 1);
    } else {
      unsetenv("TERMINFO");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  std::string saved_;
  bool had_terminfo_ = false;
};

TEST_F(PrivateTerminfo, WhatAnEntryLacksDecides) {
  // A printing terminal's entry is one the library refuses to drive; it
  // still says there is no cursor to place.
  EXPECT_FALSE(TerminalCanAddressCursor("vexa-teletype"));
  EXPECT_FALSE(DescribeTerminal("vexa-teletype", nullptr).colours);
  EXPECT_FALSE(TerminalCanAddressCursor("vexa-glass"));
  // Four colours cannot show the eight the screen uses.
  const TerminalKind four = DescribeTerminal("vexa-four", nullptr);
  EXPECT_FALSE(four.colours);
  EXPECT_TRUE(four.cursor_addressing);
}

}  // namespace
}  // namespace vexa
