// What a drive path's directory holds, known without looking again: the
// names of directories the program has read, kept by their path from the
// drive's root while the kernel (inotify) reports no change to them or to
// any directory on the way. Looking a name up in a directory whose listing
// is known costs no system call beyond taking the kernel's reports; it is
// what makes a module's one lookup in every directory of a drive cheap.
//
// Only file systems whose changes the kernel reports faithfully are
// watched: the local ones the directory cache trusts. A change the kernel
// does not report at all (a file system mounted over a directory during
// the run) is not seen; every other change, by this program or another, is
// seen at the next lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/directory_cache.h"
#include "platform/host_calls.h"

namespace vexa::host {

class DirectoryWatch {
 public:
  DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool enabled() const { return static_cast<bool>(notify_); }

  // The listing known for the directory at `key` (drive and host path),
  // once the kernel's reports so far are taken; nullptr when none is known.
  const std::vector<EntryName>* Known(const std::string& key);

  // Keeps `names` as the listing of the directory `dir` (an O_PATH
  // descriptor) at `key`. `Watch` must have been called for `dir` before
  // its names were read, so that no change falls between the two; what is
  // kept for a directory holds only while every directory on its path is
  // watched too, so that a change of the way to it is reported.
  bool Watch(int dir, const std::string& key);
  // Whether the directory at `key` is watched (its names known or not).
  bool Watching(const std::string& key) const { return known_.count(key) != 0; }
  void Keep(const std::string& key, std::vector<EntryName> names);

  // Forgets everything on a drive, whose root has changed.
  void ForgetDrive(char drive);

 private:
  // Takes the kernel's reports and forgets what they touch.
  void TakeReports();
  // Forgets the listing at `key` and at every path below it. Keys are the
  // drive's letter and colon, then "/" and each host name: "C:" is drive
  // C:'s root, "C:/VEXA/BIN" a directory below it.
  void Forget(const std::string& key);

  Fd notify_;
  // Watched directories: the inotify watch and the paths it is known by.
  std::map<int, std::vector<std::string>> paths_of_watch_;
  struct Listing {
    int watch = -1;
    std::shared_ptr<const std::vector<EntryName>> names;  // null until kept
  };
  std::map<std::string, Listing> known_;
};

}  // namespace vexa::host
