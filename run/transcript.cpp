/*
 * Turns the events of a run into a transcript, plain text lines or one JSON object per event, each
 * passed to a sink. ShownLines cuts a message into lines of pieces that remember whether they are
 * catalog text or an insertion, ReadableLine strips the frame, and ReadMessage adds the answer
 * field's place and a key. Both transcripts keep the last key, so a message redrawn with no output
 * in between appears once. The plain one holds back a question until its answer and a module's
 * line until its outcome, so Ended has to come last to write what is left.
 */
#include "run/transcript.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "console/catalog.h"
#include "console/message_names.h"
#include "platform/codepage.h"

namespace vexa {

namespace {

using Json = nlohmann::ordered_json;

// Code page 437's blank, shades, box-drawing and block characters.
bool IsFrameByte(uint8_t b) {
  // The blank counts as frame so that the padding between a border and the words comes off with
  // the border. ShownLines asks this of catalog bytes alone; in an insertion the same values may
  // be letters of another code page.
  return b == ' ' || (b >= 0xB0 && b <= 0xDF);
}

// Where the answer field stands: its three pieces, after the frame at the
// line's end.
std::optional<size_t> AnswerFieldAt(const ShownLine& line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1].catalog && line[end - 1].frame) --end;
  if (end < 3) return std::nullopt;
  const auto is = [&](size_t i, std::string_view glyph) {
    // An insertion is one piece not marked as catalog, so a path that contains "[ ]" is not taken
    // for the field.
    return line[i].catalog && line[i].utf8 == glyph;
  };
  if (is(end - 3, "[") && is(end - 2, " ") && is(end - 1, "]")) return end - 3;
  return std::nullopt;
}

std::string TrimBlanks(std::string text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, first);
  return text;
}

// The words of a question: its line without the field and the dot leaders
// before it ("Are you sure ? (y/n)").
std::string QuestionWords(std::string line) {
  if (line.ends_with("[ ]")) line.resize(line.size() - 3);
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  return line;
}

// The text a message put on the screen, as lines read; the key by which
// the same message shown again is known.
struct Readable {
  std::vector<std::string> lines;
  // The first line that ends in an answer field, if any.
  std::optional<size_t> field;
  std::string key;
};

Readable ReadMessage(int message, std::string_view text, InsertedTextSpans inserted,
                     const PageText& page) {
  Readable readable;
  readable.key = std::to_string(message);
  for (const ShownLine& line : ShownLines(text, inserted, page)) {
    const auto words = ReadableLine(line);
    // Lines of bare frame are dropped before they are counted, so field is an index into lines and
    // not a row on the screen. A field alone on its line is dropped too and does not set it.
    if (!words) continue;
    if (!readable.field && EndsInAnswerField(line)) readable.field = readable.lines.size();
    readable.lines.push_back(*words);
    readable.key += '\n';
    readable.key += *words;
  }
  return readable;
}

bool IsModuleLine(int message) {
  return message == msg::kReplacingModule || message == msg::kModuleCompleted ||
         message == msg::kModuleError;
}

std::string_view FateName(CopyFate fate) {
  switch (fate) {
    case CopyFate::kReplaced:
      return "replaced";
    case CopyFate::kKept:
      return "kept";
    case CopyFate::kOpenFailed:
      return "open_failed";
    case CopyFate::kWriteFailed:
      return "write_failed";
  }
  return "unknown";
}

std::string_view LeftOutName(LeftOut why) {
  switch (why) {
    case LeftOut::kStagingArea:
      return "staging_area";
    case LeftOut::kBypassedTree:
      return "bypassed_tree";
    case LeftOut::kWorkbench:
      return "workbench";
    case LeftOut::kPathTooLong:
      return "path_too_long";
    case LeftOut::kListedAlready:
      return "listed_already";
    case LeftOut::kInExcludedTree:
      return "in_excluded_tree";
  }
  return "unknown";
}

}  // namespace

std::vector<ShownLine> ShownLines(std::string_view text, InsertedTextSpans inserted,
                                  const PageText& page) {
  // Starting with one empty line means the result is never empty, so callers may use front()
  // unchecked.
  std::vector<ShownLine> lines(1);
  // The catalog's own bytes act as the screen takes them: CR LF (or
  // either alone) ends a line, a colour sequence shows nothing.
  const auto catalog = [&](std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      if (b == '\r' || b == '\n') {
        if (b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        lines.emplace_back();
      } else if (b == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        // Skips ESC, the bracket, digits and semicolons; the loop's own ++i then drops the final
        // letter. For ESC [1;37m starting at 0, i moves to 2, stops at 6 on the m and goes on at
        // 7.
        i += 2;
        while (i < bytes.size() &&
               (std::isdigit(static_cast<unsigned char>(bytes[i])) || bytes[i] == ';')) {
          ++i;
        }
      } else {
        ShownPiece piece;
        AppendUtf8(piece.utf8, kCp437Glyphs[b]);
        piece.frame = IsFrameByte(b);
        lines.back().push_back(std::move(piece));
      }
    }
  };
  size_t at = 0;
  for (const auto& [start, length] : inserted) {
    // Spans have to come in ascending order: one that starts inside text already taken is skipped,
    // as is one past the end, where substr would throw.
    if (start < at || start > text.size()) continue;
    catalog(text.substr(at, start - at));
    ShownPiece piece;
    // An insertion stays one piece, so a CR, LF or ESC byte inside it neither breaks the line nor
    // starts a colour sequence.
    piece.utf8 = page(text.substr(start, length), /*control_glyphs=*/true);
    piece.catalog = false;
    lines.back().push_back(std::move(piece));
    at = std::min(text.size(), start + length);
  }
  catalog(text.substr(at));
  return lines;
}

