#include "replace/phases.h"

namespace vexa {

// Not built yet: no subdirectory is bypassed.
void RunBypassDialogue(Run& run) {
  run.bypass_path.clear();
}

// Not built yet: the drive has no listed directory.
void BuildInventory(Run& run) {
  (void)run;
}

// Not built yet: nothing is staged; the pause that keeps the last module
// lines readable still comes.
void StagingWalk(Run& run) {
  run.console.Present();
  run.platform.clock.Sleep(2500);
}

}  // namespace vexa
