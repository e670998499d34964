// The bypass dialogue: the operator may name one subdirectory tree of the
// drive that the replacement leaves alone.
#pragma once

#include "run/run.h"

namespace vexa {

void RunBypassDialogue(Run& run);

}  // namespace vexa
