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

// Whether bytes 16 to 19 of an RPD file, of which `moved` could be read,
// hold a ServiceTag: one to three characters that can stand in a file
// name, then CR; blanks before the CR are allowed and are not part of the
// tag, blanks before another character are not.
bool IsServiceTag(const char (&bytes)[4], uint32_t moved);

// Returns only when every check passed; otherwise ends the run.
void StartUpChecks(Run& run);

}  // namespace vexa
