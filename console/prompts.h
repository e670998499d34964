// The dialogue primitives: tone, Enter waits, box highlighting and the
// yes/no prompts.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/message_names.h"
#include "run/run.h"

namespace vexa {

// The AnswerCode a prompt leaves in Run::answer_code.
inline constexpr uint8_t kAnswerYes = 0;
inline constexpr uint8_t kAnswerNo = 1;
inline constexpr uint8_t kAnswerOther = 2;

// Message 0 is retrieved into a buffer of this size.
inline constexpr size_t kAnswerLettersSize = 6;

void AlertTone(Run& run);
void WaitForEnter(Run& run);
void PromptForEnter(Run& run);
// Paints `row_count` rows from `first_row` with the attribute, over the
// columns of the top border of the box message last retrieved.
void HighlightBox(Run& run, uint8_t attribute, int first_row, int row_count);
// Blanks every row from `row` to the bottom of the screen.
void ClearToBottom(Run& run, int row);
void AskYesNo(Run& run, int message);
void AskConfirmation(Run& run, int first_row);
void AskReplaceReadOnly(Run& run, int first_row);

// The cells of a prompt: the blank inside "[ ]" before the key, the two
// brackets and the echoed answer after it.
struct AnswerAttributes {
  uint8_t inner;
  uint8_t brackets;
  uint8_t answer;
  friend bool operator==(const AnswerAttributes&, const AnswerAttributes&) = default;
};
// Chosen by the prompt's message: 38 the confirmation box (by display), 51
// the read-only box, anything else a plain question.
AnswerAttributes AnswerAttributesFor(const Run& run, int message);

// With the cursor on the blank inside "[ ]": reads one key (both bytes of a
// double-byte one), echoes it, colours the brackets and the answer and sets
// the AnswerCode.
void ReadAnswer(Run& run, int message);

// The AnswerCode of an upper-cased answer of one or two bytes, judged by
// the answer letters of message 0: the yes letter at byte 0, the no letter
// at byte 2.
uint8_t AnswerCodeFor(std::string_view letters, std::string_view answer);

}  // namespace vexa
