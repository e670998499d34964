#include <cstdio>

#include "platform/machine.h"
#include "run/modes.h"

namespace vexa {

int FailLine(const std::string& reason) {
  // The reason may carry a typed argument or a path: nothing in it may
  // reach the terminal as a control sequence.
  std::fprintf(stderr, "vexafix: %s\n", ShowableText(reason).c_str());
  return 1;
}

}  // namespace vexa
