// What an unattended run tells outside its screen, as it happens: the
// lines the operator would read (a plain transcript), or one JSON object
// for each thing the run does (a JSON transcript). Each line is handed to
// a sink whole, UTF-8, without its line feed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_text.h"
#include "run/run_events.h"

namespace vexa {

using TranscriptSink = std::function<void(std::string_view line)>;

// A piece of a line as the screen shows it: one glyph of the catalog's
// text, or a whole insertion (text from a file or a typed line).
struct ShownPiece {
  std::string utf8;
  bool catalog = true;
  // A blank, a box-drawing or block character of the catalog: the frame
  // around a box's text, a rule, the title's lettering.
  bool frame = false;
};
using ShownLine = std::vector<ShownPiece>;

// A message's finished text as the lines it puts on the screen: split at
// its line breaks, its colour sequences dropped, the catalog in code page
// 437 and the insertions in the machine's code page, their control bytes
// as the screen's glyphs (a line feed in a path breaks no line).
std::vector<ShownLine> ShownLines(std::string_view text, InsertedTextSpans inserted,
                                  const PageText& page);

// A line as the operator reads it: without the frame at either end or the
// blanks there; nothing for a line that is frame alone, or the bare
// bracket of a field.
std::optional<std::string> ReadableLine(const ShownLine& line);

// Whether the line ends in the blank answer field "[ ]" of a question.
bool EndsInAnswerField(const ShownLine& line);

class PlainTranscript final : public RunEvents {
 public:
  PlainTranscript(uint16_t codepage, TranscriptSink sink);

  void MessageShown(int message, std::string_view text, InsertedTextSpans inserted) override;
  void Answered(int message, std::string_view answer) override;
  void LineTyped(int message, std::string_view line) override;
  void Ended(int code) override;

 private:
  void Write(const std::string& line);
  void WriteHeld();

  PageText page_;
  TranscriptSink sink_;
  // The module's line, until "...Completed" or "...Error" ends it.
  std::optional<ShownLine> module_line_;
  // A question's line and what follows it, until it is answered.
  std::vector<std::string> held_;
  // The message last written, while nothing else has been: the same
  // message shown again unchanged (the diskette box, each second) is not
  // written again.
  std::string last_message_;
};

class JsonTranscript final : public RunEvents {
 public:
  // `stopped_because`, when not empty at the end, is why the answers
  // stopped the run.
  JsonTranscript(uint16_t codepage, TranscriptSink sink, const std::string* stopped_because);

  void MessageShown(int message, std::string_view text, InsertedTextSpans inserted) override;
  void Answered(int message, std::string_view answer) override;
  void LineTyped(int message, std::string_view line) override;
  void ModuleStarted(std::string_view module, std::string_view shown_as, char drive) override;
  void CopyFound(std::string_view path, bool read_only, FileId id) override;
  void CopyFinished(std::string_view path, CopyFate fate, bool reached_again) override;
  void ModuleFinished(std::string_view module, std::string_view shown_as, char drive,
                      bool completed, int replaced) override;
  void DirectoryLeftOut(std::string_view directory, LeftOut why) override;
  void LevelStamped(std::string_view path, std::string_view before,
                    std::string_view after) override;
  void Ended(int code) override;

 private:
  void Prompted(int message, std::string_view answer);
  // Text of the run (a path, a name) as the characters it is.
  std::string Text(std::string_view bytes) const { return page_(bytes, false); }

  PageText page_;
  TranscriptSink sink_;
  const std::string* stopped_because_;
  // The question now asked, as its words.
  std::string prompt_;
  std::string last_message_;
  // The copies found and not yet finished: whether each is read-only.
  std::map<std::string, bool, std::less<>> found_read_only_;
  int kept_ = 0;
  int failed_ = 0;
};

}  // namespace vexa
