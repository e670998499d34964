/*
 * Walks the staging table row by row, skipping rows whose directory is absent, and passes the
 * files found to ReplaceModule. Flags in Run link the two passes over the first row: the ordinary
 * pass notes the display driver, and the display pass then installs it again under its generic
 * name.
 */
#include "replace/staging_walk.h"

#include <string>

#include "replace/module_replacement.h"

namespace vexa {

namespace {

constexpr std::string_view kDisplayDriver = "DISPLAY.DLL";

// Hands every module of the staging subdirectory %3 to the replacement; in
// the display pass only the staged display driver, under its generic name.
void ReplaceSubdirectoryModules(Run& run, std::string_view module_pattern) {
  // ReplaceModule opens the module by its bare name, and the display pass searches by bare name
  // too, so drive and directory must be set first.
  run.disk.SelectDrive(3);
  run.disk.ChangeDirectory(run.insertions[insert::kStaging]);
  const std::string pattern(run.display_pass_active ? std::string_view(run.display_driver_name)
                                                    : module_pattern);
  FindRecord module;
  SearchHandle search = kNewSearch;
  if (run.disk.FindFirst(pattern, search::kFiles, module, search) != 0) {
    run.disk.FindClose(search);
    return;
  }
  do {
    if (module.Name() == run.display_driver_name) run.display_driver_seen = true;
    ReplaceModule(run, module, run.display_pass_active ? kDisplayDriver : module.Name());
    if (run.display_pass_active) break;
  } while (run.disk.FindNext(search, module) == 0);
  run.disk.FindClose(search);
}

}  // namespace

bool SubdirectoryExists(Run& run, std::string_view path) {
  FindRecord entry;
  SearchHandle search = kNewSearch;
  const bool found = run.disk.FindFirst(path, search::kDirectories, entry, search) == 0;
  run.disk.FindClose(search);
  if (!found) return false;
  PathFacts facts;
  // A path that cannot be examined counts as absent.
  return run.disk.ExaminePath(path, facts) == 0 && !facts.linked;
}

void StagingWalk(Run& run) {
  std::string_view missing_parent;
  for (size_t row = 0; row < kStagingSubdirectoryTable.size(); ++row) {
    const StagingSubdirectory& staging = kStagingSubdirectoryTable[row];
    if (staging.guarded()) {
      // Once PELIX is found missing at row 4, rows 5 to 8 stop here without another search; the
      // initial empty value matches no parent.
      if (staging.parent == missing_parent) continue;
      // A parent is tested once, at its first row.
      const bool first_of_parent = kStagingSubdirectoryTable[row - 1].parent != staging.parent;
      if (first_of_parent && !SubdirectoryExists(run, staging.parent)) {
        missing_parent = staging.parent;
        continue;
      }
    }
    if (!SubdirectoryExists(run, staging.path)) continue;
    run.insertions[insert::kStaging] = std::string(staging.path);
    ReplaceSubdirectoryModules(run, staging.pattern);
    // Tested after the first row's ordinary pass, so a driver first met in a later row starts no
    // display pass.
    if (row == 0 && run.display_driver_seen) {
      run.display_pass_active = true;
      ReplaceSubdirectoryModules(run, staging.pattern);
      run.display_pass_active = false;
    }
  }
  run.console.Present();
  run.platform.clock.Sleep(kStagingPauseMs);
}

}  // namespace vexa
