// The drive map: DIR/dosdevices/x: is drive X:. Finds the directories and
// entries a drive path names, every lookup confined to its drive's
// directory, and keeps the host failure behind each refusal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory_cache.h"
#include "platform/directory_watch.h"
#include "platform/host_calls.h"
#include "platform/host_names.h"
#include "platform/host_stamps.h"

namespace vexa::host {

// A directory reached on a drive.
struct Place {
  std::shared_ptr<const Fd> root;  // the drive's directory
  std::string host;                // the host path below it, "" for the root
  Fd dir;                          // the directory itself
  bool is_root() const { return host.empty(); }
  int root_fd() const { return root->get(); }
};

// The parent directory of a path's last name, the name, and its entry.
struct Target {
  Place place;
  std::string host;
  Object object;
};

// What a path reaches, beyond its spelling (see PathFacts).
struct Examined {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool directory = false;
  bool linked = false;
  // (device, inode) of each directory it really lies in, innermost first,
  // up to the drive's root.
  std::vector<std::pair<uint64_t, uint64_t>> lineage;
};

class DriveMap {
 public:
  DriveMap(Fd dosdevices, uint16_t codepage, bool use_openat2);

  // Directories no drive may be: the host's root and every directory that
  // holds the machine directory, that directory included. A drive entry
  // that resolves to one of them is no drive (its letter is absent), since
  // through it the program would reach files outside the machine.
  void ForbidRoots(std::vector<std::pair<uint64_t, uint64_t>> roots) {
    forbidden_roots_ = std::move(roots);
  }

  // False when the C library cannot convert the code page's names.
  bool ready() const { return ready_; }
  const NameRules& names() const { return names_; }

  // Keeps the failure for LastOsError and turns it into a DOS code.
  int Code(const OsError& failure, int missing);
  const OsError& last_error() const { return last_error_; }
  uint64_t directory_reads() const { return directory_reads_; }
  bool uses_openat2() const { return use_openat2_; }

  // The drive's directory, looked up afresh: a diskette is changed by
  // re-pointing its symlink while the program runs.
  std::expected<Fd, int> OpenDriveRoot(int drive);
  // The drive's directory for a path below it: the one looked up when the
  // drive's root itself was last reached, or afresh with `afresh` (the
  // path is the root, so the root is reached again) or when none is held.
  std::expected<std::shared_ptr<const Fd>, int> DriveRoot(int drive, bool afresh);

  // Opens a host path below a drive's root as if the root were "/": ".."
  // stops at it and symlinks, absolute ones included, resolve inside it.
  Os<Fd> OpenBeneath(int root, const std::string& path, int flags);

  // The host name of the entry the program calls `name` in a directory:
  // the exact host name first, then the entries compared ignoring case,
  // the one that sorts first by host name winning.
  std::expected<std::string, int> FindEntry(int dir, const std::string& name, int missing);

  // The name the program sees for a host name, upper-cased in the code
  // page; nullopt when the program cannot see it.
  std::optional<std::string> SeenName(const std::string& host) const;

  // Every entry of a directory the program can see, by its upper-cased
  // name; of entries that differ only in case, the first by host name.
  Os<std::vector<EntryName>> ReadNames(int dir);

  // Walks the first `count` names of a path from its drive's root.
  std::expected<Place, int> Locate(const DosPath& path, size_t count);

  // Whether the directory of the first `count` names of `path` holds `name`,
  // when its listing is known and unchanged (DirectoryWatch); nothing when
  // that takes a look.
  std::optional<bool> KnownHolds(const DosPath& path, size_t count, const std::string& name);
  // Keeps the listing of the directory Locate found for the first `count`
  // names of `path`, watched, for the next KnownHolds.
  // Its names are read only `may_read`; otherwise only a listing the
  // directory cache holds is taken.
  void Remember(const DosPath& path, size_t count, const Place& place, bool may_read);

  // The object an entry of a directory stands for; a symlink is followed
  // inside the drive. Only files and directories exist for the program.
  std::expected<Object, int> OpenObject(const Place& place, const std::string& host, int missing);

  std::expected<Target, int> LocateTarget(const DosPath& path, int missing);

  // Walks a whole path name by name, noting any link on the way, and finds
  // the directories its object really lies in.
  std::expected<Examined, int> Examine(const DosPath& path);

  // Where the object a path names really lives: its directory and its host
  // name there, with every symlink on the way, the last included, followed
  // inside the drive. The directory is an O_PATH descriptor.
  struct RealPlace {
    Fd dir;
    std::string name;
    // The host path of `dir` below the drive's root, without a link on
    // the way: "" for the root, "VEXA/DLL".
    std::string host_dir;
  };
  Os<RealPlace> ResolveReal(int root, const std::string& path);

 private:
  // The same confinement as openat2 gives, one component at a time, never
  // letting the kernel follow a symlink, whose target is spliced into the
  // remaining path by hand. With `real`, the walk also follows a final
  // symlink and hands back the last directory and name it reached.
  Os<Fd> WalkBeneath(int root, const std::string& path, int flags, RealPlace* real = nullptr);

  // Whether openat2 can be used at all on this host. Asked once: afterwards
  // an EACCES or EPERM from it is a real refusal of a real file.
  bool Openat2Usable() const;

  // Hands every entry of a directory the program can see to `take`.
  template <typename Take>
  Os<void> ForEachVisible(int dir, Take take);

  // The host spelling of a name the program sees, when looking it up by
  // that spelling finds what a comparison with every entry would find.
  std::optional<std::string> ExactHostName(const std::string& name) const;
  // DirectoryWatch's key of the first `count` names of a path, when every
  // one is spelt exactly.
  std::optional<std::string> WatchKey(const DosPath& path, size_t count) const;

  // The directory's listing, from the cache while the directory is
  // unchanged; `st` is its status, taken by the caller.
  Os<std::vector<EntryName>> ReadListing(int dir, const struct statx& st);
  // Whether listings of directories on this descriptor's device may be
  // kept.
  bool MayKeepListings(int dir, const struct statx& st);

 public:
  // Whether the file system of this descriptor's device is vfat, asked
  // once for each device.
  bool IsFat(int fd, const struct statx& st);

 private:

  Fd dosdevices_;
  bool use_openat2_;
  NameRules names_;
  Converter to_host_;
  Converter from_host_;
  bool ready_ = false;
  OsError last_error_;
  uint64_t directory_reads_ = 0;
  DirectoryCache cache_;
  DirectoryWatch watch_;
  // The identity each drive's root had when it was last looked up: what
  // is known below a root holds only while the root is the same.
  std::array<std::pair<uint64_t, uint64_t>, 27> root_ids_{};
  std::array<std::shared_ptr<const Fd>, 27> roots_;
  std::map<uint64_t, bool> trusted_devices_;
  std::map<uint64_t, bool> fat_devices_;
  std::vector<std::pair<uint64_t, uint64_t>> forbidden_roots_;
};

}  // namespace vexa::host
