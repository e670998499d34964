#include "platform/host_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace vexa {

namespace {

constexpr size_t kMaxPath = 127;
constexpr size_t kMaxName = 12;
constexpr Handle kFirstHandle = 5;  // 0 to 4 belong to the standard devices
constexpr size_t kMaxOpenFiles = 250;
constexpr size_t kMaxSearches = 4096;
constexpr int kMaxSymlinks = 40;
constexpr const char* kAttributeXattr = "user.DOSATTRIB";
// Creation stamps have no place of their own on Linux file systems.
constexpr const char* kCreationXattr = "user.vexafix.created";

// ---------------------------------------------------------------------------
// Host calls. Each one is wrapped exactly once, so that a failure always
// carries the name of the call and its errno up to the point where it is
// turned into a DOS error code, and can be told apart in diagnostics.

struct OsError {
  const char* call = "";
  int error = 0;
};

template <typename T>
using Os = std::expected<T, OsError>;

std::unexpected<OsError> Fail(const char* call) {
  return std::unexpected(OsError{call, errno});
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

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

namespace os {

Os<Fd> OpenAt(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC, 0);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fail("openat");
  }
}

Os<Fd> OpenAt2(int dir, const char* path, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_IN_ROOT)
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EINTR) return Fail("openat2");
  }
#else
  (void)dir, (void)path, (void)flags;
  errno = ENOSYS;
  return Fail("openat2");
#endif
}

Os<struct statx> Statx(int dir, const char* name, int flags) {
  struct statx st {};
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return Fail("statx");
  return st;
}

Os<std::string> ReadLinkAt(int fd) {
  std::string target(PATH_MAX, '\0');
  const ssize_t len = ::readlinkat(fd, "", target.data(), target.size());
  if (len < 0) return Fail("readlinkat");
  target.resize(static_cast<size_t>(len));
  return target;
}

Os<std::vector<std::string>> ReadDirectory(int dir) {
  auto fd = OpenAt(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return Fail("fdopendir");
  fd->release();  // the stream owns it now; closedir closes it
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) {
    errno = error;
    return Fail("readdir");
  }
  return names;
}

Os<std::string> GetXattr(const std::string& path, const char* name) {
  char value[64];
  const ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
  if (len < 0) return Fail("getxattr");
  return std::string(value, static_cast<size_t>(len));
}

Os<void> SetXattr(const std::string& path, const char* name, std::string_view value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) return Fail("setxattr");
  return {};
}

Os<void> AccessPath(const char* path, int mode) {
  if (::access(path, mode) != 0) return Fail("access");
  return {};
}

Os<void> Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail("chmod");
  return {};
}

Os<void> UnlinkAt(int dir, const char* name, int flags) {
  if (::unlinkat(dir, name, flags) != 0) return Fail("unlinkat");
  return {};
}

Os<size_t> Read(int fd, void* buffer, size_t count) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail("read");
  }
}

Os<size_t> Write(int fd, const void* buffer, size_t count) {
  for (;;) {
    const ssize_t put = ::write(fd, buffer, count);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) return Fail("write");
  }
}

Os<off_t> Seek(int fd, off_t offset, int whence) {
  const off_t position = ::lseek(fd, offset, whence);
  if (position < 0) return Fail("lseek");
  return position;
}

Os<void> Truncate(int fd) {
  if (::ftruncate(fd, 0) != 0) return Fail("ftruncate");
  return {};
}

Os<void> Futimens(int fd, const timespec (&times)[2]) {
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
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// ---------------------------------------------------------------------------
// Code page conversion of names at the host boundary.

class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
  }
  bool Open(const char* to, const char* from) {
    cd_ = ::iconv_open(to, from);
    return cd_ != reinterpret_cast<iconv_t>(-1);
  }
  // nullopt when a character has no place in the target encoding.
  std::optional<std::string> operator()(std::string_view text) const {
    // Plain ASCII is the same in UTF-8, code page 437 and code page 932,
    // and most names are plain ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
      return std::string(text);
    }
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string in(text);
    std::string out(text.size() * 4 + 8, '\0');
    char* in_ptr = in.data();
    size_t in_left = in.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    if (::iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
      return std::nullopt;
    }
    if (::iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
      return std::nullopt;
    }
    out.resize(out.size() - out_left);
    return out;
  }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// ---------------------------------------------------------------------------
// DOS dates and times.

void ToDos(int64_t seconds, uint16_t& date, uint16_t& time) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  const bool ok = ::localtime_r(&t, &local) != nullptr;
  const int year = ok ? local.tm_year + 1900 : (seconds < 0 ? 0 : 9999);
  if (year < 1980) {
    date = (1 << 5) | 1;
    time = 0;
  } else if (year > 2107) {
    date = (127 << 9) | (12 << 5) | 31;
    time = (23 << 11) | (59 << 5) | 29;
  } else {
    date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                 (std::min(local.tm_sec, 59) / 2));
  }
}

bool ValidDos(uint16_t date, uint16_t time) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  return (time >> 11) < 24 && ((time >> 5) & 63) < 60 && (time & 31) < 30;
}

