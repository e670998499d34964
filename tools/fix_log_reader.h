// The fix log as a person reads it: each record on a line of its own, the
// zero byte of a module's line, the completion stamp, the errors notice at
// the head and the end mark of each run shown for what they are, and how
// the last run ended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::tools {

enum class RunEnding {
  kNoRun,                // no run has written to the log
  kCompleted,            // its completion record, end mark and stamp
  kCompletedWithErrors,  // the same, with error records
  kDiskFull,             // the errors notice at the very start, and no end mark
  kInterrupted,          // no end mark: ended before it completed, or still going
};

struct FixLogReading {
  // UTF-8, control bytes as \xNN.
  std::vector<std::string> lines;
  size_t runs = 0;
  RunEnding last = RunEnding::kNoRun;
  size_t last_errors = 0;  // error records of the last run
};

// `log` is the whole file; `stamped_at` the time the log was last written,
// which the completion stamp stands for when the last run completed.
FixLogReading ReadFixLog(std::string_view log, std::string_view stamped_at);

}  // namespace vexa::tools
