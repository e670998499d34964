// What putting back the last run finds and does, change by change, for
// whoever tells the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vexa {

struct UndoNote {
  enum class Kind : uint8_t {
    kRestored,         // put back as it was before the run
    kRestoredChanged,  // changed since the run, and put back as asked
    kLeftChanged,      // changed since the run, and left as it is
    kNotKept,          // the run kept no old copy: its drive needed the room
    kKeepFailed,       // the run could not keep its old copy
    kKeptGone,         // what the run kept of it is gone
    kUnreachable,      // its drive or directory cannot be reached now
    kFailed,           // putting it back failed; it is as it was before the undo
  };
  Kind kind = Kind::kRestored;
  // The path as the program named it, in the code page.
  std::string path;
  // For kUnreachable and kFailed: the host call and its error.
  std::string detail;
};

struct UndoResult {
  // A manifest of a run was found.
  bool found = false;
  // Why the manifest could not be read or written again; nothing was put
  // back when it could not be read.
  std::string problem;
  // When the run started, in seconds since the epoch.
  int64_t started = 0;
  // The run's exit code; none when it did not end (it was killed, or its
  // manifest could take no more).
  std::optional<int> exit_code;
  size_t restored = 0;
  // Changes not put back, each told; those left as they are, or not
  // reached, stay in the manifest for another undo.
  size_t not_restored = 0;
};

// Who hears of an undo as it goes.
struct UndoListener {
  // The run to put back is known: before any of its changes is dealt with.
  std::function<void(const UndoResult&)> found;
  // Each change as it is dealt with, in the reverse order of the run.
  std::function<void(const UndoNote&)> tell;
};

}  // namespace vexa
