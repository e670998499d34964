// Answers given beforehand: the answers file, and its keys typed into the
// very dialogue an operator answers, so that a run by answers is the run by
// the same keys typed, screen and fix log alike.
#include "run/answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

TEST(AnswersFile, ReadsEveryKey) {
  auto answers = ParseAnswers("answers.conf",
                              "# a fleet's answers\n"
                              "install = yes\n"
                              "title = continue\n"
                              "bypass.C = \\old\\backup\n"
                              "bypass.d = D:\\Keep\n"
                              "drives = D e:\n"
                              "read_only = replace\n"
                              "read_only.keep = c:\\vexa\\bin\\modb.exe C:\\A\\X.DLL\n"
                              "read_only.replace = C:\\B\\MODB.EXE\n"
                              "diskette_wait = 30\n",
                              437);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  EXPECT_TRUE(answers->install);
  EXPECT_TRUE(answers->title_continue);
  EXPECT_EQ(answers->bypass,
            (std::map<char, std::string>{{'C', "C:\\OLD\\BACKUP"}, {'D', "D:\\KEEP"}}));
  EXPECT_EQ(answers->drives, (std::set<char>{'D', 'E'}));
  EXPECT_FALSE(answers->all_drives);
  EXPECT_TRUE(answers->read_only_replace);
  EXPECT_EQ(answers->read_only_keep_paths,
            (std::set<std::string>{"C:\\VEXA\\BIN\\MODB.EXE", "C:\\A\\X.DLL"}));
  EXPECT_EQ(answers->read_only_replace_paths, (std::set<std::string>{"C:\\B\\MODB.EXE"}));
  EXPECT_EQ(answers->diskette_wait_seconds, 30u);

  // The safe defaults: bypass nothing, accept no drive, keep read-only
  // copies, do not wait for the diskette.
  auto least = ParseAnswers("a", "install = no\n", 437);
  ASSERT_TRUE(least.has_value()) << least.error();
  EXPECT_FALSE(least->install);
  EXPECT_TRUE(least->title_continue);
  EXPECT_TRUE(least->bypass.empty());
  EXPECT_TRUE(least->drives.empty());
  EXPECT_FALSE(least->all_drives);
  EXPECT_FALSE(least->read_only_replace);
  EXPECT_EQ(least->diskette_wait_seconds, 0u);
  EXPECT_TRUE(ParseAnswers("a", "install = yes\ndrives = all\n", 437)->all_drives);
}

TEST(AnswersFile, RefusesWhatItCannotUseInOneLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "a: install = yes is missing"},
      {"title = continue\n", "a: install = yes is missing"},
      {"install = maybe\n", "a line 1: 'maybe' is no value for install (yes or no)"},
      {"install = yes\ninstall = yes\n", "a line 2: 'install' is given twice"},
      {"install = yes\ncolour = blue\n", "a line 2: unknown key 'colour'"},
      {"install = yes\nbypass.A = \\X\n", "a line 2: bypass.A: drive A: is never processed"},
      {"install = yes\nbypass.C = D:\\X\n",
       "a line 2: 'D:\\X' is no value for bypass.C (a directory of drive C:, such as "
       "\\OLD\\BACKUP)"},
      {"install = yes\nbypass.C = \\\n",
       "a line 2: '\\' is no value for bypass.C (a subdirectory, not the drive's root)"},
      {"install = yes\ndrives = C\n",
       "a line 2: 'C' is no value for drives (letters D to Z, all or none)"},
      {"install = yes\nread_only = ask\n",
       "a line 2: 'ask' is no value for read_only (replace or keep)"},
      {"install = yes\nread_only.keep = MODB.EXE\n",
       "a line 2: 'MODB.EXE' is no full path for read_only.keep"},
      {"install = yes\nread_only.keep = C:\\A\nread_only.replace = c:\\a\n",
       "a: C:\\A is both replaced and kept"},
      {"install = yes\ndiskette_wait = -1\n",
       "a line 2: '-1' is no value for diskette_wait (seconds, at most 86400)"},
      {"install = yes\njunk\n", "a line 2: expected 'key = value', got 'junk'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto answers = ParseAnswers("a", c.text, 437);
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), c.error);
  }
}

