// The host calls behind the drives. Each one is wrapped exactly once, so
// that a failure always carries the name of the call and its errno up to the
// point where it is turned into a DOS error code, and can be told apart in
// diagnostics.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::host {

struct OsError {
  const char* call = "";
  int error = 0;
};

template <typename T>
using Os = std::expected<T, OsError>;

// The failure of `call`, with errno as it stands.
inline std::unexpected<OsError> Fail(const char* call) {
  return std::unexpected(OsError{call, errno});
}
inline std::unexpected<OsError> Fail(const char* call, int error) {
  return std::unexpected(OsError{call, error});
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Reset();
  int fd_ = -1;
};

namespace os {

// A seam for tests that stop the program at a chosen host call (to kill it
// there and look at what it left): called with the call's name before every
// call below. None is set in the programs.
using CallObserver = void (*)(const char* call);
void ObserveCalls(CallObserver observer);

Os<Fd> OpenAt(int dir, const char* name, int flags, mode_t mode = 0);
// openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS; ENOSYS where the
// headers or the kernel lack it.
Os<Fd> OpenAt2(int dir, const char* path, int flags);
Os<struct statx> Statx(int dir, const char* name, int flags);
// The type of the file system a descriptor (an O_PATH one too) is on.
Os<int64_t> FilesystemType(int fd);
Os<std::string> ReadLinkAt(int fd);
Os<std::vector<std::string>> ReadDirectory(int dir);
Os<std::string> GetXattr(const std::string& path, const char* name);
// The names of every extended attribute of a file.
Os<std::vector<std::string>> ListXattr(const std::string& path);
// Any value, of any size.
Os<std::string> GetXattrValue(const std::string& path, const std::string& name);
Os<void> SetXattr(const std::string& path, const char* name, std::string_view value);
Os<void> RemoveXattr(const std::string& path, const std::string& name);
// On an open, non-O_PATH descriptor, which an unnamed file has.
Os<void> FSetXattr(int fd, const std::string& name, std::string_view value);
Os<void> AccessPath(const char* path, int mode);
Os<void> Chmod(const std::string& path, mode_t mode);
Os<void> Fchmod(int fd, mode_t mode);
Os<void> Fchown(int fd, uid_t owner, gid_t group);
Os<void> UnlinkAt(int dir, const char* name, int flags);
Os<void> LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags);
Os<void> RenameAt(int from_dir, const char* from, int to_dir, const char* to);
Os<size_t> Read(int fd, void* buffer, size_t count);
Os<size_t> Write(int fd, const void* buffer, size_t count);
Os<off_t> Seek(int fd, off_t offset, int whence);
Os<void> Truncate(int fd);
Os<void> Fsync(int fd);
Os<void> Futimens(int fd, const timespec (&times)[2]);
Os<void> Ioctl(int fd, unsigned long request, void* argument);
// inotify: a descriptor that never blocks, and a watch of a path.
Os<Fd> InotifyInit();
Os<int> InotifyAddWatch(int notify, const std::string& path, uint32_t mask);
// Bytes from the kernel's random source.
Os<uint64_t> Random64();

}  // namespace os

// The DOS error an installer would have seen for a host failure. `missing`
// is what "not there" means for the operation at hand: a file or a path.
int DosCode(const OsError& failure, int missing);

// The path through which the extended attributes and the link of an O_PATH
// descriptor are reached.
std::string ProcPath(int fd);

std::string JoinHost(const std::string& dir, const std::string& name);

}  // namespace vexa::host
