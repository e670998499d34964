// The fix log: C:\FIXLOG.<tag>, named from the delivery's ServiceTag,
// appended to during the replacement phase, stamped and left read-only.
#pragma once

#include <string_view>

#include "run/run.h"

namespace vexa {

inline constexpr std::string_view kLogEndMarker{"\r\n\x1a\0", 4};
inline constexpr std::string_view kCompletionStamp{"\xfe\0", 2};

// Fills the three reserved positions of the log's name from the ServiceTag
// (one to three characters ended by CR) and makes the tag insertion %5.
void NameFixLog(Run& run, std::string_view service_tag_bytes);
void OpenFixLog(Run& run);
// The raw record that heads each staged module: the name padded to 12
// characters, its zero terminator, then CR LF as a second write.
void WriteModuleLine(Run& run, std::string_view padded_name);
void CompleteFixLog(Run& run);
void CloseFixLog(Run& run);

}  // namespace vexa
