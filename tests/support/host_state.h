// Everything the host keeps of the files and directories under a
// directory, taken without changing any of it (no last access is stamped by
// the reading): to show that a machine is, byte for byte, attribute for
// attribute and stamp for stamp, what it was.
#pragma once

#include <map>
#include <set>
#include <string>

namespace vexa::testing {

// For each entry below `dir`, by its path relative to it: its kind, its
// size and bytes, its mode, owner and group, every extended attribute,
// and its last access and last write to the nanosecond; for a symlink, its
// target. The paths in `leave_out`, relative ones, are left out with
// everything below them.
using HostState = std::map<std::string, std::string>;
HostState TakeHostState(const std::string& dir, const std::set<std::string>& leave_out = {});

// The entries that differ, one line each, or "" when none does.
std::string HostStateDifference(const HostState& before, const HostState& after);

}  // namespace vexa::testing
