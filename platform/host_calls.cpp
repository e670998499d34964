/*
 * Wraps Linux system calls so that each tells an optional observer its name and then returns
 * either a value or an OsError with the call's name and errno. Fail() reads errno as it stands, so
 * nothing that may change errno can come between a failed call and Fail(). Several wrappers repeat
 * a call that a signal interrupted; the others report EINTR like any failure. DosCode() later
 * turns the OsError into a DOS code, for EIO by the call's name too. The observer pointer is the
 * only state shared between calls.
 */
#include "platform/host_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/random.h>

#include <atomic>
#include <climits>

#include "platform/disk.h"

namespace vexa::host {

// Descriptor 0 is valid, so only negative values mean "none". Storing -1 stops a second close,
// which could hit an unrelated file that was given the same number since.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace os {

namespace {
std::atomic<CallObserver> observer{nullptr};
void Enter(const char* call) {
  // The pointer is loaded once, so the null test and the call use the same value even if
  // ObserveCalls() changes it in between.
  if (CallObserver seen = observer.load(std::memory_order_relaxed)) seen(call);
}
}  // namespace

// Replaces the previous observer; null turns observing off.
void ObserveCalls(CallObserver seen) {
  observer.store(seen);
}

namespace {

// A file or directory opened to be read (a search reads its directory) is
// opened without stamping its last access: a preview, which must leave
// every stamp as it was, reads exactly as a run does. Only the owner, or a
// process with CAP_FOWNER, may ask for that; anyone else opens as before.
// Opens that only name an object, or make a new file, have no access to
// stamp.
bool SparesAccessTime(int flags) {
  // O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared. A plain non-zero test
  // would take O_RDONLY | O_DIRECTORY for an unnamed new file and let a directory read stamp its
  // access time.
  return (flags & (O_PATH | O_CREAT)) == 0 && (flags & O_TMPFILE) != O_TMPFILE;
}

}  // namespace

Os<Fd> OpenAt(int dir, const char* name, int flags, mode_t mode) {
  Enter("openat");
  int extra = SparesAccessTime(flags) ? O_NOATIME : 0;
  for (;;) {
    const int fd = ::openat(dir, name, flags | extra | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    // EPERM may come only from O_NOATIME, so the open is tried once more without it. With `extra`
    // now 0, a second EPERM is reported, which keeps the loop from repeating on it.
    if (errno == EPERM && extra != 0) {
      extra = 0;
      continue;
    }
    if (errno != EINTR) return Fail("openat");
  }
}

Os<Fd> OpenAt2(int dir, const char* path, int flags) {
  Enter("openat2");
#if defined(SYS_openat2) && defined(RESOLVE_IN_ROOT)
  int extra = SparesAccessTime(flags) ? O_NOATIME : 0;
  // Zeroed in full because the kernel rejects a non-zero mode when no file is being created.
  open_how how{};
  // The path is resolved as if `dir` were the root: "/../a" opens "a" beneath `dir`, and absolute
  // symlinks start there too. A magic link fails with ELOOP, which DosCode() maps to path not
  // found.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    how.flags = static_cast<uint64_t>(flags | extra | O_CLOEXEC);
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EPERM && extra != 0) {
      extra = 0;
      continue;
    }
    if (errno != EINTR) return Fail("openat2");
  }
#else
  (void)dir, (void)path, (void)flags;
  // Set by hand so that callers see the same failure as on a kernel without the call.
  errno = ENOSYS;
  return Fail("openat2");
#endif
}

Os<struct statx> Statx(int dir, const char* name, int flags) {
  Enter("statx");
  struct statx st {};
  // With an empty name and AT_EMPTY_PATH this describes the descriptor `dir` itself. The birth
  // time is asked for, but not every file system supplies it.
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return Fail("statx");
  return st;
}

Os<int64_t> FilesystemType(int fd) {
  Enter("fstatfs");
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return Fail("fstatfs");
  return static_cast<int64_t>(st.f_type);
}

Os<std::string> ReadLinkAt(int fd) {
  Enter("readlinkat");
  std::string target(PATH_MAX, '\0');
  // The empty name reads the link that `fd` itself was opened on (O_PATH with O_NOFOLLOW). No
  // terminator is written, so the returned length cuts the buffer.
  const ssize_t len = ::readlinkat(fd, "", target.data(), target.size());
  if (len < 0) return Fail("readlinkat");
  target.resize(static_cast<size_t>(len));
  return target;
}

