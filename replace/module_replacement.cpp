#include "replace/module_replacement.h"

#include <optional>
#include <string>
#include <vector>

#include "console/catalog.h"
#include "console/colours.h"
#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "log/fix_log.h"
#include "replace/inventory.h"
#include "replace/unpack_module.h"
#include "run/driver.h"

namespace vexa {

namespace {

constexpr size_t kModuleNameWidth = 12;
constexpr size_t kMaxTargetPath = 127;
constexpr int kModuleListBottom = 12;
// New copies written in full wait here to be put in place together, so that
// one flush of the file system serves them all; the bound keeps the number
// of open files small.
constexpr size_t kBatchLimit = 32;

// A new copy written in full, waiting to be flushed and renamed into place.
struct PreparedCopy {
  Handle handle;
  std::string path;  // %7
  // The attributes a read-only copy had before the operator let it be
  // replaced; it gets them back whatever becomes of the new copy.
  std::optional<uint16_t> restore_attributes_pending;
};

void SetTarget(Run& run, const std::string& path) {
  run.insertions[6] = path;
}

void SourceError(Run& run, int message) {
  run.source_error_flag = true;
  run.errors_logged_flag = true;
  LogMessage(run, message);
}

void TargetError(Run& run, int message) {
  run.target_error_flag = true;
  run.errors_logged_flag = true;
  LogMessage(run, message);
}

void RestoreAttributes(Run& run, const std::string& path, std::optional<uint16_t> attributes) {
  if (attributes) run.disk.SetFileAttributes(path, *attributes);
}

// Flushes the prepared copies, then renames each into place in the order
// the inventory found them, and logs each as replaced or not written.
void PutInPlace(Run& run, std::vector<PreparedCopy>& batch) {
  if (batch.empty()) return;
  const std::string target = run.insertions[6];
  std::vector<int> flushed;
  for (const PreparedCopy& copy : batch) flushed.push_back(run.disk.FlushFile(copy.handle));
  for (size_t i = 0; i < batch.size(); ++i) {
    PreparedCopy& copy = batch[i];
    int result = flushed[i];
    if (result == 0) {
      // A read-only copy is made writable for the rename alone, so that a
      // run that ends while its new copy is written leaves it read-only.
      if (copy.restore_attributes_pending) run.disk.SetFileAttributes(copy.path, 0);
      result = run.disk.CommitReplacement(copy.handle);
    } else {
      run.disk.CloseFile(copy.handle);
    }
    SetTarget(run, copy.path);
    if (result == err::kDiskFull) {
      // The copies after this one are never put in place, as if the run
      // had ended before it reached them.
      RestoreAttributes(run, copy.path, copy.restore_attributes_pending);
      for (size_t j = i + 1; j < batch.size(); ++j) {
        run.disk.CloseFile(batch[j].handle);
        RestoreAttributes(run, batch[j].path, batch[j].restore_attributes_pending);
      }
      batch.clear();
      DiskFullEnding(run);
    }
    // The attributes first: a log that can no longer be written ends the
    // run in the middle of these lines.
    RestoreAttributes(run, copy.path, copy.restore_attributes_pending);
    if (result == 0) {
      IncrementReplacedCount(run);
      LogMessage(run, msg::kReplacedFile);
    } else {
      TargetError(run, msg::kTargetWriteError);
    }
  }
  batch.clear();
  SetTarget(run, target);
}

// Clears the prompt area below the module list and puts the cursor there.
void ClearPromptArea(Run& run) {
  run.screen.ClearRegion(13, 0, 24, 79, 13, kBlankCell);
  run.screen.SetCursorPosition(13, 0);
}

// The target %7 is read-only: true when the operator has it replaced.
bool ReadOnlyDialogue(Run& run) {
  LogMessage(run, msg::kReadOnlyFileFound);
  for (;;) {
    run.screen.ClearRegion(13, 0, 24, 79, 13, kBlankCell);
    ShowCursor(run);
    run.screen.SetCursorPosition(13, 0);
    AskReplaceReadOnly(run, 14);
    if (run.answer_code == kAnswerOther) continue;
    const bool replace = run.answer_code == kAnswerYes;
    // "Are you sure ?" for either answer; its "no" asks the question again.
    for (;;) {
      run.screen.ClearRegion(22, 0, 24, 79, 4, kBlankCell);
      run.screen.SetCursorPosition(21, 0);
      AskConfirmation(run, 22);
      if (run.answer_code != kAnswerOther) break;
    }
    if (run.answer_code == kAnswerNo) continue;
    HideCursor(run);
    ClearPromptArea(run);
    if (!replace) {
      LogMessage(run, msg::kDidNotReplaceFile);
      return false;
    }
    run.disk.SetFileAttributes(run.insertions[6], 0);
    return true;
  }
}

// Looks for a copy in one directory of the inventory and replaces it.
// False when the staged module can no longer be read, which ends the module.
bool ReplaceCopy(Run& run, const FindRecord& module, std::string_view target_name,
                 std::string_view directory, Handle source, std::vector<PreparedCopy>& batch) {
  std::string path(directory);
  path += target_name;
  // No file can be named there.
  if (path.size() > kMaxTargetPath) return true;
  SetTarget(run, path);
  FindRecord found;
  SearchHandle search = kNewSearch;
  const bool exists = run.disk.FindFirst(path, attr::kReadOnly, found, search) == 0;
  run.disk.FindClose(search);
  if (!exists) return true;

  std::optional<uint16_t> restore;
  if (found.attributes != 0 && found.attributes != attr::kArchive) {
    // The records of the copies before it come first.
    PutInPlace(run, batch);
    if (!ReadOnlyDialogue(run)) return true;
    restore = found.attributes;
  }

  uint32_t position = 0;
  run.disk.SeekFile(source, 0, SeekOrigin::kStart, position);
  Handle copy = 0;
  const bool created = run.disk.CreateReplacement(path, copy) == 0;
  // The old copy is read-only again while its new copy is written.
  RestoreAttributes(run, path, restore);
  if (!created) {
    PutInPlace(run, batch);
    TargetError(run, msg::kTargetOpenError);
    return true;
  }
  const uint16_t result = UnpackModule(run.disk, run.platform.memory, source, copy);
  if (result == unpack::kDone) {
    run.disk.SetFileTimes(copy, module.times);
    batch.push_back({copy, path, restore});
    // A read-only copy gets its attributes back at once.
    if (restore || batch.size() >= kBatchLimit) PutInPlace(run, batch);
    return true;
  }
  // The new copy goes; the old one was never touched.
  run.disk.CloseFile(copy);
  PutInPlace(run, batch);
  switch (result) {
    case unpack::kDiskFull:
      DiskFullEnding(run);
    case unpack::kNoWorkArea:
      SourceError(run, msg::kModuleMemoryError);
      return false;
    case unpack::kSourceError:
      SourceError(run, msg::kModuleReadError);
      return false;
    default:
      TargetError(run, msg::kTargetWriteError);
      return true;
  }
}

}  // namespace

void DiskFullEnding(Run& run) {
  // What the ending writes to the log cannot end the run again.
  run.fix_log_full = true;
  LogMessage(run, msg::kTargetWriteError);
  run.screen.EndPopUp();
  if (run.module_in_progress) {
    run.screen.SetCursorPosition(run.module_line_position.row, 0);
    ShowMessage(run, msg::kReplacingModule);
    run.screen.SetCursorPosition(run.module_line_position.row, run.module_line_position.column);
    ShowMessage(run, msg::kModuleError);
  } else {
    run.screen.SetCursorPosition(5, 0);
  }
  run.message_buffer =
      GetMessage(run.insertions, kMessageBufferSize, msg::kSystemDiskFull, kSystemMessageFile);
  PutConsole(run, run.message_buffer);
  PutLog(run, run.message_buffer);
  if (run.fix_log_open) {
    uint32_t position = 0;
    run.disk.SeekFile(run.fix_log_handle, 0, SeekOrigin::kStart, position);
  }
  LogMessage(run, msg::kErrorsLogged);
  CloseFixLog(run);
  CommonExit(run);
}

void PadModuleName(Run& run, std::string_view name) {
  std::string padded(name);
  if (padded.size() < kModuleNameWidth) padded.resize(kModuleNameWidth, ' ');
  run.insertions[5] = padded;
}

std::string ReplacedCountText(const Run& run) {
  std::string text;
  for (size_t i = run.replaced_count.size(); i-- > 0;) {
    if (text.empty() && run.replaced_count[i] == '0') continue;
    text.push_back(run.replaced_count[i]);
  }
  return text;
}

void IncrementReplacedCount(Run& run) {
  auto& digits = run.replaced_count;
  if (digits == std::array<char, 4>{'9', '9', '9', '9'}) return;
  for (char& digit : digits) {
    if (digit != '9') {
      ++digit;
      return;
    }
    digit = '0';
  }
}

void ReplaceModule(Run& run, const FindRecord& module, std::string_view target_name) {
  const std::string_view name = module.Name();
  PadModuleName(run, name);
  if (run.module_row == kModuleListBottom + 1) {
    run.screen.ClearRegion(run.module_region_top, 0, kModuleListBottom, 79, 1, kBlankCell);
    run.module_row = kModuleListBottom;
  }
  WriteModuleLine(run, run.insertions[5]);
  // The display pass names the generic driver on screen, the driver file in
  // the log.
  PadModuleName(run, target_name);
  run.screen.SetCursorPosition(run.module_row, 0);
  ShowMessage(run, msg::kReplacingModule);
  PadModuleName(run, name);
  run.module_line_position = run.screen.GetCursorPosition();
  run.module_in_progress = true;
  ++run.module_row;

  Handle source = 0;
  if (run.disk.OpenFile(name, OpenAction::kOpenExisting, Access::kReadDenyAll, source) != 0) {
    SourceError(run, msg::kModuleOpenError);
  } else {
    std::vector<PreparedCopy> batch;
    for (uint32_t slot = 0; slot < run.read_cursor; ++slot) {
      if (!ReplaceCopy(run, module, target_name, SlotDirectory(run, slot), source, batch)) break;
    }
    PutInPlace(run, batch);
    run.disk.CloseFile(source);
  }

  run.screen.SetCursorPosition(run.module_line_position.row, run.module_line_position.column);
  const bool failed = run.source_error_flag || run.target_error_flag;
  ShowMessage(run, failed ? msg::kModuleError : msg::kModuleCompleted);
  run.source_error_flag = false;
  run.target_error_flag = false;
  // The count says how many copies really were replaced, also when the
  // staged module failed part way.
  if (run.replaced_count == std::array<char, 4>{'0', '0', '0', '0'}) {
    LogMessage(run, msg::kNoFilesReplaced);
  } else {
    run.insertions[1] = ReplacedCountText(run);
    LogMessage(run, msg::kFilesReplaced);
  }
  run.replaced_count = {'0', '0', '0', '0'};
  run.module_in_progress = false;
}

}  // namespace vexa
