// The steps of one drive's cycle.
#pragma once

#include "run/run.h"

namespace vexa {

// Lets the operator exclude one subdirectory tree of the drive.
void RunBypassDialogue(Run& run);
// Lists every directory of the drive, breadth first.
void BuildInventory(Run& run);
// Hands every staged module to the replacement, then pauses.
void StagingWalk(Run& run);

}  // namespace vexa
