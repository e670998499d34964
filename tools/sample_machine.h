// A complete sample machine for trying the installer: drive C: with an
// installed system, copies of the fix modules (some read-only, one hidden,
// some in a tree to bypass) and a staged delivery with packed and plain
// modules; drive A: the unmodified installation diskette; drive D: more
// copies; and the delivery's first diskette in diskettes/patchwork-1, to be
// inserted by re-pointing dosdevices/a:.
#pragma once

#include <filesystem>
#include <string>

namespace vexa {

// A directory that holds something other than an earlier sample machine,
// which is never replaced.
class NotASampleMachine : public std::filesystem::filesystem_error {
 public:
  explicit NotASampleMachine(const std::filesystem::path& dir);
};

// Writes a fresh sample machine to `dir`, which must be missing, empty or
// an earlier sample machine (replaced whole); throws a filesystem_error on
// failure.
void WriteSampleMachine(const std::filesystem::path& dir);

}  // namespace vexa
