// The transcripts of an unattended run: the screen's lines as the operator
// reads them, and one JSON object for each thing the run does, written as
// the run goes.
#include "run/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/message_names.h"
#include "platform/codepage.h"
#include "run/answers.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"

namespace vexa::testing {
namespace {

// Catalog text as the bound catalog holds it: code page 437.
std::string Cp437(std::string_view utf8) {
  // A character that code page 437 lacks fails the test here, and the empty string returned then
  // lets the remaining checks run instead of reading an absent value.
  auto bytes = Cp437FromUtf8(utf8);
  EXPECT_TRUE(bytes.has_value()) << utf8;
  return bytes.value_or("");
}

// Each pair in `inserted` is a byte offset into `text` and a length, marking what was put into the
// catalog's wording, such as a path. Lines for which ReadableLine gives nothing are dropped, so an
// expected list holds only what an operator would read.
std::vector<std::string> Read(std::string_view text, InsertedTextSpans inserted,
                              uint16_t codepage = 437) {
  const PageText page(codepage);
  std::vector<std::string> lines;
  for (const ShownLine& line : ShownLines(text, inserted, page)) {
    if (auto words = ReadableLine(line)) lines.push_back(*words);
  }
  return lines;
}

TEST(ShownLines, AreReadWithoutTheirFrameAndInsertionsStayText) {
  struct Case {
    const char* what;
    std::string text;
    // Offset and length count bytes of the encoded text, not characters: a border that takes three
    // bytes in UTF-8 takes one in code page 437.
    std::vector<std::pair<size_t, size_t>> inserted;
    uint16_t codepage;
    std::vector<std::string> lines;
  };
  // Six rows are drawn but two lines are expected: the top and bottom borders, the blank row and
  // the rule between text and legend leave no words once the frame is taken off.
  const std::string box = Cp437(
      "\r\n       ╔═════════════════════════╗\r\n       ║                         ║\r\n"
      "       ║  Subdirectory not found.  ║\r\n       ║─────────────────────────║\r\n"
      "       ║  Enter                  ║\r\n       ╚═════════════════════════╝\r\n");
  // The half blocks make up whole rows and vanish, while the drawing characters in (<─┘) stand
  // among words and must survive. Dropping every drawing character wherever it occurs would break
  // this case.
  const std::string title = Cp437(
      "\r\n                   ▀▀▀▀▀▀▀▀▀\r\n                 ▀   ▀▀▀▀    ▀\r\n\r\n"
      "                Press Enter (<─┘) to continue or Esc to cancel.");
  // The wording before the path is 20 bytes, and the insertion is the 11 bytes from C to J. Its
  // carriage return, line feed and escape must therefore show as ♪, ◙ and ←, while the last line
  // break lies outside the span and really ends the line.
  const std::string opening = "Error while opening C:\\A\r\nB\x1b[2J\r\n";
  // The bytes 0x83 0x41 are the single character ア in code page 932 but the two characters â and A
  // in 437, so one text serves two cases that differ only in the page.
  const std::string katakana = "Replaced file C:\\\x83\x41.DLL\r\n";
  // Three spaces, one border byte and two spaces put the name at offset 6, and it is 4 bytes long.
  // Its last byte, 0xBA, is the same byte as the borders around it, so only the span tells name
  // from frame.
  const std::string boxed_name = Cp437("   ║  ") + "C:\\\xBA" + Cp437("  ║");
  // These escape sequences belong to the catalog text, with no span over them, so they vanish. The
  // escape inside an insertion, in the case above, is shown as a glyph instead.
  const std::string coloured = "\x1b[1;37;40mReplacing \x1b[0;36;40mMODA.DLL";
  const std::string field = "\r\n(Example: C:\\subdirectory)\r\n\r\n[\r\n         ]";
  const Case cases[] = {
      {"a box: its text, the legend too, without borders and rules",
       box,
       {},
       437,
       {"Subdirectory not found.", "Enter"}},
      {"the title's lettering is frame; a drawing character inside text stays",
       title,
       {},
       437,
       {"Press Enter (<─┘) to continue or Esc to cancel."}},
      {"an insertion's line breaks and escapes are glyphs, not new lines",
       opening,
       {{20, 11}},
       437,
       {"Error while opening C:\\A♪◙B←[2J"}},
      {"an insertion in code page 932 is its characters",
       katakana,
       {{14, 8}},
       932,
       {"Replaced file C:\\ア.DLL"}},
      {"the same bytes in code page 437", katakana, {{14, 8}}, 437, {"Replaced file C:\\âA.DLL"}},
      {"a box character of a name is no frame", boxed_name, {{6, 4}}, 437, {"C:\\║"}},
      {"colour sequences show nothing", coloured, {}, 437, {"Replacing MODA.DLL"}},
      {"a field's brackets alone are no line", field, {}, 437, {"(Example: C:\\subdirectory)"}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, since all of them share the one comparison.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Read(c.text, c.inserted, c.codepage), c.lines);
  }
}

TEST(ShownLines, KnowTheAnswerFieldOfAQuestionFromTheCatalogs) {
  const PageText page(437);
  // Only the last shown line is judged, because that is where a question leaves its field. The
  // text passed must give at least one line, or back() has nothing to return.
  const auto ends_in_field = [&](const std::string& text,
                                 std::vector<std::pair<size_t, size_t>> at) {
    const auto lines = ShownLines(text, at, page);
    return EndsInAnswerField(lines.back());
  };
  EXPECT_TRUE(ends_in_field("Is Remedial Patchwork being installed ? (y/n). . .   [ ]", {}));
  // The border after the field must not hide it: the line ends in a box character, yet it still
  // counts as a question.
  EXPECT_TRUE(ends_in_field(Cp437("   ║  Are you sure ? (y/n). . .   [ ]  ║"), {}));
  // A path that happens to end so asks nothing.
  EXPECT_FALSE(ends_in_field("          C:\\[ ]", {{10, 5}}));
  // The bytes 0xC4 0xD9 are ─┘ in code page 437. A prompt that only waits for Enter has no
  // bracketed field and must not be taken for a question.
  EXPECT_FALSE(ends_in_field("Press Enter (<\xC4\xD9) to continue.", {}));
}

// A machine whose run meets every kind of line: a bypass, a read-only copy
// kept, a drive declined, and the diskette not there at the hand-off.
void BuildTranscribedMachine(TestMachine& machine) {
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  machine.File("C:\\ZORTEMP\\VEX\\MODB.EXE", "staged b");
  // Attribute 0x21 is read-only plus archive, so the copy in A raises the read-only question,
  // while the one in B is replaced without asking.
  machine.File("C:\\A\\MODA.DLL", "old", 0x21).File("C:\\B\\MODA.DLL", "old");
  // The bypass answer in the test names this directory.
  machine.Directory("C:\\OLD");
  machine.Drive('D');
  std::filesystem::remove(machine.HostPath("A:\\XR10501_.001"));
}

struct Line {
  std::string text;
  // Taken from the harness clock, not from real time, so tests can compare it exactly.
  uint64_t at_ms;
};

// Runs the machine by answers, each transcript line kept with the time
// it was written.
class TranscribedRun {
 public:
  // The machine is held by reference and must outlive this object, so tests declare it first.
  TranscribedRun(TestMachine& machine, const std::string& answers_text, bool json)
      : machine_(machine), h(machine) {
    auto parsed = ParseAnswers("answers", answers_text, 437);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    // Answers that do not parse have already failed the test above; an empty set then stands in so
    // that construction can finish. The keys use the same clock that stamps the lines.
    keys_ = std::make_unique<AnswerKeys>(parsed.value_or(Answers{}), h.clock);
    // The sink captures `this`, so the object must stay where it was built for as long as the
    // transcript can write. The text is copied because a view need not outlive the call.
    const auto sink = [this](std::string_view line) {
      lines.push_back({std::string(line), h.clock.NowMs()});
    };
    if (json) {
      // Both the JSON transcript and the run's options get the address of `stopped`, which is how
      // the closing object can carry the same reason the test reads afterwards.
      events_ = std::make_unique<JsonTranscript>(437, sink, &stopped);
    } else {
      events_ = std::make_unique<PlainTranscript>(437, sink);
    }
    // The harness gets plain pointers; ownership stays with this object. All of these must be set
    // before Run() starts the harness.
    h.keys_override = keys_.get();
    h.options.events = events_.get();
    // The run does not exist yet at this point, so the keys are tied to it by a callback. The name
    // is qualified because Run alone would mean this class's own method.
    h.options.attach = [this](vexa::Run& run) { keys_->Attach(run); };
    h.options.stopped_because = &stopped;
  }