Os<std::vector<std::string>> ReadDirectory(int dir) {
  Enter("readdir");
  // Opening "." afresh works even when `dir` is an O_PATH descriptor, which cannot be read, and
  // leaves the read position of `dir` alone. The result includes "." and "..", so an empty
  // directory usually gives two names.
  auto fd = OpenAt(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* stream = ::fdopendir(fd->get());
  // `fd` still owns the descriptor here and closes it on return.
  if (stream == nullptr) return Fail("fdopendir");
  fd->release();  // the stream owns it now; closedir closes it
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  // Saved first because closedir may overwrite errno.
  const int error = errno;
  ::closedir(stream);
  if (error != 0) {
    errno = error;
    return Fail("readdir");
  }
  return names;
}

Os<std::string> GetXattr(const std::string& path, const char* name) {
  Enter("getxattr");
  // A value longer than 64 bytes fails with ERANGE; GetXattrValue() handles longer ones.
  char value[64];
  const ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
  if (len < 0) return Fail("getxattr");
  return std::string(value, static_cast<size_t>(len));
}

Os<std::vector<std::string>> ListXattr(const std::string& path) {
  Enter("listxattr");
  for (;;) {
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return Fail("listxattr");
    std::string names(static_cast<size_t>(size), '\0');
    // A zero buffer size would only ask for the length again, so an empty list skips the second
    // call.
    const ssize_t got = size == 0 ? 0 : ::listxattr(path.c_str(), names.data(), names.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew between the two calls
      return Fail("listxattr");
    }
    std::vector<std::string> list;
    // Names are each ended by a zero byte. For "user.a" and "user.b", `got` is 14: the first ends
    // at 6, the second starts at 7 and ends at 13, and `at` becomes 14. Stopping at `got` ignores
    // leftover buffer if the list shrank.
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const size_t end = names.find('\0', at);
      if (end == std::string::npos) break;
      list.push_back(names.substr(at, end - at));
      at = end + 1;
    }
    return list;
  }
}

Os<std::string> GetXattrValue(const std::string& path, const std::string& name) {
  Enter("getxattr");
  for (;;) {
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return Fail("getxattr");
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got =
        size == 0 ? 0 : ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) {
      // The value grew after it was measured, so it is measured again.
      if (errno == ERANGE) continue;
      return Fail("getxattr");
    }
    // Drops the unused tail if the value shrank between the calls.
    value.resize(static_cast<size_t>(got));
    return value;
  }
}

Os<void> SetXattr(const std::string& path, const char* name, std::string_view value) {
  Enter("setxattr");
  // Flags of 0 create the attribute or replace an existing one.
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) return Fail("setxattr");
  return {};
}

Os<void> FSetXattr(int fd, const std::string& name, std::string_view value) {
  Enter("fsetxattr");
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return Fail("fsetxattr");
  return {};
}

Os<void> AccessPath(const char* path, int mode) {
  Enter("access");
  if (::access(path, mode) != 0) return Fail("access");
  return {};
}

Os<void> Chmod(const std::string& path, mode_t mode) {
  Enter("chmod");
  // Follows symlinks, so a ProcPath() name reaches the file behind an O_PATH descriptor, which
  // fchmod refuses.
  if (::chmod(path.c_str(), mode) != 0) return Fail("chmod");
  return {};
}

Os<void> Fchmod(int fd, mode_t mode) {
  Enter("fchmod");
  if (::fchmod(fd, mode) != 0) return Fail("fchmod");
  return {};
}

Os<void> Fchown(int fd, uid_t owner, gid_t group) {
  Enter("fchown");
  if (::fchown(fd, owner, group) != 0) return Fail("fchown");
  return {};
}

Os<void> LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  Enter("linkat");
  // Fails with EEXIST if `to` exists, whereas RenameAt() replaces an existing file in one step.
  if (::linkat(from_dir, from, to_dir, to, flags) != 0) return Fail("linkat");
  return {};
}

Os<void> RenameAt(int from_dir, const char* from, int to_dir, const char* to) {
  Enter("renameat");
  if (::renameat(from_dir, from, to_dir, to) != 0) return Fail("renameat");
  return {};
}

