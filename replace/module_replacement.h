// The replacement of one staged module wherever a copy of it lives on the
// drive: the module line on screen and in the fix log, the read-only
// question, a new copy unpacked beside each old one and renamed into its
// place, the staged module's stamps on every copy, and the count.
#pragma once

#include <string_view>

#include "platform/disk.h"
#include "run/run.h"

namespace vexa {

// Fills %6 with the name padded with blanks to 12 characters.
void PadModuleName(Run& run, std::string_view name);

// Replaces every copy of the staged module `module` (found in the current
// directory of drive C:) named `target_name` in the drive's inventory.
// Returns when the module is done; a full disk ends the run.
void ReplaceModule(Run& run, const FindRecord& module, std::string_view target_name);

// The count of copies replaced for the current module as decimal text
// without leading zeros, and its increment, which stops at 9999.
std::string ReplacedCountText(const Run& run);
void IncrementReplacedCount(Run& run);

}  // namespace vexa