  int Run() { return h.Run(); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : lines) texts.push_back(line.text);
    return texts;
  }

  TestMachine& machine_;
  // Declared before the keys, which are built from its clock and, as members are destroyed in
  // reverse order, are gone before it.
  Harness h;
  std::vector<Line> lines;
  std::string stopped;

 private:
  std::unique_ptr<AnswerKeys> keys_;
  std::unique_ptr<RunEvents> events_;
};

TEST(PlainTranscript, WritesEachLineTheOperatorReadsWithTheAnswersGiven) {
  TestMachine machine;
  BuildTranscribedMachine(machine);
  // Nothing here answers for the read-only copy or for drive D:, so the expected "n" to both is
  // what the keys give unasked. A diskette_wait of 2 gives the three showings expected at the end,
  // at 0, 1 and 2 seconds of waiting.
  TranscribedRun run(machine, "install = yes\nbypass.C = \\OLD\ndiskette_wait = 2\n", false);
  EXPECT_EQ(run.Run(), 1);
  const std::vector<std::string> expected = {
      "Is Remedial Patchwork being installed ? (y/n). . .   [y]",
      "Fix Module Installer",
      "ZOR Vexa Platform Line Remedial Patchwork Facility",
      "Version 1.10",
      "Do not switch the system off until the replacement is complete.",
      "Press Enter (<─┘) to continue or Esc to cancel.",
      "ZOR Vexa Platform Line Remedial Patchwork Module Replacement",
      "Do you want to bypass a subdirectory on drive C:",
      "during module replacement ? (y/n). . .   [y]",
      "Enter the fully qualified subdirectory to bypass on drive C:",
      "(Example: C:\\subdirectory\\subdirectory)",
      "[C:\\OLD]",
      "Bypassing subdirectory C:\\OLD\\",
      "Is this the correct subdirectory to bypass ? (y/n). . .   [y]",
      "Are you sure ? (y/n). . .   [y]",
      // The read-only question comes while the module's line is open; the
      // line is written whole once it ends.
      "FIX0051:",
      "The following READ-ONLY file was found.",
      "C:\\A\\MODA.DLL",
      "Do you want the file replaced ? (y/n). . .   [n]",
      "Are you sure ? (y/n). . .   [y]",
      "Replacing MODA.DLL     to drive C: ...Completed",
      "Replacing MODB.EXE     to drive C: ...Completed",
      "Do you want to replace modules on drive D: ? (y/n). . .   [n]",
      "Are you sure ? (y/n). . .   [y]",
      "Module Replacement Completed.",
      "Press Enter (<─┘) to continue.",
      "Enter",
      "ZOR Vexa Platform Line Remedial Patchwork Clean Up",
      "Please perform the following steps:",
      "1) Remove ZOR Vexa 1.10 Installation Diskette from drive A:",
      "2) Insert ZOR Vexa Remedial Patchwork Diskette 1 in drive A:",
      "Press Enter (<─┘) to continue.",
      "Enter",
      // Shown three times, a second apart, and written once.
      "FIX0063:",
      "Insert ZOR Vexa Remedial Patchwork Diskette 1 into drive A:",
      "and press Enter (<─┘).",
      "Enter",
  };
  EXPECT_EQ(run.Texts(), expected);
  // As it happens: drive C:'s lines before the pause after its walk, the
  // rest after it.
  ASSERT_EQ(run.lines.size(), expected.size());
  // Index 21 is the MODB.EXE line, the last for drive C:, and index 22 is the question about drive
  // D:. A line added or removed before that question moves the 22. The diskette message keeps the
  // time of its first showing, so the wait adds nothing to 2500.
  for (size_t i = 0; i < run.lines.size(); ++i) {
    SCOPED_TRACE(run.lines[i].text);
    EXPECT_EQ(run.lines[i].at_ms, i < 22 ? 0u : 2500u);
  }
  // Position 0 means the reason must begin with these words; what follows them is left open.
  EXPECT_EQ(run.stopped.find("the run's work is complete"), 0u) << run.stopped;
  EXPECT_EQ(machine.Read("C:\\B\\MODA.DLL"), "staged a");
}

// A service level file of the layout the level update reads, its record
// reading `levels` from offset 7.
std::string LevelFile(std::string_view levels) {
  // The header is 2 + 8 + 23 + 4 = 37 bytes, and its last four hold 0x25, which is 37, low byte
  // first: the offset at which the record starts. The explicit length of 4 keeps the zero bytes,
  // which a plain literal would lose.
  std::string file = "\xff\xffSYSLEVEL" + std::string(23, ' ') + std::string("\x25\0\0\0", 4);
  std::string record = "HELLO01" + std::string(levels);
  // Pads the record to 132 bytes, but would also cut it: with 7 bytes before them, `levels` may
  // take up to 125.
  record.resize(132, ' ');
  return file + record;
}

// SYSLEVEL.FIX with one record of kind L for `path`.
std::string LevelTable(std::string_view path) {
  // The length of 3 keeps the zero byte, so the path starts at offset 3. The resize below fills up
  // to 131 bytes with zeros, which leaves room for a path of 128 bytes.
  std::string record("\x10\x50\0", 3);
  record += path;
  record.resize(131, '\0');
  return record;
}

TEST(JsonTranscript, WritesOneObjectForEachThingTheRunDoes) {
  TestMachine machine;
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", "staged a");
  // The three copies are set up for three different fates: A is read-only and kept by name, B is
  // made to fail, and C is read-only and replaced.
  machine.File("C:\\A\\MODA.DLL", "old", 0x21);
  machine.File("C:\\B\\MODA.DLL", "old");
  machine.File("C:\\C\\MODA.DLL", "old", 0x21);
  machine.File("C:\\APP\\SYSLEVEL.HLO", LevelFile("XR10400_XR10300_"));
  machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", LevelTable("C:\\APP\\SYSLEVEL.HLO"));
  std::filesystem::remove(machine.HostPath("A:\\XR10501_.001"));
  // The general rule replaces read-only copies, and the keep entry makes an exception of one path.
  TranscribedRun run(
      machine, "install = yes\nread_only = replace\nread_only.keep = C:\\A\\MODA.DLL\n", true);
  run.h.faults = [](FaultInjectingDisk& disk) {
    disk.on_create_replacement = [](const std::string& name) {
      // A nonzero return makes the call fail with that error, and 0 lets it go ahead, so only the
      // copy in B is hit.
      return name == "C:\\B\\MODA.DLL" ? err::kAccessDenied : 0;
    };
  };
  EXPECT_EQ(run.Run(), 1);

  std::vector<nlohmann::json> events;
  for (const Line& line : run.lines) {
    SCOPED_TRACE(line.text);
    // Parsing line by line also proves that no object is spread over several lines, as a partial
    // one would throw.
    ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line.text)));
  }
  const auto only = [&](std::string_view kind) {
    std::vector<nlohmann::json> found;
    for (const auto& e : events) {
      // The object is const here, and the library requires the key to exist for such a lookup, so
      // every object must carry "event". The order of writing is kept.
      if (e["event"] == kind) found.push_back(e);
    }
    return found;
  };
  using nlohmann::json;
  // Whole lists of whole objects are compared, so a second event of the kind or an extra key fails
  // as surely as a wrong value.
  EXPECT_EQ(only("module_started"), (std::vector<json>{{{"event", "module_started"},
                                                        {"module", "MODA.DLL"},
                                                        {"shown_as", "MODA.DLL"},
                                                        {"drive", "C"}}}));
  // The "read_only" value tells how the copy was found, not its fate: C is replaced and still
  // reported as true.
  EXPECT_EQ(only("copy"), (std::vector<json>{{{"event", "copy"},
                                              {"path", "C:\\A\\MODA.DLL"},
                                              {"fate", "kept"},
                                              {"read_only", true},
                                              {"reached_again", false}},
                                             {{"event", "copy"},
                                              {"path", "C:\\B\\MODA.DLL"},
                                              {"fate", "open_failed"},
                                              {"read_only", false},
                                              {"reached_again", false}},
                                             {{"event", "copy"},
                                              {"path", "C:\\C\\MODA.DLL"},
                                              {"fate", "replaced"},
                                              {"read_only", true},
                                              {"reached_again", false}}}));
  // One copy each was replaced, kept and failed. It is the failure that denies completion: in the
  // plain transcript above, a module with a kept copy still ends in "Completed".
  EXPECT_EQ(only("module_finished"), (std::vector<json>{{{"event", "module_finished"},
                                                         {"module", "MODA.DLL"},
                                                         {"shown_as", "MODA.DLL"},
                                                         {"drive", "C"},
                                                         {"completed", false},
                                                         {"replaced", 1},
                                                         {"kept", 1},
                                                         {"failed", 1}}}));
  // The new level takes the first eight characters, the old first level moves to the second eight,
  // and XR10300_ drops out.
  EXPECT_EQ(only("level_stamped"), (std::vector<json>{{{"event", "level_stamped"},
                                                       {"path", "C:\\APP\\SYSLEVEL.HLO"},
                                                       {"before", "XR10400_XR10300_"},
                                                       {"after", "XR10501_XR10400_"}}}));
  // The staged MODA.DLL lies under this directory, which is why it does not appear among the
  // copies above.
  EXPECT_EQ(only("directory_left_out"), (std::vector<json>{{{"event", "directory_left_out"},
                                                            {"path", "C:\\ZORTEMP"},
                                                            {"why", "staging_area"}}}));
  // Each question with the answer given, in the order asked.
  std::vector<std::pair<std::string, std::string>> prompts;
  for (const auto& e : only("prompt")) prompts.emplace_back(e["prompt"], e["answer"]);
  // A question shown over several lines arrives as one string joined by spaces, without its dots
  // and answer field. The copy in B is not read-only and so has no question here.
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"Is Remedial Patchwork being installed ? (y/n)", "y"},
      {"Do you want to bypass a subdirectory on drive C: during module replacement ? (y/n)", "n"},
      {"Are you sure ? (y/n)", "y"},
      {"The following READ-ONLY file was found. C:\\A\\MODA.DLL Do you want the file replaced ? "
       "(y/n)",
       "n"},
      {"Are you sure ? (y/n)", "y"},
      {"The following READ-ONLY file was found. C:\\C\\MODA.DLL Do you want the file replaced ? "
       "(y/n)",
       "y"},
      {"Are you sure ? (y/n)", "y"},
  };
  EXPECT_EQ(prompts, asked);
  // The module's line is told by the module's events, not as a message.
  for (const auto& e : only("message")) {
    EXPECT_NE(e["message"], msg::kReplacingModule);
    EXPECT_NE(e["message"], msg::kModuleError);
  }
  // Stops the test here if nothing was written, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "end"}, {"exit_code", 1}, {"stopped", run.stopped}}));
  // Without this check, an empty reason on both sides would satisfy the comparison above.
  EXPECT_FALSE(run.stopped.empty());
}

}  // namespace
}  // namespace vexa::testing
