#include "console/prompts.h"

#include "console/catalog.h"
#include "console/output.h"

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
  ShowMessage(run, 35);
  WaitForEnter(run);
}

void HighlightBox(Run& run, uint8_t attribute, int first_row, int row_count) {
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

// A first form of the answer reading: one key, compared with the catalog's
// answer letters.
void AskYesNo(Run& run, int message) {
  ShowMessage(run, message);
  CursorPosition at = run.screen.GetCursorPosition();
  at.column -= 2;
  run.screen.SetCursorPosition(at.row, at.column);
  run.screen.WriteAttributeRun(0x07, 1, at.row, at.column);
  const std::string letters = GetMessage(run.insertions, 6, 0);
  AlertTone(run);
  run.console.FlushKeyboard();
  uint8_t c = run.console.ReadKey().ch;
  run.screen.WriteTty(std::string(1, static_cast<char>(c)));
  run.screen.WriteAttributeRun(0x0D, 1, at.row, at.column - 1);
  run.screen.WriteAttributeRun(0x0F, 1, at.row, at.column);
  run.screen.WriteAttributeRun(0x0D, 1, at.row, at.column + 1);
  if (c >= 'a' && c <= 'z') c -= 0x20;
  if (letters.size() >= 3 && c == static_cast<uint8_t>(letters[0])) {
    run.answer_code = kAnswerYes;
  } else if (letters.size() >= 3 && c == static_cast<uint8_t>(letters[2])) {
    run.answer_code = kAnswerNo;
  } else {
    run.answer_code = kAnswerOther;
  }
}

void AskConfirmation(Run& run, int first_row) {
  (void)first_row;
  AskYesNo(run, 38);
}

void AskReplaceReadOnly(Run& run, int first_row) {
  (void)first_row;
  AskYesNo(run, 51);
}

}  // namespace vexa