timespec FromDos(uint16_t date, uint16_t time) {
  tm local{};
  local.tm_year = 80 + (date >> 9);
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  local.tm_isdst = -1;
  return timespec{::mktime(&local), 0};
}

std::string CreationText(uint16_t date, uint16_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

bool ParseCreation(const std::string& text, uint16_t& date, uint16_t& time) {
  int y, mo, d, h, mi, s, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      static_cast<size_t>(used) != text.size() || y < 1980 || y > 2107 || mo < 1 || mo > 12 ||
      d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return false;
  }
  date = static_cast<uint16_t>(((y - 1980) << 9) | (mo << 5) | d);
  time = static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2));
  return ValidDos(date, time);
}

// user.DOSATTRIB as other DOS-on-Unix tools write it: "0x" and hex digits,
// perhaps with one trailing zero byte, perhaps with an upper-case X.
std::optional<uint16_t> ParseDosAttrib(std::string value) {
  if (!value.empty() && value.back() == '\0') value.pop_back();
  if (value.size() < 3 || value.size() > 10 || value[0] != '0' ||
      (value[1] != 'x' && value[1] != 'X')) {
    return std::nullopt;
  }
  uint32_t bits = 0;
  for (size_t i = 2; i < value.size(); ++i) {
    const char c = value[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    bits = bits << 4 | static_cast<uint32_t>(digit);
  }
  return static_cast<uint16_t>(bits & 0x27);
}

// A file or directory found on a drive: an O_PATH descriptor of the object
// itself (its symlinks followed inside the drive) and its status.
struct Object {
  Fd fd;
  struct statx st {};
  bool via_symlink = false;
  bool is_dir() const { return S_ISDIR(st.stx_mode); }
  bool is_file() const { return S_ISREG(st.stx_mode); }
};

uint16_t AttributesOf(const Object& object) {
  if (auto value = os::GetXattr(ProcPath(object.fd.get()), kAttributeXattr)) {
    if (auto bits = ParseDosAttrib(*value)) {
      return static_cast<uint16_t>(*bits | (object.is_dir() ? attr::kDirectory : 0));
    }
  }
  if (object.is_dir()) return attr::kDirectory;
  return (object.st.stx_mode & 0222) ? attr::kArchive : (attr::kArchive | attr::kReadOnly);
}

FileTimes TimesOf(const Object& object) {
  FileTimes times;
  ToDos(object.st.stx_mtime.tv_sec, times.write_date, times.write_time);
  ToDos(object.st.stx_atime.tv_sec, times.access_date, times.access_time);
  if (auto text = os::GetXattr(ProcPath(object.fd.get()), kCreationXattr);
      text && ParseCreation(*text, times.creation_date, times.creation_time)) {
    return times;
  }
  if (object.st.stx_mask & STATX_BTIME) {
    ToDos(object.st.stx_btime.tv_sec, times.creation_date, times.creation_time);
  } else {
    times.creation_date = times.write_date;
    times.creation_time = times.write_time;
  }
  return times;
}

struct OpenFileEntry {
  Fd fd;
  bool writable = false;
  bool deny_all = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct Search {
  std::vector<FindRecord> records;
  size_t next = 0;
};

// A drive path taken apart: the drive and the directory names from its
// root, upper-cased, with "." and ".." already applied.
struct DosPath {
  int drive = 0;
  std::vector<std::string> names;
};

// A directory reached on a drive.
struct Place {
  Fd root;           // the drive's directory
  std::string host;  // the host path below it, "" for the root
  Fd dir;            // the directory itself
  bool is_root() const { return host.empty(); }
};

}  // namespace

// ---------------------------------------------------------------------------

struct HostDisk::Impl {
  Fd dosdevices;
  bool use_openat2 = true;
  Converter to_host;
  Converter from_host;
  uint8_t case_map[256] = {};
  bool lead[256] = {};
  int current_drive = 3;
  std::array<std::vector<std::string>, 27> current_dirs;
  std::map<Handle, OpenFileEntry> files;
  std::map<SearchHandle, Search> searches;
  OsError last_error;
  uint64_t directory_reads = 0;

  // Keeps the failure for LastOsError and turns it into a DOS code.
  int Code(const OsError& failure, int missing) {
    last_error = failure;
    return DosCode(failure, missing);
  }

  // --- names ---------------------------------------------------------------

  std::string Upper(std::string_view name) const {
    std::string out(name);
    for (size_t i = 0; i < out.size(); ++i) {
      const auto b = static_cast<uint8_t>(out[i]);
      if (lead[b]) {
        ++i;  // the trail byte of a double-byte character stays as it is
        continue;
      }
      out[i] = static_cast<char>(case_map[b]);
    }
    return out;
  }

  // A name the program can see and use: it fits the 13-byte name field of a
  // FindRecord, and nothing in it would change the meaning of a path built
  // from it (a separator, a wildcard, a trailing blank, which lookups drop).
  bool Visible(std::string_view name) const {
    if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
    if (name.back() == ' ') return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const auto b = static_cast<uint8_t>(name[i]);
      if (lead[b]) {
        if (++i == name.size()) return false;
        continue;
      }
      if (b < 0x20 || b == '\\' || b == '/' || b == ':' || b == '*' || b == '?') return false;
    }
    return true;
  }

  bool HasWildcard(std::string_view name) const {
    for (size_t i = 0; i < name.size(); ++i) {
      const auto b = static_cast<uint8_t>(name[i]);
      if (lead[b]) {
        ++i;
        continue;
      }
      if (b == '*' || b == '?') return true;
    }
    return false;
  }

  // Characters of a name, a double-byte character as one.
  std::vector<uint16_t> Characters(std::string_view name) const {
    std::vector<uint16_t> chars;
    for (size_t i = 0; i < name.size(); ++i) {
      const auto b = static_cast<uint8_t>(name[i]);
      if (lead[b] && i + 1 < name.size()) {
        chars.push_back(static_cast<uint16_t>(b << 8 | static_cast<uint8_t>(name[++i])));
      } else {
        chars.push_back(b);
      }
    }
    return chars;
  }

  static bool Glob(const std::vector<uint16_t>& pattern, const std::vector<uint16_t>& name) {
    size_t p = 0, n = 0, star = SIZE_MAX, resume = 0;
    while (n < name.size()) {
      if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
        ++p;
        ++n;
      } else if (p < pattern.size() && pattern[p] == '*') {
        star = p++;
        resume = n;
      } else if (star != SIZE_MAX) {
        p = star + 1;
        n = ++resume;
      } else {
        return false;
      }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
  }

  // Both upper-cased. As on long-name file systems, a final ".*" also
  // matches a name without a dot: "*.*" is every name, "XR*.*" takes XRABC.
  bool Matches(std::string_view pattern, std::string_view name) const {
    const auto p = Characters(pattern);
    const auto n = Characters(name);
    if (Glob(p, n)) return true;
    if (p.size() >= 2 && p[p.size() - 2] == '.' && p.back() == '*') {
      return Glob(std::vector<uint16_t>(p.begin(), p.end() - 2), n);
    }
    return false;
  }

  // --- paths ---------------------------------------------------------------

  // Takes a drive path apart; `missing` is returned for a path that is too
  // long, which fails as if it were not there.
  std::expected<DosPath, int> Parse(std::string_view text, int missing) const {
    // The program's names are zero-terminated; nothing after a zero counts.
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos) {
      text = text.substr(0, zero);
    }
    if (text.size() > kMaxPath) return std::unexpected(missing);
    DosPath path;
    path.drive = current_drive;
    if (text.size() >= 2 && text[1] == ':') {
      const char letter = static_cast<char>(text[0] & ~0x20);
      if (letter < 'A' || letter > 'Z') return std::unexpected(err::kInvalidDrive);
      path.drive = letter - 'A' + 1;
      text.remove_prefix(2);
    }
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (text.empty() || !separator(text[0])) path.names = current_dirs[path.drive];
    std::string name;
    const auto finish = [&] {
      // Trailing blanks are not part of a name, as on FAT.
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name == "..") {
        if (!path.names.empty()) path.names.pop_back();  // the root's parent is the root
      } else if (!name.empty() && name != ".") {
        path.names.push_back(Upper(name));
      }
      name.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<uint8_t>(text[i]);
      if (lead[b] && i + 1 < text.size()) {
        // In code page 932 a trail byte may be 0x5C, which is no separator.
        name += text[i];
        name += text[++i];
      } else if (separator(text[i])) {
        finish();
      } else {
        name += text[i];
      }
    }
    finish();
    size_t length = 3;
    for (const auto& n : path.names) length += n.size() + 1;
    if (length - (path.names.empty() ? 0 : 1) > kMaxPath) return std::unexpected(missing);
    return path;
  }

  // The drive's directory, looked up afresh every time: a diskette is
  // changed by re-pointing its symlink while the program runs.
  std::expected<Fd, int> OpenDriveRoot(int drive) {
    if (drive < 1 || drive > 26) return std::unexpected(err::kInvalidDrive);
    const char entry[3] = {static_cast<char>('a' + drive - 1), ':', '\0'};
    auto root = os::OpenAt(dosdevices.get(), entry, O_PATH | O_DIRECTORY);
    if (root) return std::move(*root);
    last_error = root.error();
    const int error = root.error().error;
    if (error == ENOENT || error == ELOOP) {
      // A dangling symlink is a drive without a medium; no entry, no drive.
      auto link = os::Statx(dosdevices.get(), entry, AT_SYMLINK_NOFOLLOW);
      if (link && S_ISLNK(link->stx_mode)) return std::unexpected(err::kNotReady);
      return std::unexpected(err::kInvalidDrive);
    }
    if (error == ENOTDIR) return std::unexpected(err::kInvalidDrive);
    return std::unexpected(err::kNotReady);
  }

  // Opens a host path below a drive's root as if the root were "/": ".."
  // stops at it and symlinks, absolute ones included, resolve inside it.
  Os<Fd> OpenBeneath(int root, const std::string& path, int flags) {
    if (path.empty()) return os::OpenAt(root, ".", flags);
    if (use_openat2) {
      for (int attempt = 0; attempt < 8; ++attempt) {
        auto fd = os::OpenAt2(root, path.c_str(), flags);
        if (fd) return fd;
        if (fd.error().error == ENOSYS) {
          // No openat2 on this kernel: walk paths ourselves from here on.
          use_openat2 = false;
          break;
        }
        // EAGAIN: a rename raced the lookup of a ".."; try again, and after
        // a few tries walk this one path by hand.
        if (fd.error().error != EAGAIN) return fd;
      }
    }
    return WalkBeneath(root, path, flags);
  }

  // The same confinement without openat2: one component at a time, never
  // letting the kernel follow a symlink, whose target is spliced into the
  // remaining path by hand.
  Os<Fd> WalkBeneath(int root, const std::string& path, int flags) {
    struct Step {
      Fd fd;
      std::string name;
    };
    std::vector<Step> stack;
    {
      auto top = os::OpenAt(root, ".", O_PATH | O_DIRECTORY);
      if (!top) return std::unexpected(top.error());
      stack.push_back({std::move(*top), "."});
    }
    std::deque<std::string> todo;
    const auto split_into = [&](const std::string& text) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (start <= text.size()) {
        const size_t slash = std::min(text.find('/', start), text.size());
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    split_into(path);
    int links = 0;
    while (!todo.empty()) {
      const std::string name = std::move(todo.front());
      todo.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      auto fd = os::OpenAt(stack.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW);
      if (!fd) return std::unexpected(fd.error());
      auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
      if (!st) return std::unexpected(st.error());
      if (S_ISLNK(st->stx_mode)) {
        if (++links > kMaxSymlinks) {
          errno = ELOOP;
          return Fail("openat");
        }
        auto target = os::ReadLinkAt(fd->get());
        if (!target) return std::unexpected(target.error());
        if (!target->empty() && (*target)[0] == '/') stack.resize(1);
        split_into(*target);
        continue;
      }
      if (!S_ISDIR(st->stx_mode) && !todo.empty()) {
        // More names follow a file: only a ".." or "." could make sense of
        // that, and a real path walk would not allow it either.
        errno = ENOTDIR;
        return Fail("openat");
      }
      stack.push_back({std::move(*fd), name});
    }
    const Step& last = stack.back();
    auto st = os::Statx(last.fd.get(), "", AT_EMPTY_PATH);
    if (!st) return std::unexpected(st.error());
    if ((flags & O_DIRECTORY) && !S_ISDIR(st->stx_mode)) {
      errno = ENOTDIR;
      return Fail("openat");
    }
    if ((flags & O_PATH) && stack.size() > 1) return std::move(stack.back().fd);
    // A real open: reopen the last name in its parent without following
    // anything, and make sure it is still the object the walk found.
    Os<Fd> opened = stack.size() == 1 ? os::OpenAt(last.fd.get(), ".", flags)
                                      : os::OpenAt(stack[stack.size() - 2].fd.get(),
                                                   last.name.c_str(), flags | O_NOFOLLOW);
    if (!opened) return opened;
    auto now = os::Statx(opened->get(), "", AT_EMPTY_PATH);
    if (!now) return std::unexpected(now.error());
    if (now->stx_ino != st->stx_ino || now->stx_dev_major != st->stx_dev_major ||
        now->stx_dev_minor != st->stx_dev_minor) {
      errno = EAGAIN;
      return Fail("openat");
    }
    return opened;
  }

  // The host name of the entry the program calls `name` in a directory:
  // the exact host name first, then the entries compared ignoring case,
  // the one that sorts first by host name winning.
  std::expected<std::string, int> FindEntry(int dir, const std::string& name, int missing) {
    if (!Visible(name)) return std::unexpected(missing);
    // `name` is upper-cased, and an upper-cased spelling sorts before every
    // other spelling of the same name (capital letters come first in
    // UTF-8), so an exact hit is the entry a full comparison would pick.
    // The exact hit must also read back as `name`: a code page can have two
    // codes for one character, and a search shows only one of them.
    const auto exact = to_host(name);
    const auto back = exact ? from_host(*exact) : std::nullopt;
    if (back && Upper(*back) == name) {
      auto st = os::Statx(dir, exact->c_str(), AT_SYMLINK_NOFOLLOW);
      if (st) return *exact;
      if (st.error().error != ENOENT) return std::unexpected(Code(st.error(), missing));
    }
    std::optional<std::string> best;
    auto read = ForEachVisible(dir, [&](std::string upper, std::string host) {
      if (upper == name && (!best || host < *best)) best = std::move(host);
    });
    if (!read) return std::unexpected(Code(read.error(), missing));
    if (!best) return std::unexpected(missing);
    return *best;
  }

  // Hands every entry of a directory the program can see to `take`, with
  // its name as the program sees it and its host name.
  template <typename Take>
  Os<void> ForEachVisible(int dir, Take take) {
    ++directory_reads;
    auto host_names = os::ReadDirectory(dir);
    if (!host_names) return std::unexpected(host_names.error());
    for (auto& host : *host_names) {
      if (host == "." || host == "..") continue;
      auto cp = from_host(host);
      if (!cp || !Visible(*cp)) continue;
      take(Upper(*cp), std::move(host));
    }
    return {};
  }

  struct Name {
    std::string upper;  // as the program sees it
    std::string host;
  };

  // Every entry of a directory the program can see, by its upper-cased
  // name; of entries that differ only in case, the first by host name.
  Os<std::vector<Name>> ReadNames(int dir) {
    std::vector<Name> names;
    auto read = ForEachVisible(dir, [&](std::string upper, std::string host) {
      names.push_back({std::move(upper), std::move(host)});
    });
    if (!read) return std::unexpected(read.error());
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
      return a.upper != b.upper ? a.upper < b.upper : a.host < b.host;
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const Name& a, const Name& b) { return a.upper == b.upper; }),
                names.end());
    return names;
  }

  // Walks the first `count` names of a path from its drive's root.
  std::expected<Place, int> Locate(const DosPath& path, size_t count) {
    auto root = OpenDriveRoot(path.drive);
    if (!root) return std::unexpected(root.error());
    Place place;
    place.root = std::move(*root);
    auto dir = os::OpenAt(place.root.get(), ".", O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(Code(dir.error(), err::kPathNotFound));
    place.dir = std::move(*dir);
    for (size_t i = 0; i < count; ++i) {
      auto host = FindEntry(place.dir.get(), path.names[i], err::kPathNotFound);
      if (!host) return std::unexpected(host.error());
      place.host = JoinHost(place.host, *host);
      auto next = OpenBeneath(place.root.get(), place.host, O_PATH | O_DIRECTORY);
      if (!next) return std::unexpected(Code(next.error(), err::kPathNotFound));
      place.dir = std::move(*next);
    }
    return place;
  }

  // The object an entry of a directory stands for; a symlink is followed
  // inside the drive. Only files and directories exist for the program.
  std::expected<Object, int> OpenObject(const Place& place, const std::string& host, int missing) {
    Object object;
    auto fd = os::OpenAt(place.dir.get(), host.c_str(), O_PATH | O_NOFOLLOW);
    if (!fd) return std::unexpected(Code(fd.error(), missing));
    auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    if (!st) return std::unexpected(Code(st.error(), missing));
    if (S_ISLNK(st->stx_mode)) {
      object.via_symlink = true;
      fd = OpenBeneath(place.root.get(), JoinHost(place.host, host), O_PATH);
      // A symlink that leads nowhere inside the drive names nothing.
      if (!fd) return std::unexpected((Code(fd.error(), missing), missing));
      st = os::Statx(fd->get(), "", AT_EMPTY_PATH);
      if (!st) return std::unexpected(Code(st.error(), missing));
    }
    object.fd = std::move(*fd);
    object.st = *st;
    if (!object.is_file() && !object.is_dir()) return std::unexpected(missing);
    return object;
  }

  // The parent directory of a path's last name, the name, and its entry.
  struct Target {
    Place place;
    std::string host;
    Object object;
  };

  std::expected<Target, int> LocateTarget(const DosPath& path, int missing) {
    if (path.names.empty()) return std::unexpected(err::kAccessDenied);  // the root itself
    auto place = Locate(path, path.names.size() - 1);
    if (!place) return std::unexpected(place.error());
    auto host = FindEntry(place->dir.get(), path.names.back(), missing);
    if (!host) return std::unexpected(host.error());
    auto object = OpenObject(*place, *host, missing);
    if (!object) return std::unexpected(object.error());
    return Target{std::move(*place), std::move(*host), std::move(*object)};
  }

  FindRecord Describe(const Object& object, std::string_view name) const {
    FindRecord record;
    record.times = TimesOf(object);
    if (object.is_file()) {
      record.size = static_cast<uint32_t>(std::min<uint64_t>(object.st.stx_size, UINT32_MAX));
      const uint64_t unit = object.st.stx_blksize ? object.st.stx_blksize : 4096;
      record.allocated = static_cast<uint32_t>(
          std::min<uint64_t>((object.st.stx_size + unit - 1) / unit * unit, UINT32_MAX));
    }
    record.attributes = AttributesOf(object);
    record.name_length = static_cast<uint8_t>(name.size());
    std::memcpy(record.name, name.data(), name.size());
    record.name[name.size()] = '\0';
    return record;
  }

  static bool MaskAdmits(uint16_t attributes, uint16_t mask) {
    constexpr uint16_t kSelective = attr::kHidden | attr::kSystem | attr::kDirectory;
    return (attributes & kSelective & ~mask) == 0;
  }

  // Everything a search of `pattern` returns, in the order it returns it.
  std::expected<std::vector<FindRecord>, int> Collect(std::string_view pattern, uint16_t mask) {
    auto path = Parse(pattern, err::kNoMoreFiles);
    if (!path) return std::unexpected(path.error());
    if (path->names.empty()) return std::unexpected(err::kNoMoreFiles);
    auto place = Locate(*path, path->names.size() - 1);
    if (!place) return std::unexpected(place.error());
    const std::string& wanted = path->names.back();
    std::vector<FindRecord> records;
    const auto add = [&](const std::string& host, const std::string& name) {
      auto object = OpenObject(*place, host, err::kNoMoreFiles);
      if (!object) return;  // vanished, dangling, or neither file nor directory
      FindRecord record = Describe(*object, name);
      if (MaskAdmits(record.attributes, mask)) records.push_back(record);
    };
    if (!HasWildcard(wanted)) {
      auto host = FindEntry(place->dir.get(), wanted, err::kNoMoreFiles);
      if (!host) return std::unexpected(host.error());
      add(*host, wanted);
      return records;
    }
    if (!place->is_root()) {
      // The program expects "." and ".." first in any directory but a root.
      // ".." is the parent by the path the program used, not the host's.
      const size_t slash = place->host.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : place->host.substr(0, slash);
      for (const auto& [name, host] : {std::pair<std::string, std::string>{".", place->host},
                                       std::pair<std::string, std::string>{"..", parent}}) {
        if (!Matches(wanted, name)) continue;
        auto fd = OpenBeneath(place->root.get(), host, O_PATH | O_DIRECTORY);
        if (!fd) continue;
        auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH);
        if (!st) continue;
        Object dir;
        dir.fd = std::move(*fd);
        dir.st = *st;
        FindRecord record = Describe(dir, name);
        if (MaskAdmits(record.attributes, mask)) records.push_back(record);
      }
    }
    auto names = ReadNames(place->dir.get());
    if (!names) return std::unexpected(Code(names.error(), err::kPathNotFound));
    for (const auto& entry : *names) {
      if (Matches(wanted, entry.upper)) add(entry.host, entry.upper);
    }
    return records;
  }
};

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<HostDisk>, std::string> HostDisk::Open(const std::string& machine_dir,
                                                                     uint16_t codepage,
                                                                     HostDiskOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->use_openat2 = options.use_openat2;
  const std::string quoted = "'" + machine_dir + "'";
  auto dir = os::OpenAt(AT_FDCWD, machine_dir.c_str(), O_PATH | O_DIRECTORY);
  if (!dir) {
    const int error = dir.error().error;
    if (error == ENOENT) return std::unexpected("machine directory " + quoted + " does not exist");
    if (error == ENOTDIR) return std::unexpected(quoted + " is not a directory");
    return std::unexpected("cannot open machine directory " + quoted + ": " + std::strerror(error));
  }
  auto dosdevices = os::OpenAt(dir->get(), "dosdevices", O_PATH | O_DIRECTORY);
  if (!dosdevices) {
    return std::unexpected(quoted + " has no drive C: (no directory " + machine_dir +
                           "/dosdevices)");
  }
  impl->dosdevices = std::move(*dosdevices);
  const char* charset = codepage == 437 ? "IBM437" : codepage == 932 ? "CP932" : nullptr;
  if (charset == nullptr) {
    return std::unexpected("code page " + std::to_string(codepage) + " is not supported");
  }
  if (!impl->to_host.Open("UTF-8", charset) || !impl->from_host.Open(charset, "UTF-8")) {
    return std::unexpected(std::string("the C library cannot convert ") + charset +
                           " names to and from UTF-8");
  }
  // Attributes and stamps are read and written through /proc/self/fd, the
  // one way to reach the extended attributes of an O_PATH descriptor.
  if (!os::AccessPath("/proc/self/fd", X_OK)) {
    return std::unexpected("/proc is not mounted; file attributes cannot be reached");
  }
  CodePageCountry country(codepage);
  for (int b = 0; b < 256; ++b) impl->case_map[b] = static_cast<uint8_t>(b);
  country.QueryCaseMap(impl->case_map);
  uint8_t ranges[10];
  country.QueryDbcsLeadRanges(ranges);
  for (int pair = 0; pair < 5 && ranges[pair * 2] != 0; ++pair) {
    for (int b = ranges[pair * 2]; b <= ranges[pair * 2 + 1]; ++b) impl->lead[b] = true;
  }
  ::tzset();
  const std::string entry = machine_dir + "/dosdevices/c:";
  if (auto root = impl->OpenDriveRoot(3); !root) {
    if (root.error() == err::kNotReady) {
      return std::unexpected("drive C: of " + quoted + " has no medium (" + entry +
                             " points nowhere)");
    }
    return std::unexpected(quoted + " has no drive C: (" + entry +
                           " must be a directory or a symlink to one)");
  }
  return std::unique_ptr<HostDisk>(new HostDisk(std::move(impl)));
}

