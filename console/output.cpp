#include "console/output.h"

#include "console/catalog.h"

namespace vexa {

void PutConsole(Run& run, std::string_view bytes) {
  run.screen.WriteTty(bytes);
}

void PutLog(Run& run, std::string_view bytes) {
  if (!run.fix_log_open) return;
  uint32_t moved = 0;
  run.disk.WriteFile(run.fix_log_handle, bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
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
