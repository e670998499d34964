#include "replace/drive_pass_loop.h"

namespace vexa {

// Not built yet: the phase returns at once.
void RunReplacementPhase(Run& run) { (void)run; }

}  // namespace vexa
