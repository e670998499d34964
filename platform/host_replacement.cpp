#include "platform/host_replacement.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace vexa::host {

namespace {

constexpr std::string_view kPrefix = ".vexafix-";
constexpr std::string_view kSuffix = ".new";
// Where a name is taken by something that is not the program's own file,
// a few random names are tried before giving up.
constexpr int kRandomNameTries = 16;

std::string Hex(uint64_t value, int digits) {
  char text[17];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

uint32_t NameCheck(std::string_view host_name) {
  static constexpr std::string_view kSalt = "vexafix new file:";
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(kSalt.data()), static_cast<uInt>(kSalt.size()));
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(host_name.data()),
                static_cast<uInt>(host_name.size()));
  return static_cast<uint32_t>(crc);
}

uint64_t DeviceOf(const struct statx& st) {
  return static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
}

// File systems that keep no owners, modes or extended attributes say so
// with these; "not supported" means "none stored".
bool NotKept(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == ENOTTY;
}

bool SameTime(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool DiskFull(int error) {
  return error == ENOSPC || error == EDQUOT;
}

Os<std::vector<std::string>> XattrNames(const std::string& path) {
  auto names = os::ListXattr(path);
  if (!names && NotKept(names.error().error)) return std::vector<std::string>{};
  return names;
}

constexpr std::string_view kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kCapability = "security.capability";

// Attributes the program and its users keep, which must come along;
// security labels and trusted attributes belong to the host's policy,
// which gives the new file its own.
bool Carried(std::string_view name) {
  return name.starts_with("user.") || name.starts_with("system.");
}

// What the new file cannot be put in place without: a copy that lost its
// file capabilities would be a module that no longer works, so where they
// cannot be given (no CAP_SETFCAP) the old copy stays.
bool Required(std::string_view name) {
  return Carried(name) || name == kCapability;
}

}  // namespace

std::string NewFileName(std::string_view host_name) {
  std::string name(kPrefix);
  name += host_name;
  name += '.';
  name += Hex(NameCheck(host_name), 8);
  name += kSuffix;
  return name;
}

