// File systems mounted for a test, as root: small ones that fill up,
// directories bound read-only, a file bound over another. Each is unmounted
// again, in reverse order, when the object goes; declare it after the
// TestMachine it mounts into, so that it goes first.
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
  // here: not root, or no right to mount in this container.
  // A tmpfs of at most `bytes` over the directory `dir`, and with
  // `inodes` set, at most that many files and directories, its root among
  // them.
  bool Tmpfs(const std::string& dir, size_t bytes, size_t inodes = 0);
  // `source` (a directory or a file) seen at `target` as well, read-only
  // when asked.
  bool Bind(const std::string& source, const std::string& target, bool read_only = false);

  const std::string& why() const { return why_; }

 private:
  bool Failed(const std::string& what);
  std::vector<std::string> points_;
  std::string why_;
};

// Writes a file in `dir` until the file system holding it takes no more;
// what is left is the slack of the files already there.
void FillUp(const std::string& dir);

}  // namespace vexa::testing
