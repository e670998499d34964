#include "replace/bypass_dialogue.h"

namespace vexa {

// Not built yet: no subdirectory is bypassed.
void RunBypassDialogue(Run& run) {
  run.bypass_path.clear();
  run.module_region_top = 6;
}

}  // namespace vexa
