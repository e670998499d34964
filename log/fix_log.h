// The fix log: its name, opening, completion and closing.
#pragma once

#include "run/run.h"

namespace vexa {

void OpenFixLog(Run& run);
void CompleteFixLog(Run& run);
void CloseFixLog(Run& run);

}  // namespace vexa
