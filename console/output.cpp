#include "console/output.h"

#include "console/catalog.h"

namespace vexa {

void PutConsole(Run& run, std::string_view bytes) {
  run.screen.WriteTty(bytes);
}

void PutLog(Run& run, std::string_view bytes) {
  if (!run.fix_log_open) return;
  uint32_t moved = 0;
  const int result = run.disk.WriteFile(run.fix_log_handle, bytes.data(),
                                        static_cast<uint32_t>(bytes.size()), moved);
  if (result == 0 && moved == bytes.size()) return;
  // The log cannot say what happened from here on; its head will say that
  // something went wrong.
  run.errors_logged_flag = true;
  if (result == 0 && !run.fix_log_full) {
    // Fewer bytes than offered: the drive is full, which ends the run as a
    // full drive does for a copy.
    run.fix_log_full = true;
    if (run.on_log_full) run.on_log_full();
  }
}

namespace {
const std::string& Retrieve(Run& run, int number) {
  run.message_buffer = GetMessage(run.insertions, kMessageBufferSize, number);
  return run.message_buffer;
}
}  // namespace

void ShowMessage(Run& run, int number) {
  PutConsole(run, Retrieve(run, number));
}

void LogMessage(Run& run, int number) {
  PutLog(run, Retrieve(run, number));
}

void ShowAndLogMessage(Run& run, int number) {
  const std::string& text = Retrieve(run, number);
  PutConsole(run, text);
  PutLog(run, text);
}

}  // namespace vexa
