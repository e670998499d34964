#include "cleanup/cleanup.h"

#include "run/driver.h"

namespace vexa {

// Not built yet: the run ends normally at once.
void CleanUpAndHandOff(Run& run) {
  NormalEnd(run);
}

}  // namespace vexa
