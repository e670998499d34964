// The dialogue primitives: tone, Enter waits, box highlighting and the
// yes/no prompts.
#pragma once

#include <cstdint>

#include "run/run.h"

namespace vexa {

inline constexpr uint8_t kAnswerYes = 0;
inline constexpr uint8_t kAnswerNo = 1;
inline constexpr uint8_t kAnswerOther = 2;

void AlertTone(Run& run);
void WaitForEnter(Run& run);
void PromptForEnter(Run& run);
void HighlightBox(Run& run, uint8_t attribute, int first_row, int row_count);
void AskYesNo(Run& run, int message);
void AskConfirmation(Run& run, int first_row);
void AskReplaceReadOnly(Run& run, int first_row);

}  // namespace vexa