bool IsNewFileName(std::string_view host_name) {
  return host_name.starts_with(kPrefix) && host_name.ends_with(kSuffix);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      named_(std::exchange(other.named_, false)),
      fixed_name_(other.fixed_name_),
      own_creation_(other.own_creation_),
      old_(std::move(other.old_)),
      device_(other.device_),
      inode_(other.inode_) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    temp_ = std::move(other.temp_);
    named_ = std::exchange(other.named_, false);
    fixed_name_ = other.fixed_name_;
    own_creation_ = other.own_creation_;
    old_ = std::move(other.old_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void NewFile::Discard() {
  if (named_) (void)os::UnlinkAt(dir_.get(), temp_.c_str(), 0);
  named_ = false;
}

template <typename Make>
Os<void> NewFile::TakeName(Make make) {
  if (fixed_name_) return make(temp_.c_str());
  temp_ = NewFileName(name_);
  auto made = make(temp_.c_str());
  if (made || made.error().error != EEXIST) return made;
  // The program's own name: a file a killed run left there, which is of no
  // use; anything else of that name is not the program's to remove.
  if (auto there = os::Statx(dir_.get(), temp_.c_str(), AT_SYMLINK_NOFOLLOW);
      there && S_ISREG(there->stx_mode)) {
    if (auto gone = os::UnlinkAt(dir_.get(), temp_.c_str(), 0); !gone) {
      return std::unexpected(gone.error());
    }
    made = make(temp_.c_str());
    if (made || made.error().error != EEXIST) return made;
  }
  for (int attempt = 0; attempt < kRandomNameTries; ++attempt) {
    auto token = os::Random64();
    if (!token) return std::unexpected(token.error());
    temp_ = std::string(kPrefix) + name_ + "." + Hex(*token, 16) + std::string(kSuffix);
    made = make(temp_.c_str());
    if (made || made.error().error != EEXIST) return made;
  }
  return made;
}

Os<NewFile> NewFile::Create(Fd dir, std::string name, Object old, bool unnamed) {
  NewFile file;
  file.dir_ = std::move(dir);
  file.name_ = std::move(name);
  file.old_ = std::move(old);
  // An unnamed file cannot outlive the program, however it ends; only where
  // the file system has none does the new file get its hidden name at once.
  Os<Fd> fd = unnamed ? os::OpenAt(file.dir_.get(), ".", O_TMPFILE | O_RDWR | O_NOCTTY, 0600)
                      : Fail("openat", EOPNOTSUPP);
  if (!fd) {
    const int error = fd.error().error;
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
      return std::unexpected(fd.error());
    }
    auto taken = file.TakeName([&](const char* temp) -> Os<void> {
      auto made = os::OpenAt(file.dir_.get(), temp,
                             O_CREAT | O_EXCL | O_RDWR | O_NOCTTY | O_NOFOLLOW, 0600);
      if (!made) return std::unexpected(made.error());
      fd = std::move(made);
      return {};
    });
    if (!taken) return std::unexpected(taken.error());
    file.named_ = true;
  }
  file.fd_ = std::move(*fd);
  auto st = os::Statx(file.fd_.get(), "", AT_EMPTY_PATH);
  if (!st) return std::unexpected(st.error());
  file.device_ = DeviceOf(*st);
  file.inode_ = st->stx_ino;
  return file;
}

Os<NewFile> NewFile::CreateNamed(Fd dir, std::string name, std::string hidden, Object old) {
  NewFile file;
  file.dir_ = std::move(dir);
  file.name_ = std::move(name);
  file.old_ = std::move(old);
  file.temp_ = std::move(hidden);
  file.fixed_name_ = true;
  auto fd = os::OpenAt(file.dir_.get(), file.temp_.c_str(),
                       O_CREAT | O_EXCL | O_RDWR | O_NOCTTY | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  file.named_ = true;
  file.fd_ = std::move(*fd);
  auto st = os::Statx(file.fd_.get(), "", AT_EMPTY_PATH);
  if (!st) return std::unexpected(st.error());
  file.device_ = DeviceOf(*st);
  file.inode_ = st->stx_ino;
  return file;
}

Os<void> NewFile::TakeOver() {
  const std::string old_path = ProcPath(old_.fd.get());
  const std::string new_path = ProcPath(fd_.get());
  auto old_names = XattrNames(old_path);
  if (!old_names) return std::unexpected(old_names.error());
  const auto keeps_own = [&](const std::string& name) {
    return own_creation_ && name == kCreationXattr;
  };

  // What the new file was given by its directory and the old file has not:
  // the only attribute a directory hands down is its default ACL.
  if (std::find(old_names->begin(), old_names->end(), kAccessAcl) == old_names->end()) {
    if (auto gone = os::RemoveXattr(new_path, std::string(kAccessAcl));
        !gone && gone.error().error != ENODATA && !NotKept(gone.error().error)) {
      return std::unexpected(gone.error());
    }
  }

  auto mine = os::Statx(fd_.get(), "", AT_EMPTY_PATH);
  if (!mine) return std::unexpected(mine.error());
  if (mine->stx_uid != old_.st.stx_uid || mine->stx_gid != old_.st.stx_gid) {
    if (auto done = os::Fchown(fd_.get(), old_.st.stx_uid, old_.st.stx_gid);
        !done && !NotKept(done.error().error)) {
      return std::unexpected(done.error());
    }
  }
  const auto carry = [&](const std::string& name) -> Os<void> {
    if (keeps_own(name)) return {};
    auto value = os::GetXattrValue(old_path, name);
    if (!value) {
      if (value.error().error == ENODATA) return {};  // removed meanwhile
      return std::unexpected(value.error());
    }
    if (auto done = os::FSetXattr(fd_.get(), name, *value); !done) {
      const int error = done.error().error;
      if (DiskFull(error) || (Required(name) && !NotKept(error))) {
        return std::unexpected(done.error());
      }
    }
    return {};
  };
  // The user's attributes while the new file is still its owner's to
  // write, which they need of anyone whom permission bits stop: a
  // read-only mode or ACL comes after them.
  for (const std::string& name : *old_names) {
    if (name == kAccessAcl || name == kCapability) continue;
    if (auto done = carry(name); !done) return done;
  }
  // After the owner: a change of owner clears the set-user-ID bit.
  if (auto done = os::Fchmod(fd_.get(), old_.st.stx_mode & 07777);
      !done && !NotKept(done.error().error)) {
    return std::unexpected(done.error());
  }
  // The ACL agrees with the mode, and the file capabilities come last of
  // all.
  for (const std::string_view last : {kAccessAcl, kCapability}) {
    for (const std::string& name : *old_names) {
      if (name != last) continue;
      if (auto done = carry(name); !done) return done;
    }
  }
  // Where the file system keeps no extended attributes but the DOS
  // attributes itself (FAT), the new file takes the old one's from there.
  const bool dos_attrib =
      std::find(old_names->begin(), old_names->end(), kAttributeXattr) != old_names->end();
  const auto fat = dos_attrib ? std::nullopt : FatAttributes(old_);
  if (fat) {
    if (auto done = SetFatAttributes(fd_.get(), *fat); !done && !NotKept(done.error().error)) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

Os<void> NewFile::Name() {
  const std::string self = ProcPath(fd_.get());
  auto taken = TakeName([&](const char* temp) {
    return os::LinkAt(AT_FDCWD, self.c_str(), dir_.get(), temp, AT_SYMLINK_FOLLOW);
  });
  if (!taken) return taken;
  named_ = true;
  return {};
}

Os<void> NewFile::Commit(bool read_only_allowed) {
  auto old_fd = os::OpenAt(dir_.get(), name_.c_str(), O_PATH | O_NOFOLLOW);
  if (!old_fd) return std::unexpected(old_fd.error());
  Object now;
  auto st = os::Statx(old_fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (!st) return std::unexpected(st.error());
  now.fd = std::move(*old_fd);
  now.st = *st;
  // The old file must still be the one the new file was made for, and
  // without consent must not have become read-only meanwhile.
  if (now.st.stx_ino != old_.st.stx_ino || DeviceOf(now.st) != DeviceOf(old_.st) ||
      !now.is_file()) {
    return Fail("renameat", ESTALE);
  }
  if (!read_only_allowed && (AttributesOf(now) & attr::kReadOnly)) return Fail("renameat", EACCES);
  // Taken before the new file has a name, so that nothing comes between
  // the naming and the rename.
  auto stamped = os::Statx(fd_.get(), "", AT_EMPTY_PATH);
  if (!stamped) return std::unexpected(stamped.error());
  if (!named_) {
    if (auto named = Name(); !named) return named;
  }
  if (auto done = os::RenameAt(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()); !done) {
    return done;
  }
  named_ = false;  // the name is the old file's now
  // Some file systems (FAT through FUSE) stamp a file they rename with the
  // time of the rename: it gets its own stamps back. The copy is in place
  // whatever comes of that.
  if (auto now = os::Statx(fd_.get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC);
      now && (!SameTime(now->stx_mtime, stamped->stx_mtime) ||
              !SameTime(now->stx_atime, stamped->stx_atime))) {
    const timespec times[2] = {{stamped->stx_atime.tv_sec, stamped->stx_atime.tv_nsec},
                               {stamped->stx_mtime.tv_sec, stamped->stx_mtime.tv_nsec}};
    (void)os::Futimens(fd_.get(), times);
  }
  return {};
}

}  // namespace vexa::host
