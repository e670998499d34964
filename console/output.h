// Writing catalog messages to the console, the fix log or both.
#pragma once

#include <string_view>

#include "console/message_names.h"
#include "run/run.h"

namespace vexa {

// Writes bytes to the console (at the cursor, in the current colour).
void PutConsole(Run& run, std::string_view bytes);
// Writes bytes to the fix log at its current position, if it is open. A
// write that fails sets the errors-logged flag; one that the full drive
// cuts short also calls Run::on_log_full, once.
void PutLog(Run& run, std::string_view bytes);

void ShowMessage(Run& run, int number);
void LogMessage(Run& run, int number);
void ShowAndLogMessage(Run& run, int number);

}  // namespace vexa
