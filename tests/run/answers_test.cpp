// Answers given beforehand: the answers file, and its keys typed into the
// very dialogue an operator answers, so that a run by answers is the run by
// the same keys typed, screen and fix log alike.
#include "run/answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/forwarding_disk.h"
#include "platform/host_disk.h"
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

// A disk that tells whether anything but a look at a path reached it.
class ExamineOnlyDisk final : public ForwardingDisk {
 public:
  using ForwardingDisk::ForwardingDisk;
  int ExaminePath(std::string_view path, PathFacts& facts) override {
    return inner().ExaminePath(path, facts);
  }
  int other_calls = 0;

 private:
  void Before() override { ++other_calls; }
};

// Drives C:, D: and F:, but no E:.
class CheckedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.Drive('C').Drive('D').Drive('F');
    machine.Directory("C:\\OLD\\BACKUP").File("C:\\VEXA\\BIN\\MODB.EXE", "b", 0x21);
    machine.Directory("D:\\KEEP").File("D:\\MODA.DLL", "a");
    auto opened = HostDisk::Open(machine.dir(), 437);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    host = std::move(*opened);
  }

  std::expected<Answers, std::string> Check(const std::string& text) {
    auto parsed = ParseAnswers("a", "install = yes\n" + text, 437);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    if (!parsed) return std::unexpected(parsed.error());
    ExamineOnlyDisk disk(*host);
    auto checked = CheckAnswers(*parsed, disk);
    // Looking is all the check does: nothing is opened, searched, changed
    // or made current.
    EXPECT_EQ(disk.other_calls, 0);
    return checked;
  }

  TestMachine machine;
  std::unique_ptr<HostDisk> host;
};

TEST_F(CheckedMachine, AnswersThatNameWhatTheMachineHasPass) {
  auto checked = Check(
      "drives = D\nbypass.C = \\old\\backup\nbypass.D = \\KEEP\n"
      "read_only.keep = C:\\VEXA\\BIN\\.\\MODB.EXE\nread_only.replace = D:\\MODA.DLL.\n");
  ASSERT_TRUE(checked.has_value()) << checked.error();
  // The bypass is typed as given, as an operator would type it; the copies
  // are named as the run names them.
  EXPECT_EQ(checked->bypass.at('C'), "C:\\OLD\\BACKUP");
  EXPECT_EQ(checked->read_only_keep_paths, (std::set<std::string>{"C:\\VEXA\\BIN\\MODB.EXE"}));
  EXPECT_EQ(checked->read_only_replace_paths, (std::set<std::string>{"D:\\MODA.DLL"}));
  EXPECT_TRUE(Check("drives = all\n").has_value());
}