HostDisk::HostDisk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostDisk::~HostDisk() = default;

std::string HostDisk::LastOsError() const {
  if (impl_->last_error.error == 0) return {};
  return std::string(impl_->last_error.call) + ": " + std::strerror(impl_->last_error.error);
}

uint64_t HostDisk::DirectoryReads() const {
  return impl_->directory_reads;
}

int HostDisk::OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) {
  Impl& d = *impl_;
  auto path = d.Parse(name, err::kFileNotFound);
  if (!path) return path.error();
  if (!path->names.empty() && d.HasWildcard(path->names.back())) return err::kFileNotFound;
  auto target = d.LocateTarget(*path, err::kFileNotFound);
  if (!target) return target.error();
  if (target->object.is_dir()) return err::kAccessDenied;
  const bool truncate = action == OpenAction::kTruncateExisting;
  const bool write = access == Access::kReadWriteShared;
  if ((write || truncate) && (AttributesOf(target->object) & attr::kReadOnly)) {
    // Root passes every permission check; the read-only bit must hold anyway.
    return err::kAccessDenied;
  }
  OpenFileEntry entry;
  entry.writable = write;
  entry.deny_all = access == Access::kReadDenyAll;
  entry.dev = static_cast<uint64_t>(target->object.st.stx_dev_major) << 32 |
              target->object.st.stx_dev_minor;
  entry.ino = target->object.st.stx_ino;
  for (const auto& [number, open] : d.files) {
    // Linux has no share modes; "all sharing denied" is kept among the
    // program's own handles, which is where a second open could hurt
    // (a copy that is the staged file itself, through a link).
    if (open.dev == entry.dev && open.ino == entry.ino && (open.deny_all || entry.deny_all)) {
      return err::kSharingViolation;
    }
  }
  if (d.files.size() >= kMaxOpenFiles) return err::kTooManyOpenFiles;
  auto fd = d.OpenBeneath(target->place.root.get(), JoinHost(target->place.host, target->host),
                          (write || truncate ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK);
  if (!fd) return d.Code(fd.error(), err::kFileNotFound);
  auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH);
  if (!st) return d.Code(st.error(), err::kFileNotFound);
  if (st->stx_ino != entry.ino || !S_ISREG(st->stx_mode) ||
      (static_cast<uint64_t>(st->stx_dev_major) << 32 | st->stx_dev_minor) != entry.dev) {
    return err::kAccessDenied;  // replaced under our feet
  }
  if (truncate) {
    if (auto done = os::Truncate(fd->get()); !done) return d.Code(done.error(), err::kFileNotFound);
  }
  entry.fd = std::move(*fd);
  Handle number = kFirstHandle;
  while (d.files.count(number)) ++number;
  d.files.emplace(number, std::move(entry));
  handle = number;
  return 0;
}

int HostDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  auto* bytes = static_cast<char*>(buffer);
  while (moved < count) {
    auto got = os::Read(it->second.fd.get(), bytes + moved, count - moved);
    if (!got) return impl_->Code(got.error(), err::kReadFault);
    if (*got == 0) break;
    moved += static_cast<uint32_t>(*got);
  }
  return 0;
}

int HostDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  if (!it->second.writable) return err::kAccessDenied;
  const auto* bytes = static_cast<const char*>(buffer);
  while (moved < count) {
    auto put = os::Write(it->second.fd.get(), bytes + moved, count - moved);
    if (!put) {
      const int code = impl_->Code(put.error(), err::kWriteFault);
      // A full disk is a write that took fewer bytes than offered, as the
      // program expects it; only other failures are errors.
      if (code == err::kDiskFull) return 0;
      return code;
    }
    if (*put == 0) break;
    moved += static_cast<uint32_t>(*put);
  }
  return 0;
}

int HostDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  const int fd = it->second.fd.get();
  const int whence = origin == SeekOrigin::kStart ? SEEK_SET
                     : origin == SeekOrigin::kEnd ? SEEK_END
                                                  : SEEK_CUR;
  auto before = os::Seek(fd, 0, SEEK_CUR);
  if (!before) return impl_->Code(before.error(), err::kInvalidHandle);
  auto now = os::Seek(fd, distance, whence);
  if (!now) return impl_->Code(now.error(), err::kInvalidHandle);
  if (*now > static_cast<off_t>(UINT32_MAX)) {
    // Beyond what a 32-bit position can say: stay where we were.
    (void)os::Seek(fd, *before, SEEK_SET);
    return err::kInvalidParameter;
  }
  position = static_cast<uint32_t>(*now);
  return 0;
}

