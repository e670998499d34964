#include "log/fix_log.h"

#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "run/driver.h"

namespace vexa {

namespace {

constexpr size_t kTagPosition = 10;  // after "C:\FIXLOG."

void SeekLog(Run& run, int32_t distance, SeekOrigin origin) {
  if (!run.fix_log_open) return;
  uint32_t position = 0;
  run.disk.SeekFile(run.fix_log_handle, distance, origin, position);
}

// The log is created outside the installer; when it is missing or cannot be
// opened the run goes on without one, but the operator is told before any
// work starts, so the "check FIXLOG" lines later are not taken on trust.
void ReportMissingLog(Run& run) {
  run.screen.SetCursorPosition(5, 0);
  ShowMessage(run, msg::kFixLogCannotBeOpened);
  WaitForEnter(run);
  // Back to what the title left: rows 3 to 24 clear, the cursor below it.
  run.screen.ClearRegion(3, 0, 24, 79, 22, kBlankCell);
  run.screen.SetCursorPosition(3, 0);
}

}  // namespace

void NameFixLog(Run& run, std::string_view service_tag_bytes) {
  std::string tag;
  for (char c : service_tag_bytes) {
    if (c == '\r' || tag.size() == 3) break;
    tag.push_back(c);
  }
  for (size_t i = 0; i < tag.size(); ++i) run.fix_log_name[kTagPosition + i] = tag[i];
  run.service_tag = tag;
  run.insertions[insert::kTag] = tag;
}

void OpenFixLog(Run& run) {
  uint16_t found_attributes = 0;
  const bool had_attributes = run.disk.GetFileAttributes(run.fix_log_name, found_attributes) == 0;
  const bool cleared = run.disk.SetFileAttributes(run.fix_log_name, 0) == 0;
  Handle handle = 0;
  if (run.disk.OpenFile(run.fix_log_name, OpenAction::kOpenExisting, Access::kReadWriteShared,
                        handle) != 0) {
    run.fix_log_open = false;
    ReportMissingLog(run);
    return;
  }
  // Records must follow what the log holds. A log whose end cannot be
  // reached (4 GiB and more) would be written over from its first byte:
  // it is left as it was found, like one that cannot be opened.
  uint32_t end = 0;
  if (run.disk.SeekFile(handle, 0, SeekOrigin::kEnd, end) != 0) {
    run.disk.CloseFile(handle);
    if (had_attributes && cleared) run.disk.SetFileAttributes(run.fix_log_name, found_attributes);
    run.fix_log_open = false;
    ReportMissingLog(run);
    return;
  }
  run.fix_log_handle = handle;
  run.fix_log_open = true;
}

void WriteModuleLine(Run& run, std::string_view padded_name) {
  PutLog(run, std::string(padded_name) + std::string(1, '\0'));
  PutLog(run, "\r\n");
}

void CompleteFixLog(Run& run) {
  LogMessage(run, msg::kPatchworkCompleted);
  PutLog(run, kLogEndMarker);
  SeekLog(run, 0, SeekOrigin::kStart);
  PutLog(run, kCompletionStamp);
  if (run.errors_logged_flag) LogMessage(run, msg::kErrorsLogged);
  CloseFixLog(run);
}

void CloseFixLog(Run& run) {
  // A log that could not be opened is left as it was found: it may not be
  // a file at all.
  if (!run.fix_log_open) return;
  run.disk.CloseFile(run.fix_log_handle);
  run.fix_log_open = false;
  run.disk.SetFileAttributes(run.fix_log_name, attr::kReadOnly);
}

}  // namespace vexa
