#include "console/prompts.h"

#include <optional>
#include <string>

#include "console/catalog.h"
#include "console/colours.h"
#include "console/output.h"
#include "text/text_tables.h"

namespace vexa {

void AlertTone(Run& run) {
  run.console.Beep();
}

void WaitForEnter(Run& run) {
  for (;;) {
    AlertTone(run);
    run.console.FlushKeyboard();
    if (run.console.ReadKey().ch == 13) return;
  }
}

void PromptForEnter(Run& run) {
  run.screen.SetCursorPosition(22, 0);
  ShowMessage(run, msg::kEnterFooter);
  WaitForEnter(run);
}

void ClearToBottom(Run& run, int row) {
  run.screen.ClearRegion(row, 0, 24, 79, 25 - row, kBlankCell);
}

void HighlightBox(Run& run, uint8_t attribute, int first_row, int row_count) {
  // The top border is the line after the first CR LF: after the error
  // prefix of a type E message, right at the start of a type I one.
  const std::string& text = run.message_buffer;
  const size_t first_break = text.find("\r\n");
  if (first_break == std::string::npos) return;
  const size_t start = first_break + 2;
  size_t column = 0;
  while (start + column < text.size() && text[start + column] == ' ') ++column;
  const size_t end = text.find('\r', start + column);
  const size_t width = (end == std::string::npos ? text.size() : end) - (start + column);
  for (int row = first_row; row < first_row + row_count; ++row) {
    run.screen.WriteAttributeRun(attribute, static_cast<int>(width), row, static_cast<int>(column));
  }
}

AnswerAttributes AnswerAttributesFor(const Run& run, int message) {
  if (message == msg::kAreYouSure) {
    if (IsMonochromeDisplay(run.display.display_type)) return {0x07, 0x0F, 0x0F};
    return {0x70, 0x7D, 0x70};
  }
  if (message == msg::kReadOnlyQuestion) return {0x67, 0x6D, 0x6F};
  return {0x07, 0x0D, 0x0F};
}

namespace {

// True when the answer's bytes equal the letter's bytes at `offset`; a
// letter the retrieved text does not reach matches nothing.
bool IsLetter(std::string_view letters, size_t offset, std::string_view answer) {
  return offset + answer.size() <= letters.size() &&
         letters.substr(offset, answer.size()) == answer;
}

// Moves the cursor by (rows, columns) from where it stands.
CursorPosition MoveCursor(Run& run, int rows, int columns) {
  CursorPosition at = run.screen.GetCursorPosition();
  at.row += rows;
  at.column += columns;
  run.screen.SetCursorPosition(at.row, at.column);
  return run.screen.GetCursorPosition();
}

}  // namespace

uint8_t AnswerCodeFor(std::string_view letters, std::string_view answer) {
  if (answer.empty() || answer.size() > 2) return kAnswerOther;
  if (IsLetter(letters, 0, answer)) return kAnswerYes;
  if (IsLetter(letters, 2, answer)) return kAnswerNo;
  return kAnswerOther;
}

void ReadAnswer(Run& run, int message) {
  const CursorPosition at = run.screen.GetCursorPosition();
  const std::string letters = GetMessage(run.insertions, kAnswerLettersSize, msg::kAnswerLetters);
  const AnswerAttributes attrs = AnswerAttributesFor(run, message);

  AlertTone(run);
  run.console.FlushKeyboard();
  std::string answer(1, static_cast<char>(run.console.ReadKey().ch));
  std::optional<uint8_t> trail;
  if (IsLeadByte(run, static_cast<uint8_t>(answer[0]))) {
    // A lead byte never pairs with a control key, which would move the
    // cursor off the prompt: the lone lead byte is the answer then.
    if (const Key second = run.console.ReadKey(); !IsControlKey(second)) trail = second.ch;
  }
  if (trail) {
    // A double-byte answer covers the blank and the old "]", so a new "]"
    // follows it.
    answer.push_back(static_cast<char>(*trail));
    PutConsole(run, answer + "]");
  } else {
    PutConsole(run, answer);
  }

  run.events->Answered(message, answer);
  const int width = static_cast<int>(answer.size());
  run.screen.WriteAttributeRun(attrs.brackets, 1, at.row, at.column - 1);
  run.screen.WriteAttributeRun(attrs.answer, width, at.row, at.column);
  run.screen.WriteAttributeRun(attrs.brackets, 1, at.row, at.column + width);

  UpperCaseText(run, answer);
  run.answer_code = AnswerCodeFor(letters, answer);
}

void AskYesNo(Run& run, int message) {
  ShowMessage(run, message);
  // Every question ends in "[ ]": the answer goes on the blank.
  const CursorPosition at = MoveCursor(run, 0, -2);
  run.screen.WriteAttributeRun(AnswerAttributesFor(run, message).inner, 1, at.row, at.column);
  ReadAnswer(run, message);
}

void AskConfirmation(Run& run, int first_row) {
  ShowMessage(run, msg::kAreYouSure);
  HighlightBox(run, run.scheme.notice_box, first_row, 3);
  // The text ends with the bottom border; "[ ]" is on the row above it.
  const CursorPosition at = MoveCursor(run, -1, -5);
  run.screen.WriteAttributeRun(AnswerAttributesFor(run, msg::kAreYouSure).inner, 1, at.row,
                               at.column);
  ReadAnswer(run, msg::kAreYouSure);
}

void AskReplaceReadOnly(Run& run, int first_row) {
  ShowMessage(run, msg::kReadOnlyQuestion);
  // Two boxes and the file's path between them, seven rows when the path
  // fits on one.
  HighlightBox(run, run.scheme.warning_box, first_row, 7);
  const int path_row = first_row + 3;
  run.screen.WriteAttributeRun(0x0F, 79, path_row, 0);
  // A path that takes a second row pushes the second box down by one.
  if (run.screen.GetCursorPosition().row != first_row + 6) {
    run.screen.WriteAttributeRun(0x0F, 79, path_row + 1, 0);
  }
  const CursorPosition at = MoveCursor(run, -1, -5);
  run.screen.WriteAttributeRun(AnswerAttributesFor(run, msg::kReadOnlyQuestion).inner, 1, at.row,
                               at.column);
  ReadAnswer(run, msg::kReadOnlyQuestion);
}

}  // namespace vexa
