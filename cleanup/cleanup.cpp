#include "cleanup/cleanup.h"

#include <string>

#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "replace/staging_subdirectories.h"
#include "replace/staging_walk.h"
#include "run/driver.h"

namespace vexa {

namespace {

constexpr int kDriveC = 3;

void ShowCompletionBox(Run& run) {
  run.screen.ClearRegion(3, 0, 24, 79, 22, kBlackCell);
  run.screen.SetCursorPosition(5, 0);
  ShowMessage(run, msg::kReplacementCompletedBox);
  HighlightBox(run, run.scheme.notice_box, 6, 9);
  WaitForEnter(run);
}

// A pop-up of its own for the clean-up, opened over its title.
void ShowCleanUpScreen(Run& run) {
  run.console.FlushKeyboard();
  run.screen.EndPopUp();
  run.screen.ClearAll(kBlankCell);
  run.screen.SetCursorPosition(0, 0);
  ShowMessage(run, msg::kCleanUpTitle);
  run.console.FlushKeyboard();
  run.screen.BeginPopUp();
}

// The rows below one parent, then the parent itself, only if it exists.
void RemoveGuardedRows(Run& run, std::string_view parent) {
  if (!SubdirectoryExists(run, parent)) return;
  for (const StagingSubdirectory& row : kStagingSubdirectoryTable) {
    if (row.parent == parent) RemoveStagingSubdirectory(run, row.path, row.pattern, row.parent);
  }
  run.disk.ChangeDirectory(kStagingArea);
  run.disk.RemoveDirectory(parent);
}

void RemoveStagingArea(Run& run) {
  std::string_view last_parent;
  for (const StagingSubdirectory& row : kStagingSubdirectoryTable) {
    if (!row.guarded()) {
      RemoveStagingSubdirectory(run, row.path, row.pattern, row.parent);
    } else if (row.parent != last_parent) {
      RemoveGuardedRows(run, row.parent);
      last_parent = row.parent;
    }
  }
}

void DeleteDeliveryFiles(Run& run) {
  // Only from the staging area where it really lies.
  if (!SubdirectoryExists(run, kStagingArea)) return;
  FindRecord rpd;
  SearchHandle search = kNewSearch;
  if (run.disk.FindFirst(run.rpd_file_pattern, search::kAllFiles, rpd, search) == 0) {
    run.disk.FindClose(search);
    run.disk.DeleteFile(std::string(kStagingArea) + "\\" + std::string(rpd.Name()));
  }
  run.disk.DeleteFile(kLevelTablePath);
}

void ShowFinalInstructions(Run& run) {
  run.screen.SetCursorPosition(5, 0);
  ShowMessage(run, msg::kDisketteInstructions);
  run.screen.SetCursorPosition(20, 0);
  ShowMessage(run, msg::kPressEnterToContinue);
  PromptForEnter(run);
}

}  // namespace

void RemoveStagingSubdirectory(Run& run, std::string_view subdirectory, std::string_view pattern,
                               std::string_view parent) {
  if (!SubdirectoryExists(run, subdirectory)) return;
  run.disk.ChangeDirectory(subdirectory);
  // Each file is deleted by its full path rather than by its name in the
  // current directory: should the change of directory have failed, a bare
  // name would delete a file of the same name wherever the drive stood.
  const std::string directory = std::string(subdirectory) + "\\";
  FindRecord record;
  SearchHandle search = kNewSearch;
  if (run.disk.FindFirst(pattern, search::kAllFiles, record, search) == 0) {
    do {
      run.disk.DeleteFile(directory + std::string(record.Name()));
    } while (run.disk.FindNext(search, record) == 0);
  }
  run.disk.FindClose(search);
  run.disk.ChangeDirectory(parent);
  run.disk.RemoveDirectory(subdirectory);
}

void AwaitFixDiskette(Run& run) {
  for (;;) {
    FindRecord record;
    SearchHandle search = kNewSearch;
    if (run.disk.FindFirst(run.rpd_diskette_pattern, search::kFiles, record, search) == 0) {
      run.disk.FindClose(search);
      return;
    }
    ClearToBottom(run, 11);
    run.screen.SetCursorPosition(12, 0);
    ShowMessage(run, msg::kInsertDisketteBox);
    HighlightBox(run, run.scheme.error_box, 13, 8);
    WaitForEnter(run);
    ClearToBottom(run, 11);
  }
}

void CleanUpAndHandOff(Run& run) {
  ShowCompletionBox(run);
  ShowCleanUpScreen(run);
  run.disk.SelectDrive(kDriveC);
  RemoveStagingArea(run);
  DeleteDeliveryFiles(run);
  run.disk.ChangeDirectory("C:\\");
  ShowFinalInstructions(run);
  AwaitFixDiskette(run);
  ClearToBottom(run, 3);
  run.screen.SetCursorPosition(4, 0);
  NormalEnd(run);
}

}  // namespace vexa
