#pragma once

#include "run/run.h"

namespace vexa {

// Removes the staging area, waits for the delivery's first diskette and ends the run.
[[noreturn]] void CleanUpAndHandOff(Run& run);

}  // namespace vexa
