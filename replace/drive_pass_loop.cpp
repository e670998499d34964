/*
 * Takes the drives one at a time through header, bypass question, inventory and staging walk, all
 * working on the shared `Run`. The loop that offers the next letter also moves `Run` on to it, so
 * a true result means the state is ready for another cycle. A false result comes only after the
 * fix log has been completed.
 */
#include "replace/drive_pass_loop.h"

#include "console/colours.h"
#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "log/fix_log.h"
#include "replace/bypass_dialogue.h"
#include "replace/inventory.h"
#include "replace/module_replacement.h"
#include "replace/staging_walk.h"
#include "run/driver.h"

namespace vexa {

namespace {

// Covers only what the offer and the drive test need; `seed_pattern` and `workbench_prefix` keep
// the old letter until the drive is accepted.
void SetCurrentDrive(Run& run, char letter) {
  run.current_drive = letter;
  run.insertions[insert::kDrive] = std::string(1, letter);
  run.drive_root[0] = letter;
}

// "Are you sure ?" below the offer; the AnswerCode says yes or no.
void ConfirmOffer(Run& run) {
  do {
    ClearToBottom(run, 7);
    run.screen.SetCursorPosition(8, 0);
    AskConfirmation(run, 9);
  } while (run.answer_code == kAnswerOther);
}

}  // namespace

void RunReplacementPhase(Run& run) {
  run.screen.ClearAll(kBlankCell);
  run.screen.SetCursorPosition(0, 0);
  ShowMessage(run, msg::kReplacementTitle);
  OpenFixLog(run);
  run.on_log_full = [&run] { DiskFullEnding(run); };
  do {
    LogMessage(run, msg::kDriveHeader);
    RunBypassDialogue(run);
    run.events->DriveStarted(run.current_drive, run.bypass_path);
    BuildInventory(run);
    StagingWalk(run);
  } while (RunDrivePassLoop(run));
  run.on_log_full = nullptr;
}

bool RunDrivePassLoop(Run& run) {
  for (;;) {
    ReleaseInventory(run);
    ClearToBottom(run, 3);
    run.inventory_block_count = 1;
    // Stops before the increment, which would turn 'Z' into '['.
    if (run.current_drive == 'Z') break;
    SetCurrentDrive(run, static_cast<char>(run.current_drive + 1));
    // Letters after the first one without a drive (or without a medium)
    // are never tried.
    if (run.disk.ChangeDirectory(run.drive_root) != 0) break;
    bool declined = false;
    for (;;) {
      ClearToBottom(run, 3);
      ShowCursor(run);
      run.screen.SetCursorPosition(5, 0);
      AskYesNo(run, msg::kDriveOffer);
      if (run.answer_code == kAnswerOther) continue;
      if (run.answer_code == kAnswerNo) {
        run.declined_drives.push_back(run.current_drive);
        ConfirmOffer(run);
        if (run.answer_code == kAnswerNo) {
          // The letter was recorded before the confirmation, so taking the refusal back must
          // remove it, or a drive accepted afterwards would still count as declined.
          run.declined_drives.pop_back();
          continue;
        }
        declined = true;
        break;
      }
      ConfirmOffer(run);
      // A "no" here falls through to the same drive's offer again.
      if (run.answer_code == kAnswerYes) break;
    }
    HideCursor(run);
    if (declined) {
      LogMessage(run, msg::kNoModulesReplacedOnDrive);
      // Goes on to the next letter: with D: declined, E: is tried.
      continue;
    }
    run.write_cursor = 0;
    run.read_cursor = 0;
    // The bypass dialogue leaves this at 8 once a tree is bypassed, so it is set back for the next
    // drive.
    run.module_row = 6;
    // `BuildInventory` starts its search from this pattern, so it must name the new drive first.
    run.seed_pattern[0] = run.current_drive;
    run.workbench_prefix[0] = run.current_drive;
    return true;
  }
  CompleteFixLog(run);
  return false;
}

}  // namespace vexa
