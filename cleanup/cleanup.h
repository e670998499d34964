#pragma once

#include <string_view>

#include "run/run.h"

namespace vexa {

// Removes the staging area, waits for the delivery's first diskette and ends the run.
[[noreturn]] void CleanUpAndHandOff(Run& run);

// Deletes every file of one staging subdirectory (hidden and system files
// included) and removes it from its parent. What the file system refuses
// stays; nothing is reported.
void RemoveStagingSubdirectory(Run& run, std::string_view subdirectory, std::string_view pattern,
                               std::string_view parent);

// Returns once drive A: holds a file matching the diskette pattern that is
// neither hidden nor system; until then asks for the diskette.
void AwaitFixDiskette(Run& run);

}  // namespace vexa
