// Everything a host directory tree holds that a program could change: each
// entry's bytes, type, mode, owner, extended attributes and times, to prove
// that a run wrote nothing at all.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexa::testing {

struct TreeSnapshot {
  // By path below the tree's top ("" is the top itself): what the entry
  // is, its mode, owner, size, link count, times and extended attributes.
  std::map<std::string, std::string> entries;
  // The bytes of each file.
  std::map<std::string, std::string> bytes;
};

// Takes the snapshot without following symbolic links. A link's own last
// access is left out: following a link on the way to a file stamps it, as
// the kernel does for every path it resolves.
TreeSnapshot SnapshotTree(const std::string& top);

// Each path whose entry or bytes differ, with what the two snapshots say.
std::vector<std::string> Differences(const TreeSnapshot& before, const TreeSnapshot& after);

// Sets every file's and directory's last access long before its last write,
// where relatime would bring it up to date at the first read.
void AgeAccessTimes(const std::string& top);

}  // namespace vexa::testing
