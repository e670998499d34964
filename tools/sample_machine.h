// A complete sample machine for trying the installer: drive C: with an
// installed system, copies of the fix modules (some read-only, one hidden,
// some in a tree to bypass) and a staged delivery with packed and plain
// modules; drive A: the unmodified installation diskette; drive D: more
// copies; and the delivery's first diskette in diskettes/patchwork-1, to be
// inserted by re-pointing dosdevices/a:.
#pragma once

#include <filesystem>

namespace vexa {

// Replaces whatever `dir` held with a fresh sample machine; throws on failure.
void WriteSampleMachine(const std::filesystem::path& dir);

}  // namespace vexa
