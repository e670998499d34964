#include "run/modes.h"

namespace vexa {

int RunPreviewMode(const CommandLine& line) {
  (void)line;
  return FailLine("--preview is not available yet");
}

}  // namespace vexa