TEST_F(CheckedMachine, AnAnswerNamingWhatTheMachineLacksIsOneLine) {
  struct Case {
    const char* answers;
    const char* error;
  };
  const Case cases[] = {
      {"drives = E\n", "drives: the machine has no drive E:"},
      {"drives = D F\n", "drives: drive F: is never offered, as the machine has no drive E:"},
      {"bypass.C = \\NONE\n", "bypass.C: C:\\NONE is no directory of drive C:"},
      {"bypass.C = \\VEXA\\BIN\\MODB.EXE\n",
       "bypass.C: C:\\VEXA\\BIN\\MODB.EXE is no directory of drive C:"},
      {"bypass.C = \\.\n", "bypass.C: C:\\. is the root of drive C:, not a subdirectory"},
      {"bypass.C = \\ OLD\n", "bypass.C: C:\\ OLD does not start with a subdirectory of C:\\"},
      {"bypass.E = \\OLD\n", "bypass.E: the machine has no drive E:"},
      {"bypass.F = \\OLD\n", "bypass.F: drive F: is never offered, as the machine has no drive E:"},
      {"read_only.keep = C:\\VEXA\\BIN\\NONE.EXE\n",
       "read_only.keep: C:\\VEXA\\BIN\\NONE.EXE is no file of the machine"},
      {"read_only.replace = C:\\OLD\n", "read_only.replace: C:\\OLD is no file of the machine"},
      {"read_only.keep = E:\\MODA.DLL\n", "read_only.keep: the machine has no drive E:"},
      // Two spellings of one file.
      {"read_only.keep = C:\\VEXA\\BIN\\MODB.EXE\nread_only.replace = C:\\VEXA\\.\\BIN\\MODB.EXE\n",
       "read_only.replace and read_only.keep both name C:\\VEXA\\BIN\\MODB.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    auto checked = Check(c.answers);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }
}

// Records what the screen showed each time the run waited for a key, as
// the scripted keys of a typed run do.
class WatchedKeys final : public KeySource {
 public:
  WatchedKeys(KeySource& inner, const Screen& screen) : inner_(inner), screen_(screen) {}
  Key WaitKey() override {
    screens.push_back(screen_.Text());
    tones.push_back(screen_.tones());
    return inner_.WaitKey();
  }
  void Discard() override { inner_.Discard(); }
  std::vector<std::string> screens;
  std::vector<int> tones;

 private:
  KeySource& inner_;
  const Screen& screen_;
};

// A bypass on C:, a read-only copy kept and one replaced, drive D: with a
// bypass of its own.
void BuildAnsweredMachine(TestMachine& machine) {
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\A\\MODA.DLL", "old", 0x21).File("C:\\B\\MODA.DLL", "old", 0x21);
  machine.File("C:\\OLD\\MODA.DLL", "old");
  machine.Drive('D');
  machine.File("D:\\MODA.DLL", "old").File("D:\\KEEP\\MODA.DLL", "old");
}

// Read-only copies on three drives.
void BuildThreeDrives(TestMachine& machine) {
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\ZORTEMP\\KRA\\MODK.EXE", "staged k");
  machine.File("C:\\A\\MODA.DLL", "old", 0x21).File("C:\\B\\MODK.EXE", "old");
  machine.Drive('D').Drive('E');
  machine.File("D:\\MODA.DLL", "old", 0x21).File("E:\\X\\MODK.EXE", "old", 0x21);
}

// A double-byte country's machine, whose bypassed directory has a name of
// a double-byte character (U+30A2, 83 41 in code page 932).
void BuildKanjiMachine(TestMachine& machine) {
  BuildAnsweredMachine(machine);
  machine.Conf("codepage = 932\n");
  machine.File("C:\\\xe3\x82\xa2\\MODA.DLL", "old");
}

struct Equivalence {
  const char* what;
  void (*build)(TestMachine&);
  std::string typed;
  std::string answers;
  int code;
  uint16_t codepage = 437;
  // A copy the answers leave as it was.
  const char* untouched = nullptr;
};

// The same answers, typed at the keyboard and given in a file: the same
// screen at every wait, the same fix log byte for byte, the same files
// and the same code.
TEST(AnswerKeys, ARunByAnswersIsTheRunByTheSameKeys) {
  const Equivalence cases[] = {
      {"bypasses on C: and D:, read-only copies kept and replaced by path", BuildAnsweredMachine,
       "y\r"
       "yC:\\OLD\ryy"   // C:'s bypass, as the answers type it
       "ny"             // C:\A\MODA.DLL kept
       "yy"             // C:\B\MODA.DLL replaced
       "yy"             // drive D:
       "yD:\\KEEP\ryy"  // D:'s bypass
       "\r\r",
       "install = yes\nbypass.C = \\old\nbypass.D = \\KEEP\ndrives = D\n"
       "read_only.keep = C:\\A\\MODA.DLL\nread_only.replace = C:\\B\\MODA.DLL\n",
       0, 437, "C:\\OLD\\MODA.DLL"},
      {"no fix is being installed", BuildAnsweredMachine, "n", "install = no\n", 2},
      {"cancelled at the title screen", BuildAnsweredMachine, "y\x1b",
       "install = yes\ntitle = cancel\n", 1},
      {"every drive, every read-only copy replaced", BuildThreeDrives,
       "y\r"
       "ny"
       "yy"  // C:\A\MODA.DLL
       "yy"
       "ny"  // drive D:, no bypass
       "yy"  // D:\MODA.DLL
       "yy"
       "ny"  // drive E:
       "yy"  // E:\X\MODK.EXE
       "\r\r",
       "install = yes\ndrives = all\nread_only = replace\n", 0},
      {"drives declined, read-only copies kept by default", BuildThreeDrives,
       "y\r"
       "ny"
       "ny"  // C:\A\MODA.DLL
       "ny"  // drive D: declined
       "ny"  // drive E: declined
       "\r\r",
       "install = yes\n", 0},
      {"a start-up check fails",
       [](TestMachine& machine) {
         BuildPassingMachine(machine);
         std::filesystem::remove(machine.HostPath("C:\\ZORTEMP\\XR10501_.001"));
       },
       "y\r", "install = yes\n", 1},
      {"no fix log: the notice's Enter",
       [](TestMachine& machine) {
         BuildAnsweredMachine(machine);
         std::filesystem::remove(machine.HostPath("C:\\FIXLOG.L10"));
       },
       "y\r\rny"
       "ny"
       "ny"
       "ny\r\r",
       "install = yes\n", 0},
      {"a double-byte bypass path", BuildKanjiMachine,
       "y\ryC:\\\x83\x41\ryy"
       "ny"
       "ny"
       "ny\r\r",
       "install = yes\nbypass.C = \\\xe3\x82\xa2\n", 0, 932, "C:\\\xe3\x82\xa2\\MODA.DLL"},
  };
  for (const Equivalence& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine typed_machine;
    c.build(typed_machine);
    Harness typed(typed_machine);
    typed.keys.Type(c.typed);
    const int typed_code = typed.Run();
    EXPECT_EQ(typed.keys.remaining(), 0u);

    TestMachine answered_machine;
    c.build(answered_machine);
    auto answers = ParseAnswers("answers", c.answers, c.codepage);
    ASSERT_TRUE(answers.has_value()) << answers.error();
    Harness answered(answered_machine);
    AnswerKeys keys(*answers, answered.clock);
    WatchedKeys watched(keys, answered.screen);
    answered.keys_override = &watched;
    answered.options.attach = [&keys](vexa::Run& run) { keys.Attach(run); };
    const int answered_code = answered.Run();

    EXPECT_EQ(typed_code, c.code);
    EXPECT_EQ(answered_code, typed_code);
    const auto& typed_screens = typed.keys.screens_at_wait();
    EXPECT_EQ(watched.screens.size(), typed_screens.size());
    for (size_t i = 0; i < std::min(watched.screens.size(), typed_screens.size()); ++i) {
      if (watched.screens[i] == typed_screens[i]) continue;
      ADD_FAILURE() << "the screen at wait " << i << ":\n"
                    << Harness::Readable(watched.screens[i]) << "\ntyped:\n"
                    << Harness::Readable(typed_screens[i]);
      break;
    }
    EXPECT_EQ(watched.tones, typed.keys.tones_at_wait());
    EXPECT_EQ(answered.ScreenText(), typed.ScreenText());
    EXPECT_EQ(answered.screen.normal(), typed.screen.normal());
    EXPECT_EQ(answered.screen.tones(), typed.screen.tones());
    for (const char drive : {'C', 'D', 'E'}) {
      EXPECT_EQ(answered_machine.Snapshot(drive), typed_machine.Snapshot(drive)) << drive;
    }
    if (c.untouched != nullptr) {
      EXPECT_EQ(answered_machine.Read(c.untouched), "old");
    }
    if (typed_machine.Exists("C:\\FIXLOG.L10")) {
      EXPECT_EQ(answered_machine.Read("C:\\FIXLOG.L10"), typed_machine.Read("C:\\FIXLOG.L10"));
    }
  }
}

// What the first case's answers did to the copies.
TEST(AnswerKeys, KeepAndReplaceTheCopiesTheyName) {
  TestMachine machine;
  BuildAnsweredMachine(machine);
  auto answers = ParseAnswers("answers",
                              "install = yes\nbypass.C = \\old\nbypass.D = \\KEEP\n"
                              "drives = D\nread_only.keep = C:\\A\\MODA.DLL\n"
                              "read_only.replace = C:\\B\\MODA.DLL\n",
                              437);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  Harness h(machine);
  AnswerKeys keys(*answers, h.clock);
  h.keys_override = &keys;
  h.options.attach = [&keys](vexa::Run& run) { keys.Attach(run); };
  EXPECT_EQ(h.Run(), 0);
  EXPECT_EQ(machine.Read("C:\\A\\MODA.DLL"), "old");
  EXPECT_EQ(machine.Read("C:\\B\\MODA.DLL"), "staged a");
  EXPECT_EQ(machine.Read("C:\\OLD\\MODA.DLL"), "old");
  EXPECT_EQ(machine.Read("D:\\MODA.DLL"), "staged a");
  EXPECT_EQ(machine.Read("D:\\KEEP\\MODA.DLL"), "old");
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
    EXPECT_EQ(stopped,
              "the run's work is complete, but the delivery's first diskette (A:\\XR*.001) was "
              "not in drive A: within diskette_wait (" +
                  std::to_string(wait) + " seconds)");
    // The pause after the drive's walk, then a second at each look.
    EXPECT_EQ(h.clock.NowMs(), 2500u + wait * 1000u);
    // The work is done: the staging area is gone and the log completed.
    EXPECT_FALSE(machine.Exists("C:\\ZORTEMP\\XR10501_.001"));
    EXPECT_EQ(machine.Read("C:\\FIXLOG.L10").substr(0, 2), std::string("\xfe\0", 2));
  }
}

// A bypass the dialogue refuses (its directory went after the answers
// were checked) would be asked for again and again: the run stops there,
// before anything is replaced, with the dialogue's reason.
TEST(AnswerKeys, StopTheRunWhenTheDialogueRefusesTheirPath) {
  TestMachine machine;
  BuildAnsweredMachine(machine);
  auto answers = ParseAnswers("a", "install = yes\nbypass.C = \\GONE\n", 437);
  ASSERT_TRUE(answers.has_value());
  Harness h(machine);
  AnswerKeys keys(*answers, h.clock);
  h.keys_override = &keys;
  std::string stopped;
  h.options.attach = [&keys](vexa::Run& run) { keys.Attach(run); };
  h.options.stopped_because = &stopped;
  EXPECT_EQ(h.Run(), 1);
  EXPECT_EQ(stopped, "the bypass path for drive C: was refused: Subdirectory not found.");
  EXPECT_EQ(machine.Read("C:\\B\\MODA.DLL"), "old");
}

}  // namespace
}  // namespace vexa::testing
