// The installer's top-level sequence and every way out of it.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"
#include "run/run.h"

namespace vexa {

// How a run is watched and answered, beyond its platform: for the ways of
// running it without an operator. A plain interactive run needs none.
struct RunOptions {
  // Told what happens as it happens.
  RunEvents* events = nullptr;
  // Given the run before it starts (a key source that answers by what the
  // run asks).
  std::function<void(Run&)> attach;
  // When a key source had no answer left (AnswersExhausted): why. The run
  // ends with exit code 1.
  std::string* stopped_because = nullptr;
};

// Runs the installer once on the given platform and returns its exit code:
// 0 after a completed run, 1 after a cancellation or an error, 2 when the
// operator says no fix is being installed.
int RunProgram(Platform& platform, const RunOptions& options = {});

// The sequence itself; ends by throwing ProgramExit.
[[noreturn]] void RunDriver(Run& run);

[[noreturn]] void ExitProgram(Run& run, int code);
[[noreturn]] void CommonExit(Run& run);
[[noreturn]] void NormalEnd(Run& run);
[[noreturn]] void DeclineExit(Run& run);
[[noreturn]] void ErrorExit(Run& run, int message);
[[noreturn]] void BoxErrorExit(Run& run, int message);
[[noreturn]] void DirectoryLimitExit(Run& run);

void ShowCursor(Run& run);
void HideCursor(Run& run);

}  // namespace vexa
