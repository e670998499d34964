// Puts back what the last run changed, by its manifest: each copy's kept
// old file renamed over the new one, each service level file's bytes
// written back in place with its attributes, mode and times, in the
// reverse order of the run; then the times of every directory the run
// changed. What is not put back stays in the manifest for another undo.
#pragma once

#include "platform/keeping_report.h"

namespace vexa::host {

class DriveMap;

// `machine_dir` holds the manifest. A copy or level file that changed
// since the run is put back only with `force`.
UndoResult UndoLastRun(int machine_dir, DriveMap& map, bool force, const UndoListener& listener);

}  // namespace vexa::host