// One machine as the equivalence test needs it: a bypass on C:, a read-only
// copy kept and one replaced, drive D: accepted with a bypass of its own.
void BuildAnsweredMachine(TestMachine& machine) {
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\A\\MODA.DLL", "old", 0x21).File("C:\\B\\MODA.DLL", "old", 0x21);
  machine.File("C:\\OLD\\MODA.DLL", "old");
  machine.Drive('D');
  machine.File("D:\\MODA.DLL", "old").File("D:\\KEEP\\MODA.DLL", "old");
}

// The same answers, typed at the keyboard and given in a file: the same
// screens at every step, the same fix log byte for byte, the same code.
TEST(AnswerKeys, ARunByAnswersIsTheRunByTheSameKeys) {
  TestMachine typed_machine;
  BuildAnsweredMachine(typed_machine);
  Harness typed(typed_machine);
  typed.keys.Type("y\r").Type("yc:\\old\ryy").Type("ny").Type("yy");  // C:, A kept, B replaced
  typed.keys.Type("yy").Type("yD:\\KEEP\ryy").Type("\r\r");           // D:
  const int typed_code = typed.Run();

  TestMachine answered_machine;
  BuildAnsweredMachine(answered_machine);
  auto answers = ParseAnswers("answers",
                              "install = yes\nbypass.C = \\old\nbypass.D = \\KEEP\n"
                              "drives = D\nread_only.keep = C:\\A\\MODA.DLL\n"
                              "read_only.replace = C:\\B\\MODA.DLL\n",
                              437);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  Harness answered(answered_machine);
  AnswerKeys keys(*answers, answered.clock);
  answered.keys_override = &keys;
  answered.options.attach = [&keys](vexa::Run& run) { keys.Attach(run); };
  const int answered_code = answered.Run();

  EXPECT_EQ(typed_code, 0);
  EXPECT_EQ(answered_code, typed_code);
  EXPECT_EQ(answered_machine.Read("C:\\FIXLOG.L10"), typed_machine.Read("C:\\FIXLOG.L10"));
  EXPECT_EQ(answered.ScreenText(), typed.ScreenText());
  EXPECT_EQ(answered.screen.normal(), typed.screen.normal());
  EXPECT_EQ(answered.screen.tones(), typed.screen.tones());
  EXPECT_EQ(answered_machine.Read("C:\\A\\MODA.DLL"), "old");
  EXPECT_EQ(answered_machine.Read("C:\\B\\MODA.DLL"), "staged a");
  EXPECT_EQ(answered_machine.Read("D:\\KEEP\\MODA.DLL"), "old");
}

// The delivery's diskette is looked for once a second for as long as the
// answers say; then the run stops, its work done, with the reason.
TEST(AnswerKeys, TheHandOffWaitsForTheDisketteAsLongAsTheAnswersSay) {
  for (const uint32_t wait : {0u, 3u}) {
    SCOPED_TRACE(wait);
    TestMachine machine;
    BuildPassingMachine(machine);
    std::filesystem::remove(machine.HostPath("A:\\XR10501_.001"));
    auto answers =
        ParseAnswers("a", "install = yes\ndiskette_wait = " + std::to_string(wait) + "\n", 437);
    ASSERT_TRUE(answers.has_value());
    Harness h(machine);
    AnswerKeys keys(*answers, h.clock);
    h.keys_override = &keys;
    std::string stopped;
    h.options.attach = [&keys](vexa::Run& run) { keys.Attach(run); };
    h.options.stopped_because = &stopped;
    EXPECT_EQ(h.Run(), 1);
    EXPECT_EQ(stopped, "the delivery's first diskette (A:\\XR*.001) is not in drive A:");
    // The pause after the drive's walk, then a second at each look.
    EXPECT_EQ(h.clock.NowMs(), 2500u + wait * 1000u);
    // The work is done: the staging area is gone and the log completed.
    EXPECT_FALSE(machine.Exists("C:\\ZORTEMP\\XR10501_.001"));
    EXPECT_EQ(machine.Read("C:\\FIXLOG.L10").substr(0, 2), std::string("\xfe\0", 2));
  }
}

}  // namespace
}  // namespace vexa::testing