Os<void> RemoveXattr(const std::string& path, const std::string& name) {
  Enter("removexattr");
  if (::removexattr(path.c_str(), name.c_str()) != 0) return Fail("removexattr");
  return {};
}

Os<void> Ioctl(int fd, unsigned long request, void* argument) {
  Enter("ioctl");
  for (;;) {
    // Suits requests that return 0 on success and give their answer through `argument`.
    if (::ioctl(fd, request, argument) == 0) return {};
    if (errno != EINTR) return Fail("ioctl");
  }
}

Os<Fd> InotifyInit() {
  Enter("inotify_init1");
  // Non-blocking, so reading with no events queued fails with EAGAIN instead of waiting.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail("inotify_init1");
  return Fd(fd);
}

Os<int> InotifyAddWatch(int notify, const std::string& path, uint32_t mask) {
  Enter("inotify_add_watch");
  const int watch = ::inotify_add_watch(notify, path.c_str(), mask);
  if (watch < 0) return Fail("inotify_add_watch");
  return watch;
}

Os<uint64_t> Random64() {
  Enter("getrandom");
  uint64_t value = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&value, sizeof value, 0);
    // Only a full eight bytes count; a short or interrupted read starts over.
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) return Fail("getrandom");
  }
}

Os<void> UnlinkAt(int dir, const char* name, int flags) {
  Enter("unlinkat");
  if (::unlinkat(dir, name, flags) != 0) return Fail("unlinkat");
  return {};
}

Os<size_t> Read(int fd, void* buffer, size_t count) {
  Enter("read");
  for (;;) {
    const ssize_t got = ::read(fd, buffer, count);
    // May be fewer bytes than asked for, and 0 means end of file, so callers that need the full
    // count must loop.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail("read");
  }
}

Os<size_t> Write(int fd, const void* buffer, size_t count) {
  Enter("write");
  for (;;) {
    const ssize_t put = ::write(fd, buffer, count);
    // A short write is a success, so the caller must offer the rest again.
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) return Fail("write");
  }
}

Os<off_t> Seek(int fd, off_t offset, int whence) {
  Enter("lseek");
  // An offset of 0 with SEEK_CUR reports the position without moving it.
  const off_t position = ::lseek(fd, offset, whence);
  if (position < 0) return Fail("lseek");
  return position;
}

Os<void> Truncate(int fd) {
  Enter("ftruncate");
  // Cuts the file to nothing but leaves the descriptor's position where it was.
  if (::ftruncate(fd, 0) != 0) return Fail("ftruncate");
  return {};
}

Os<void> Fsync(int fd) {
  Enter("fsync");
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return Fail("fsync");
  }
}

Os<void> Futimens(int fd, const timespec (&times)[2]) {
  Enter("futimens");
  // The first entry is the access time, the second the modification time; UTIME_OMIT in either
  // leaves that stamp unchanged.
  if (::futimens(fd, times) != 0) return Fail("futimens");
  return {};
}

}  // namespace os

// The DOS error an installer would have seen for a host failure. `missing`
// is what "not there" means for the operation at hand: a file or a path.
int DosCode(const OsError& failure, int missing) {
  switch (failure.error) {
    case ENOENT:
      return missing;
    case ENOTDIR:
    case ELOOP:  // a symlink loop, or a magic link refused: nothing usable there
    case EXDEV:
      return err::kPathNotFound;
    case ENAMETOOLONG:
      return err::kFilenameTooLong;
    case EMFILE:
    case ENFILE:
      return err::kTooManyOpenFiles;
    case ENOMEM:
      return err::kNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return err::kDiskFull;
    case EBADF:
      return err::kInvalidHandle;
    case EINVAL:
      return err::kInvalidParameter;
    case EIO:
      // Compared as text, since equal string literals need not share an address.
      return std::string_view(failure.call) == "write" ? err::kWriteFault : err::kReadFault;
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return err::kNotReady;
    default:  // EACCES, EPERM, EROFS, EISDIR, ETXTBSY, EBUSY, ENOTEMPTY, ...
      return err::kAccessDenied;
  }
}

std::string ProcPath(int fd) {
  // Descriptor 7 gives "/proc/self/fd/7", which is valid only in this process and while the
  // descriptor stays open.
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  // An empty `dir` must add no slash: "a" stays relative, while "/a" would start at the host's
  // root.
  return dir.empty() ? name : dir + "/" + name;
}

}  // namespace vexa::host
