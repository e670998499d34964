// The checks made before anything on drive C: is touched.
#pragma once

#include <cstdint>

#include "run/run.h"

namespace vexa {

// Reads the display and machine codes and chooses the display driver's letter.
void DetectDisplay(Run& run);

// The diskette's CONFIG.SYS is examined in blocks of at most this size,
// however long it is.
inline constexpr uint32_t kConfigScanBlock = 65536;

// True when the diskette's CONFIG.SYS can be read and names no drive C: to Z:.
bool ScanDisketteConfig(Run& run);

// Returns only when every check passed; otherwise ends the run.
void StartUpChecks(Run& run);

}  // namespace vexa
