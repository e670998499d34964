#include "replace/drive_pass_loop.h"

#include "console/message_names.h"
#include "console/output.h"
#include "log/fix_log.h"
#include "replace/bypass_dialogue.h"
#include "replace/inventory.h"
#include "replace/staging_walk.h"

namespace vexa {

void RunReplacementPhase(Run& run) {
  run.screen.ClearAll(kBlankCell);
  run.screen.SetCursorPosition(0, 0);
  ShowMessage(run, msg::kReplacementTitle);
  OpenFixLog(run);
  do {
    LogMessage(run, msg::kDriveHeader);
    RunBypassDialogue(run);
    BuildInventory(run);
    StagingWalk(run);
  } while (RunDrivePassLoop(run));
}

// Not built yet: no further drive is offered.
bool RunDrivePassLoop(Run& run) {
  ReleaseInventory(run);
  run.screen.ClearRegion(3, 0, 24, 79, 22, kBlankCell);
  CompleteFixLog(run);
  return false;
}

}  // namespace vexa
