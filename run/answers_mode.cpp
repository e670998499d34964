#include "run/modes.h"

namespace vexa {

int RunAnswersMode(const CommandLine& line) {
  (void)line;
  return FailLine("--answers is not available yet");
}

}  // namespace vexa