int HostDisk::CloseFile(Handle handle) {
  return impl_->files.erase(handle) ? 0 : err::kInvalidHandle;
}

int HostDisk::GetFileAttributes(std::string_view name, uint16_t& attributes) {
  auto path = impl_->Parse(name, err::kFileNotFound);
  if (!path) return path.error();
  auto target = impl_->LocateTarget(*path, err::kFileNotFound);
  if (!target) return target.error() == err::kAccessDenied ? err::kFileNotFound : target.error();
  attributes = AttributesOf(target->object);
  return 0;
}

int HostDisk::SetFileAttributes(std::string_view name, uint16_t attributes) {
  Impl& d = *impl_;
  auto path = d.Parse(name, err::kFileNotFound);
  if (!path) return path.error();
  auto target = d.LocateTarget(*path, err::kFileNotFound);
  if (!target) return target.error();
  const std::string proc = ProcPath(target->object.fd.get());
  const uint16_t bits = attributes & 0x27;
  int result = 0;
  if (target->object.is_file()) {
    // Host tools see read-only too: no write bit at all, or the owner's back.
    const mode_t mode = target->object.st.stx_mode & 07777;
    const mode_t mirrored = (bits & attr::kReadOnly) ? mode & ~mode_t{0222} : mode | 0200;
    if (auto done = os::Chmod(proc, mirrored); !done) {
      result = d.Code(done.error(), err::kFileNotFound);
    }
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", bits);
  if (auto done = os::SetXattr(proc, kAttributeXattr, text); !done) {
    result = d.Code(done.error(), err::kFileNotFound);
  }
  return result;
}

int HostDisk::SetFileTimes(Handle handle, const FileTimes& times) {
  Impl& d = *impl_;
  const auto it = d.files.find(handle);
  if (it == d.files.end()) return err::kInvalidHandle;
  // A date and time of 0 leave that stamp as it is.
  const auto given = [](uint16_t date, uint16_t time) { return date != 0 || time != 0; };
  const auto check = [&](uint16_t date, uint16_t time) {
    return !given(date, time) || ValidDos(date, time);
  };
  if (!check(times.creation_date, times.creation_time) ||
      !check(times.access_date, times.access_time) || !check(times.write_date, times.write_time)) {
    return err::kInvalidParameter;
  }
  timespec stamps[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (given(times.access_date, times.access_time)) {
    stamps[0] = FromDos(times.access_date, times.access_time);
  }
  if (given(times.write_date, times.write_time)) {
    stamps[1] = FromDos(times.write_date, times.write_time);
  }
  const int fd = it->second.fd.get();
  if (auto done = os::Futimens(fd, stamps); !done) return d.Code(done.error(), err::kAccessDenied);
  if (given(times.creation_date, times.creation_time)) {
    const std::string text = CreationText(times.creation_date, times.creation_time);
    if (auto done = os::SetXattr(ProcPath(fd), kCreationXattr, text); !done) {
      return d.Code(done.error(), err::kAccessDenied);
    }
  }
  return 0;
}

int HostDisk::DeleteFile(std::string_view name) {
  Impl& d = *impl_;
  auto path = d.Parse(name, err::kFileNotFound);
  if (!path) return path.error();
  // One file by its name; a pattern deletes nothing.
  if (!path->names.empty() && d.HasWildcard(path->names.back())) return err::kFileNotFound;
  auto target = d.LocateTarget(*path, err::kFileNotFound);
  if (!target) return target.error();
  if (target->object.is_dir()) return err::kAccessDenied;
  if (AttributesOf(target->object) & attr::kReadOnly) return err::kAccessDenied;
  // A name that is a symlink goes away itself; what it points to stays.
  if (auto done = os::UnlinkAt(target->place.dir.get(), target->host.c_str(), 0); !done) {
    return d.Code(done.error(), err::kFileNotFound);
  }
  return 0;
}

int HostDisk::RemoveDirectory(std::string_view name) {
  Impl& d = *impl_;
  auto path = d.Parse(name, err::kPathNotFound);
  if (!path) return path.error();
  auto target = d.LocateTarget(*path, err::kPathNotFound);
  if (!target) return target.error();
  if (!target->object.is_dir()) return err::kPathNotFound;
  if (AttributesOf(target->object) & attr::kReadOnly) return err::kAccessDenied;
  const auto& current = d.current_dirs[path->drive];
  if (current.size() >= path->names.size() &&
      std::equal(path->names.begin(), path->names.end(), current.begin())) {
    return err::kCurrentDirectory;
  }
  int flags = AT_REMOVEDIR;
  if (target->object.via_symlink) {
    // The name is a symlink: it goes away only if what it points to is an
    // empty directory, and what it points to stays.
    auto names = os::ReadDirectory(target->object.fd.get());
    if (!names) return d.Code(names.error(), err::kPathNotFound);
    if (names->size() > 2) return err::kAccessDenied;
    flags = 0;
  }
  if (auto done = os::UnlinkAt(target->place.dir.get(), target->host.c_str(), flags); !done) {
    return d.Code(done.error(), err::kPathNotFound);
  }
  return 0;
}

int HostDisk::ChangeDirectory(std::string_view path_text) {
  Impl& d = *impl_;
  auto path = d.Parse(path_text, err::kPathNotFound);
  if (!path) return path.error();
  auto place = d.Locate(*path, path->names.size());
  if (!place) return place.error();
  d.current_dirs[path->drive] = path->names;
  return 0;
}

int HostDisk::SelectDrive(int drive) {
  auto root = impl_->OpenDriveRoot(drive);
  // A drive without a medium can still be the current drive.
  if (!root && root.error() != err::kNotReady) return root.error();
  impl_->current_drive = drive;
  return 0;
}

int HostDisk::FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                        SearchHandle& search) {
  Impl& d = *impl_;
  auto records = d.Collect(pattern, mask);
  if (!records || records->empty()) {
    if (search != kNewSearch) d.searches.erase(search);
    search = kNewSearch;
    return records ? err::kNoMoreFiles : records.error();
  }
  SearchHandle number = search;
  if (number == kNewSearch || !d.searches.count(number)) {
    if (d.searches.size() >= kMaxSearches) return err::kTooManyOpenFiles;
    number = 1;
    while (d.searches.count(number)) ++number;
  }
  record = records->front();
  d.searches[number] = Search{std::move(*records), 1};
  search = number;
  return 0;
}

int HostDisk::FindNext(SearchHandle search, FindRecord& record) {
  const auto it = impl_->searches.find(search);
  if (it == impl_->searches.end()) return err::kInvalidHandle;
  Search& s = it->second;
  if (s.next >= s.records.size()) {
    s.records.clear();
    s.records.shrink_to_fit();
    s.next = 0;
    return err::kNoMoreFiles;
  }
  record = s.records[s.next++];
  return 0;
}

int HostDisk::FindClose(SearchHandle search) {
  return impl_->searches.erase(search) ? 0 : err::kInvalidHandle;
}

}  // namespace vexa
