#pragma once

#include "run/run.h"

namespace vexa {

// The replacement phase: drive C:, then each further drive the operator accepts.
void RunReplacementPhase(Run& run);

}  // namespace vexa
