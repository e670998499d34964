// The staging walk: every staged module of every staging subdirectory, in
// the table's fixed order, replaces its copies on the drive; the staged
// display driver is then installed a second time as DISPLAY.DLL.
#pragma once

#include <string_view>

#include "replace/staging_subdirectories.h"
#include "run/run.h"

namespace vexa {

// Keeps the last module lines readable before the next drive is offered.
inline constexpr uint32_t kStagingPauseMs = 2500;

void StagingWalk(Run& run);

// True when a search for the directory's own path returns an entry, and it
// really lies where its path says: a link at its place, or at a directory
// above it, is neither walked nor followed, so a staging row that leads
// elsewhere (to installed files) is never taken for staged modules nor
// emptied.
bool SubdirectoryExists(Run& run, std::string_view path);

}  // namespace vexa
