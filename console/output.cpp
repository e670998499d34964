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

const std::string& Retrieve(Run& run, int number, InsertedSpans* inserted = nullptr) {
  run.message_buffer =
      GetMessage(run.insertions, kMessageBufferSize, number, kCatalogName, inserted);
  return run.message_buffer;
}

// The catalog's own line breaks and colour sequences act; what came from a
// file or a typed line (the insertions) is shown as glyphs, control bytes
// included, so a path with a line feed in it cannot move the cursor.
void PutMessageOnScreen(Run& run, const std::string& text, const InsertedSpans& inserted) {
  const std::string_view all(text);
  size_t at = 0;
  for (const auto& [start, length] : inserted) {
    run.screen.WriteTty(all.substr(at, start - at));
    run.screen.WriteGlyphs(all.substr(start, length));
    at = start + length;
  }
  run.screen.WriteTty(all.substr(at));
}

}  // namespace

void ShowMessage(Run& run, int number) {
  InsertedSpans inserted;
  const std::string& text = Retrieve(run, number, &inserted);
  PutMessageOnScreen(run, text, inserted);
  run.last_message = number;
  run.events->MessageShown(number, text, inserted);
}

void LogMessage(Run& run, int number) {
  PutLog(run, Retrieve(run, number));
}

void ShowAndLogMessage(Run& run, int number) {
  InsertedSpans inserted;
  const std::string& text = Retrieve(run, number, &inserted);
  PutMessageOnScreen(run, text, inserted);
  run.last_message = number;
  run.events->MessageShown(number, text, inserted);
  PutLog(run, text);
}

}  // namespace vexa
