#include "log/fix_log.h"

namespace vexa {

// Not built yet: the log is never opened, so there is nothing to close.
void OpenFixLog(Run& run) { (void)run; }
void CompleteFixLog(Run& run) { CloseFixLog(run); }
void CloseFixLog(Run& run) {
  if (!run.fix_log_open) return;
  run.disk.CloseFile(run.fix_log_handle);
  run.fix_log_open = false;
}

}  // namespace vexa
