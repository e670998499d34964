// The staging walk: every staged module of every staging subdirectory, in
// the table's fixed order, replaces its copies on the drive; the staged
// display driver is then installed a second time as DISPLAY.DLL.
#pragma once

#include <array>
#include <string_view>

#include "run/run.h"

namespace vexa {

struct StagingRow {
  std::string_view subdirectory;
  std::string_view parent;  // empty: the row needs no parent
};

inline constexpr std::array<StagingRow, 11> kStagingSubdirectoryTable{{
    {"C:\\ZORTEMP\\VEX", ""},
    {"C:\\ZORTEMP\\KRA", ""},
    {"C:\\ZORTEMP\\NUV", ""},
    {"C:\\ZORTEMP\\HOB", ""},
    {"C:\\ZORTEMP\\PELIX\\GAV", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\MO1", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\MO2", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\MO3", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\DUN", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\TERVAN\\RUX", "C:\\ZORTEMP\\TERVAN"},
    {"C:\\ZORTEMP\\TERVAN\\WEP", "C:\\ZORTEMP\\TERVAN"},
}};

// Keeps the last module lines readable before the next drive is offered.
inline constexpr uint32_t kStagingPauseMs = 2500;

void StagingWalk(Run& run);

// True when a search for the directory's own path returns an entry.
bool SubdirectoryExists(Run& run, std::string_view path);

}  // namespace vexa
