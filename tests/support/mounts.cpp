#include "tests/support/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexa::testing {

Mounts::~Mounts() {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    if (::umount2(it->c_str(), 0) != 0) (void)::umount2(it->c_str(), MNT_DETACH);
  }
}

bool Mounts::Failed(const std::string& what) {
  why_ = ::geteuid() != 0 ? what + " needs root"
                          : what + " failed: " + std::strerror(errno) + " (no right to mount here)";
  return false;
}

bool Mounts::Tmpfs(const std::string& dir, size_t bytes, size_t inodes) {
  std::string options = "size=" + std::to_string(bytes);
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  if (::geteuid() != 0 || ::mount("vexa-test-tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                  options.c_str()) != 0) {
    return Failed("mounting a size-limited tmpfs");
  }
  points_.push_back(dir);
  return true;
}

bool Mounts::Bind(const std::string& source, const std::string& target, bool read_only) {
  if (::geteuid() != 0 || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Failed("a bind mount");
  }
  points_.push_back(target);
  // A bind mount takes the read-only flag only when it is mounted again.
  if (read_only &&
      ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Failed("remounting a bind mount read-only");
  }
  return true;
}

void FillUp(const std::string& dir) {
  const std::string path = dir + "/FILLER";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t put = ::write(fd, block.data(), block.size());
    if (put > 0) continue;
    const int error = put < 0 ? errno : ENOSPC;
    ::close(fd);
    if (error != ENOSPC) throw std::runtime_error("filling " + dir + ": " + std::strerror(error));
    return;
  }
}

}  // namespace vexa::testing