std::optional<std::string> ReadableLine(const ShownLine& line) {
  const auto bare = [](const ShownPiece& p) {
    return p.catalog && (p.frame || p.utf8 == "[" || p.utf8 == "]");
  };
  // This also holds for an empty line. Past it, at least one piece is not catalog frame, so the
  // two loops below stop before running off either end.
  if (std::all_of(line.begin(), line.end(), bare)) return std::nullopt;
  size_t first = 0;
  size_t end = line.size();
  while (line[first].catalog && line[first].frame) ++first;
  while (line[end - 1].catalog && line[end - 1].frame) --end;
  std::string text;
  for (size_t i = first; i < end; ++i) text += line[i].utf8;
  // An insertion's own blanks at either end, a padded name's.
  text = TrimBlanks(std::move(text));
  if (text.empty()) return std::nullopt;
  return text;
}

bool EndsInAnswerField(const ShownLine& line) {
  return AnswerFieldAt(line).has_value();
}

PlainTranscript::PlainTranscript(uint16_t codepage, TranscriptSink sink)
    : page_(codepage), sink_(std::move(sink)) {}

// Forgetting the last message here lets the same message be written again once other output has
// come between. MessageShown therefore sets last_message_ only after its own writes.
void PlainTranscript::Write(const std::string& line) {
  last_message_.clear();
  sink_(line);
}

void PlainTranscript::WriteHeld() {
  std::vector<std::string> held;
  held.swap(held_);
  for (const std::string& line : held) Write(line);
}

void PlainTranscript::MessageShown(int message, std::string_view text, InsertedTextSpans inserted) {
  if (message == msg::kReplacingModule) {
    // The line stays open on the screen while the module's copies are
    // replaced; it is read whole once it ends.
    ShownLine line;
    for (ShownLine& part : ShownLines(text, inserted, page_)) {
      line.insert(line.end(), part.begin(), part.end());
    }
    module_line_ = std::move(line);
    return;
  }
  if ((message == msg::kModuleCompleted || message == msg::kModuleError) && module_line_) {
    std::vector<ShownLine> lines = ShownLines(text, inserted, page_);
    ShownLine whole = std::move(*module_line_);
    module_line_.reset();
    whole.insert(whole.end(), lines.front().begin(), lines.front().end());
    WriteHeld();
    if (auto words = ReadableLine(whole)) Write(*words);
    for (size_t i = 1; i < lines.size(); ++i) {
      if (auto words = ReadableLine(lines[i])) Write(*words);
    }
    return;
  }
  Readable readable = ReadMessage(message, text, inserted, page_);
  // Returning before WriteHeld matters: a question redrawn while it waits keeps its held lines, so
  // the answer can still go into its field.
  if (readable.key == last_message_) return;
  WriteHeld();
  const size_t field = readable.field.value_or(readable.lines.size());
  for (size_t i = 0; i < field; ++i) Write(readable.lines[i]);
  // Without a field nothing is held. With three lines and the field on the second, field is 1: the
  // first line is written now, the other two wait for the answer.
  held_.assign(readable.lines.begin() + static_cast<std::ptrdiff_t>(field), readable.lines.end());
  last_message_ = readable.key;
}

void PlainTranscript::Answered(int /*message*/, std::string_view answer) {
  if (held_.empty()) return;
  std::string& question = held_.front();
  if (question.ends_with("[ ]")) {
    // Cutting two characters leaves the opening bracket, so "(y/n) [ ]" answered with y becomes
    // "(y/n) [y]".
    question.resize(question.size() - 2);
    question += page_(answer, /*control_glyphs=*/true) + "]";
  }
  WriteHeld();
}

void PlainTranscript::LineTyped(int /*message*/, std::string_view line) {
  // The held lines go out with their field still empty; the typed text follows on a line of its
  // own.
  WriteHeld();
  std::string field = "[";
  field.append(page_(line, /*control_glyphs=*/true)).append("]");
  Write(field);
}

void PlainTranscript::Ended(int /*code*/) {
  WriteHeld();
  // A module whose outcome was not shown still has its line open, and this is the last chance to
  // write it.
  if (module_line_) {
    if (auto words = ReadableLine(*module_line_)) Write(*words);
    module_line_.reset();
  }
}

// Only the pointer is kept and Ended reads through it, so the string may be filled in during the
// run but must still exist at the end. Null means there is no reason to give.
JsonTranscript::JsonTranscript(uint16_t codepage, TranscriptSink sink,
                               const std::string* stopped_because)
    : page_(codepage), sink_(std::move(sink)), stopped_because_(stopped_because) {}

