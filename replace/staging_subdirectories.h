// The staging area and its eleven component subdirectories, in the fixed
// order in which the staging walk installs them and the clean-up removes
// them.
#pragma once

#include <array>
#include <string_view>

namespace vexa {

inline constexpr std::string_view kStagingArea = "C:\\ZORTEMP";
inline constexpr std::string_view kLevelTablePath = "C:\\ZORTEMP\\SYSLEVEL.FIX";

struct StagingSubdirectory {
  std::string_view path;
  // Every file of it: the path and "\*.*".
  std::string_view pattern;
  // The directory it lies in. Below PELIX and TERVAN the rows are tried
  // only when that parent exists; the parents hold no modules.
  std::string_view parent;
  bool guarded() const { return parent != kStagingArea; }
};

inline constexpr std::array<StagingSubdirectory, 11> kStagingSubdirectoryTable{{
    {"C:\\ZORTEMP\\VEX", "C:\\ZORTEMP\\VEX\\*.*", "C:\\ZORTEMP"},
    {"C:\\ZORTEMP\\KRA", "C:\\ZORTEMP\\KRA\\*.*", "C:\\ZORTEMP"},
    {"C:\\ZORTEMP\\NUV", "C:\\ZORTEMP\\NUV\\*.*", "C:\\ZORTEMP"},
    {"C:\\ZORTEMP\\HOB", "C:\\ZORTEMP\\HOB\\*.*", "C:\\ZORTEMP"},
    {"C:\\ZORTEMP\\PELIX\\GAV", "C:\\ZORTEMP\\PELIX\\GAV\\*.*", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\MO1", "C:\\ZORTEMP\\PELIX\\MO1\\*.*", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\MO2", "C:\\ZORTEMP\\PELIX\\MO2\\*.*", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\MO3", "C:\\ZORTEMP\\PELIX\\MO3\\*.*", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\PELIX\\DUN", "C:\\ZORTEMP\\PELIX\\DUN\\*.*", "C:\\ZORTEMP\\PELIX"},
    {"C:\\ZORTEMP\\TERVAN\\RUX", "C:\\ZORTEMP\\TERVAN\\RUX\\*.*", "C:\\ZORTEMP\\TERVAN"},
    {"C:\\ZORTEMP\\TERVAN\\WEP", "C:\\ZORTEMP\\TERVAN\\WEP\\*.*", "C:\\ZORTEMP\\TERVAN"},
}};

}  // namespace vexa
