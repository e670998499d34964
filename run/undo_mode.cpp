#include "run/modes.h"

namespace vexa {

int RunUndoMode(const CommandLine& line) {
  (void)line;
  return FailLine("--undo is not available yet");
}

}  // namespace vexa