namespace {

void Emit(const TranscriptSink& sink, const Json& event) {
  // An indent of -1 keeps the object on one line, and the replace handler puts U+FFFD for invalid
  // UTF-8 where dump would otherwise throw.
  sink(event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void JsonTranscript::MessageShown(int message, std::string_view text, InsertedTextSpans inserted) {
  // The module events say what the module's line does.
  if (IsModuleLine(message)) return;
  Readable readable = ReadMessage(message, text, inserted, page_);
  // Should the run wait for an answer now, the question is the message's
  // text as one line, without its number's prefix and the empty field.
  prompt_.clear();
  // The prompt ends with the field's line; lines below it are left out. "Disk ready.", "Go on ?
  // ... [ ]" and "Esc = quit" give "Disk ready. Go on ?".
  const size_t end = readable.field ? *readable.field + 1 : readable.lines.size();
  const std::string prefix = TrimBlanks(ErrorPrefix(message));
  for (size_t i = 0; i < end; ++i) {
    if (i == 0 && readable.lines[i] == prefix) continue;
    if (!prompt_.empty()) prompt_ += ' ';
    prompt_ +=
        i + 1 == end && readable.field ? QuestionWords(readable.lines[i]) : readable.lines[i];
  }
  // This check follows the rebuilding of prompt_, so a repeated message sends no event but still
  // leaves the right question for the answer.
  if (readable.key == last_message_) return;
  Emit(sink_, Json{{"event", "message"}, {"message", message}, {"lines", readable.lines}});
  last_message_ = readable.key;
}

void JsonTranscript::Prompted(int message, std::string_view answer) {
  // Once answered, the same question shown again is sent as a new message.
  last_message_.clear();
  Emit(sink_, Json{{"event", "prompt"},
                   {"message", message},
                   {"prompt", prompt_},
                   {"answer", page_(answer, /*control_glyphs=*/false)}});
}

void JsonTranscript::Answered(int message, std::string_view answer) {
  Prompted(message, answer);
}

void JsonTranscript::LineTyped(int message, std::string_view line) {
  Prompted(message, line);
}

void JsonTranscript::ModuleStarted(std::string_view module, std::string_view shown_as, char drive) {
  last_message_.clear();
  // These two count for one module on one drive, until ModuleFinished reports them.
  kept_ = 0;
  failed_ = 0;
  Emit(sink_, Json{{"event", "module_started"},
                   {"module", Text(module)},
                   {"shown_as", Text(shown_as)},
                   {"drive", std::string(1, drive)}});
}

void JsonTranscript::CopyFound(std::string_view path, bool read_only, FileId /*id*/) {
  found_read_only_[std::string(path)] = read_only;
}

void JsonTranscript::CopyFinished(std::string_view path, CopyFate fate, bool reached_again) {
  last_message_.clear();
  bool read_only = false;
  // A path that CopyFound did not announce is reported as not read-only. The entry is erased once
  // used, so its flag cannot carry over to a later copy at the same path.
  if (const auto it = found_read_only_.find(path); it != found_read_only_.end()) {
    read_only = it->second;
    found_read_only_.erase(it);
  }
  if (fate == CopyFate::kKept) ++kept_;
  if (fate == CopyFate::kOpenFailed || fate == CopyFate::kWriteFailed) ++failed_;
  Emit(sink_, Json{{"event", "copy"},
                   {"path", Text(path)},
                   {"fate", std::string(FateName(fate))},
                   {"read_only", read_only},
                   {"reached_again", reached_again}});
}

void JsonTranscript::ModuleFinished(std::string_view module, std::string_view shown_as, char drive,
                                    bool completed, int replaced) {
  last_message_.clear();
  // Drops the flags of copies that were found but never finished, before the next module starts.
  found_read_only_.clear();
  Emit(sink_, Json{{"event", "module_finished"},
                   {"module", Text(module)},
                   {"shown_as", Text(shown_as)},
                   {"drive", std::string(1, drive)},
                   {"completed", completed},
                   {"replaced", replaced},
                   {"kept", kept_},
                   {"failed", failed_}});
}

void JsonTranscript::DirectoryLeftOut(std::string_view directory, LeftOut why) {
  last_message_.clear();
  Emit(sink_, Json{{"event", "directory_left_out"},
                   {"path", Text(directory)},
                   {"why", std::string(LeftOutName(why))}});
}

void JsonTranscript::LevelStamped(std::string_view path, std::string_view before,
                                  std::string_view after) {
  last_message_.clear();
  Emit(sink_, Json{{"event", "level_stamped"},
                   {"path", Text(path)},
                   {"before", Text(before)},
                   {"after", Text(after)}});
}

void JsonTranscript::Ended(int code) {
  Json event{{"event", "end"}, {"exit_code", code}};
  // The "stopped" member is present only when there is a reason. Its text is not converted from
  // the code page as paths are, so it has to be UTF-8 already.
  if (stopped_because_ != nullptr && !stopped_because_->empty()) {
    event["stopped"] = *stopped_because_;
  }
  Emit(sink_, event);
}

}  // namespace vexa
