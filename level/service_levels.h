#pragma once

#include "run/run.h"

namespace vexa {

// Gives the service level files of the fixed products the new level.
void UpdateServiceLevels(Run& run);

}  // namespace vexa
