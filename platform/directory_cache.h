// Directory listings kept for reuse: a directory read once answers later
// lookups while it is provably unchanged. Linux updates a directory's
// change and modification times, from the kernel's coarse clock, whenever
// an entry is added, removed or renamed in it. A listing is kept only when
// both times lay before the coarse clock's reading taken just before the
// directory's status and names were read: any later change then gives
// them a value they cannot have had, so the same times prove the same
// names. Only file systems that keep these times locally and faithfully
// are trusted; on any other, directories are read every time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexa::host {

// An entry of a directory: its name as the program sees it and its host name.
struct EntryName {
  std::string upper;
  std::string host;
};

class DirectoryCache {
 public:
  // What a directory's listing may be kept for: none when the file system
  // is not trusted (see above).
  static bool Trusted(int64_t filesystem_type);

  // The listing kept for the directory whose status is `st`, or nullptr
  // when none is kept or the directory has changed since.
  const std::vector<EntryName>* Find(const struct statx& st) const;

  // Keeps the names read from a directory whose status just before was
  // `st`, when the coarse clock read `before` before that status was taken.
  void Keep(const struct statx& st, const timespec& before, std::vector<EntryName> names);

  size_t directories() const { return listings_.size(); }

 private:
  struct Listing {
    statx_timestamp mtime;
    statx_timestamp ctime;
    std::vector<EntryName> names;
  };
  // Plenty for a whole drive of the program's kind; beyond it the cache
  // starts afresh rather than grow without bound.
  static constexpr size_t kMaxNames = 200000;

  std::map<std::pair<uint64_t, uint64_t>, Listing> listings_;
  size_t names_ = 0;
};

}  // namespace vexa::host
