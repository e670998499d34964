// The replacement phase: drive C:, then each further drive the operator
// accepts, with the fix log open throughout.
#pragma once

#include "run/run.h"

namespace vexa {

void RunReplacementPhase(Run& run);

// Entered after a drive's staging walk; offers the next drive letters and
// completes the fix log after the last one. True when a further drive was
// accepted and its cycle is to run.
bool RunDrivePassLoop(Run& run);

}  // namespace vexa
