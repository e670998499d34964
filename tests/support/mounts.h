// File systems mounted for a test, as root: small ones that fill up,
// directories bound read-only, a file bound over another, and file systems
// without extended attributes (FAT and exFAT through FUSE, ramfs). Each is
// unmounted again, in reverse order, when the object goes, also when the
// test has failed; declare it after the TestMachine it mounts into, so that
// it goes first.
#pragma once

#include <string>
#include <vector>

namespace vexa::testing {

class Mounts {
 public:
  Mounts() = default;
  ~Mounts();
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;

  // Each returns false, with the reason in why(), when it cannot mount
  // here: not root, no right to mount in this container, a tool or a
  // device missing.
  // A tmpfs of at most `bytes` over the directory `dir`, and with
  // `inodes` set, at most that many files and directories, its root among
  // them.
  bool Tmpfs(const std::string& dir, size_t bytes, size_t inodes = 0);
  // `source` (a directory or a file) seen at `target` as well, read-only
  // when asked.
  bool Bind(const std::string& source, const std::string& target, bool read_only = false);
  // A fresh exFAT file system of `bytes` over `dir`, on a loop device as a
  // drive would be, through FUSE (exfat-fuse), reads not marked as
  // accesses.
  bool FuseExfat(const std::string& dir, size_t bytes);
  // A fresh FAT file system of `bytes` over `dir`, through FUSE (fusefat)
  // straight from its image.
  bool FuseFat(const std::string& dir, size_t bytes);
  // A ramfs over `dir`: no extended attributes, and an empty list of them.
  bool Ramfs(const std::string& dir);

  const std::string& why() const { return why_; }

 private:
  struct Mounted {
    std::string point;
    std::string loop;  // the loop device under it, detached after it
  };
  bool Failed(const std::string& what);
  bool Refused(const std::string& what, const std::string& reason);
  // A sparse image file of `bytes` in a directory of the object's own.
  bool Image(size_t bytes, std::string& path);
  // Runs a tool found on the PATH or in the system directories; false,
  // with the reason, when it is missing or fails. Its standard output in
  // `output` when asked.
  bool Tool(const std::string& what, std::vector<std::string> argv, std::string* output = nullptr);
  // Whether `dir` is now a FUSE mount point, as a daemon that returned
  // says it made.
  bool FuseMounted(const std::string& what, const std::string& dir);
  std::vector<Mounted> points_;
  std::string images_;  // the directory of the images, removed last
  std::string why_;
};

// Writes a file in `dir` until the file system holding it takes no more;
// what is left is the slack of the files already there.
void FillUp(const std::string& dir);

}  // namespace vexa::testing
