// vexafix's command line: every way of running it, and each argument that
// does not go with the others refused in one line before anything is done.
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

// Each result is checked with ASSERT_TRUE before it is dereferenced, because a refused command
// line holds an error and no options to read. An empty argument list is valid and gives the
// interactive run with "." as its machine directory.
TEST(CommandLine, TakesEachWayOfRunning) {
  auto interactive = ParseCommandLine({});
  ASSERT_TRUE(interactive.has_value());
  EXPECT_EQ(interactive->mode, RunMode::kInteractive);
  EXPECT_EQ(interactive->machine_dir, ".");

  // The arguments mix both spellings of a value on purpose: "--machine=m" carries it after the
  // equals sign, "--drives DE" takes the next argument, and --bypass is given once in each form.
  auto preview = ParseCommandLine({"--preview", "--machine=m", "--drives", "DE", "--bypass",
                                   "C:\\OLD", "--bypass=D:\\X", "--json"});
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->mode, RunMode::kPreview);
  EXPECT_EQ(preview->machine_dir, "m");
  EXPECT_TRUE(preview->drives_given);
  EXPECT_EQ(preview->drives, "DE");
  // A repeated --bypass adds to the list in the order given, unlike --machine, --drives and
  // --answers, where a second one is refused.
  EXPECT_EQ(preview->bypasses, (std::vector<std::string>{"C:\\OLD", "D:\\X"}));
  EXPECT_TRUE(preview->json);
  // No drives at all is a choice of its own.
  auto none = ParseCommandLine({"--preview", "--drives="});
  ASSERT_TRUE(none.has_value());
  // drives_given tells an empty choice from no choice, since drives is "" here although the
  // argument was present.
  EXPECT_TRUE(none->drives_given);
  EXPECT_EQ(none->drives, "");

  auto undo = ParseCommandLine({"--undo", "--force", "--machine", "m"});
  ASSERT_TRUE(undo.has_value());
  EXPECT_EQ(undo->mode, RunMode::kUndo);
  EXPECT_TRUE(undo->force);

  auto answers = ParseCommandLine({"--answers", "a.conf", "--plain"});
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(answers->mode, RunMode::kAnswers);
  EXPECT_EQ(answers->answers_file, "a.conf");
  EXPECT_TRUE(answers->plain);

  // Help wins over everything else that is right.
  EXPECT_EQ(ParseCommandLine({"--undo", "-h"})->mode, RunMode::kHelp);
  EXPECT_EQ(ParseCommandLine({"--version"})->mode, RunMode::kVersion);
}

// Each row must be refused with its exact text, so changing the wording of a message means
// changing its row here.
TEST(CommandLine, RefusesWhatDoesNotGoTogetherInOneLine) {
  struct Case {
    std::vector<std::string> args;
    // The message without the pointer to --help that ends each refusal; the loop adds it before
    // comparing.
    const char* error;
  };
  // The second row limits what help overrides: "--help" with an unknown argument is still an
  // error, while "--undo -h" is accepted as help.
  const Case cases[] = {
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"--help", "--bogus"}, "unknown argument '--bogus'"},
      {{"--machine"}, "--machine needs a directory"},
      {{"--machine", "a", "--machine", "b"}, "--machine is given twice"},
      {{"--preview", "--undo"},
       "--preview, --undo and --answers are ways of running that exclude each other"},
      {{"--undo", "--answers", "a"},
       "--preview, --undo and --answers are ways of running that exclude each other"},
      {{"--drives", "D"}, "--drives goes with --preview"},
      {{"--bypass", "C:\\X"}, "--bypass goes with --preview"},
      {{"--preview", "--drives", "D", "--drives", "E"}, "--drives is given twice"},
      {{"--preview", "--bypass"}, "--bypass needs X:\\PATH"},
      {{"--force"}, "--force goes with --undo"},
      {{"--plain"}, "--plain goes with --answers"},
      {{"--preview", "--plain"}, "--plain goes with --answers"},
      {{"--json"}, "--json goes with --answers or --preview"},
      {{"--answers", "a", "--plain", "--json"}, "--plain and --json exclude each other"},
      {{"--answers"}, "--answers needs a file"},
      {{"--answers", "a", "--answers", "b"}, "--answers is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto line = ParseCommandLine(c.args);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), std::string(c.error) + " (see vexafix --help)");
  }
}

}  // namespace
}  // namespace vexa
