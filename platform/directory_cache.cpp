#include "platform/directory_cache.h"

#include <linux/magic.h>

namespace vexa::host {

namespace {

std::pair<uint64_t, uint64_t> KeyOf(const struct statx& st) {
  return {static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor, st.stx_ino};
}

bool Same(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const statx_timestamp& t, const timespec& clock) {
  return t.tv_sec < clock.tv_sec ||
         (t.tv_sec == clock.tv_sec && static_cast<long>(t.tv_nsec) < clock.tv_nsec);
}

}  // namespace

bool DirectoryCache::Trusted(int64_t filesystem_type) {
  // Local file systems whose directories carry their own times. Network
  // and user-space file systems may show cached or made-up times.
  switch (static_cast<uint64_t>(filesystem_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

const std::vector<EntryName>* DirectoryCache::Find(const struct statx& st) const {
  const auto it = listings_.find(KeyOf(st));
  if (it == listings_.end()) return nullptr;
  const Listing& listing = it->second;
  if (!Same(listing.mtime, st.stx_mtime) || !Same(listing.ctime, st.stx_ctime)) return nullptr;
  return &listing.names;
}

void DirectoryCache::Keep(const struct statx& st, const timespec& before,
                          std::vector<EntryName> names) {
  const auto key = KeyOf(st);
  if (auto old = listings_.find(key); old != listings_.end()) {
    names_ -= old->second.names.size();
    listings_.erase(old);
  }
  // Changed within the clock's last tick: a change still to come in the
  // same tick would leave the times as they are.
  if (!Before(st.stx_mtime, before) || !Before(st.stx_ctime, before)) return;
  if (names_ + names.size() > kMaxNames) {
    listings_.clear();
    names_ = 0;
  }
  names_ += names.size();
  listings_[key] = Listing{st.stx_mtime, st.stx_ctime, std::move(names)};
}

}  // namespace vexa::host
