#include "platform/drive_map.h"

#include <fcntl.h>
#include <linux/magic.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>

#include "platform/disk.h"

namespace vexa::host {

namespace {
constexpr int kMaxSymlinks = 40;
// Deeper than any path the program can name; a bound on walking up.
constexpr int kMaxDepth = 4096;

std::pair<uint64_t, uint64_t> IdOf(const struct statx& st) {
  return {static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor, st.stx_ino};
}
}  // namespace

DriveMap::DriveMap(Fd dosdevices, uint16_t codepage, bool use_openat2)
    : dosdevices_(std::move(dosdevices)), use_openat2_(use_openat2), names_(codepage) {
  const char* charset = codepage == 932 ? "CP932" : "IBM437";
  ready_ = to_host_.Open("UTF-8", charset) && from_host_.Open(charset, "UTF-8");
  if (use_openat2_) use_openat2_ = Openat2Usable();
}

bool DriveMap::Openat2Usable() const {
  // Opening the directory itself from its own descriptor needs nothing a
  // plain openat would not: if openat2 fails where openat succeeds, the
  // kernel lacks it (ENOSYS, EINVAL for the resolve flags) or a seccomp
  // profile refuses it (EPERM or EACCES, as some container runtimes do).
  if (os::OpenAt2(dosdevices_.get(), ".", O_PATH | O_DIRECTORY)) return true;
  return !os::OpenAt(dosdevices_.get(), ".", O_PATH | O_DIRECTORY);
}

int DriveMap::Code(const OsError& failure, int missing) {
  last_error_ = failure;
  return DosCode(failure, missing);
}

template <typename Take>
Os<void> DriveMap::ForEachVisible(int dir, Take take) {
  ++directory_reads_;
  auto host_names = os::ReadDirectory(dir);
  if (!host_names) return std::unexpected(host_names.error());
  for (auto& host : *host_names) {
    auto seen = SeenName(host);
    if (seen) take(std::move(*seen), std::move(host));
  }
  return {};
}

std::optional<std::string> DriveMap::SeenName(const std::string& host) const {
  if (host == "." || host == "..") return std::nullopt;
  auto cp = from_host_(host);
  if (!cp || !names_.Visible(*cp)) return std::nullopt;
  return names_.Upper(*cp);
}

std::expected<Fd, int> DriveMap::OpenDriveRoot(int drive) {
  if (drive < 1 || drive > 26) return std::unexpected(err::kInvalidDrive);
  const char entry[3] = {static_cast<char>('a' + drive - 1), ':', '\0'};
  auto root = os::OpenAt(dosdevices_.get(), entry, O_PATH | O_DIRECTORY);
  if (root) {
    if (!forbidden_roots_.empty()) {
      auto st = os::Statx(root->get(), "", AT_EMPTY_PATH);
      if (!st) {
        last_error_ = st.error();
        return std::unexpected(err::kNotReady);
      }
      if (std::find(forbidden_roots_.begin(), forbidden_roots_.end(), IdOf(*st)) !=
          forbidden_roots_.end()) {
        last_error_ = OsError{"openat", EXDEV};
        return std::unexpected(err::kInvalidDrive);
      }
    }
    return std::move(*root);
  }
  last_error_ = root.error();
  const int error = root.error().error;
  if (error == ENOENT || error == ELOOP) {
    // A dangling symlink is a drive without a medium; no entry, no drive.
    auto link = os::Statx(dosdevices_.get(), entry, AT_SYMLINK_NOFOLLOW);
    if (link && S_ISLNK(link->stx_mode)) return std::unexpected(err::kNotReady);
    return std::unexpected(err::kInvalidDrive);
  }
  if (error == ENOTDIR) return std::unexpected(err::kInvalidDrive);
  // Out of descriptors or memory is the program's own state, not the
  // drive's: a drive reported not ready would be waited for in vain.
  if (error == EMFILE || error == ENFILE) return std::unexpected(err::kTooManyOpenFiles);
  if (error == ENOMEM) return std::unexpected(err::kNotEnoughMemory);
  return std::unexpected(err::kNotReady);
}

std::expected<std::shared_ptr<const Fd>, int> DriveMap::DriveRoot(int drive, bool afresh) {
  if (drive < 1 || drive > 26) return std::unexpected(err::kInvalidDrive);
  std::shared_ptr<const Fd>& held = roots_[static_cast<size_t>(drive)];
  if (afresh || !held) {
    held.reset();
    auto root = OpenDriveRoot(drive);
    if (!root) {
      watch_.ForgetDrive(static_cast<char>('A' + drive - 1));
      return std::unexpected(root.error());
    }
    // Another directory now (a diskette changed): what was known of the
    // drive is of the one before.
    auto st = os::Statx(root->get(), "", AT_EMPTY_PATH);
    const std::pair<uint64_t, uint64_t> id = st ? IdOf(*st) : std::pair<uint64_t, uint64_t>{0, 0};
    if (!st || id != root_ids_[static_cast<size_t>(drive)]) {
      watch_.ForgetDrive(static_cast<char>('A' + drive - 1));
      root_ids_[static_cast<size_t>(drive)] = id;
    }
    held = std::make_shared<const Fd>(std::move(*root));
  }
  return held;
}

Os<Fd> DriveMap::OpenBeneath(int root, const std::string& path, int flags) {
  if (path.empty()) return os::OpenAt(root, ".", flags);
  if (use_openat2_) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto fd = os::OpenAt2(root, path.c_str(), flags);
      if (fd) return fd;
      if (fd.error().error == ENOSYS) {
        // No openat2 on this kernel: walk paths ourselves from here on.
        use_openat2_ = false;
        break;
      }
      // EAGAIN: a rename raced the lookup of a ".."; try again, and after
      // a few tries walk this one path by hand.
      if (fd.error().error != EAGAIN) return fd;
    }
  }
  return WalkBeneath(root, path, flags);
}

Os<Fd> DriveMap::WalkBeneath(int root, const std::string& path, int flags, RealPlace* real) {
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
  if (real != nullptr) {
    if (stack.size() < 2) {
      errno = EISDIR;  // the drive's root is in no directory of the drive
      return Fail("openat");
    }
    real->name = last.name;
    real->host_dir.clear();
    for (size_t i = 1; i + 1 < stack.size(); ++i) {
      if (i > 1) real->host_dir += '/';
      real->host_dir += stack[i].name;
    }
    real->dir = std::move(stack[stack.size() - 2].fd);
    return std::move(stack.back().fd);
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

std::optional<std::string> DriveMap::ExactHostName(const std::string& name) const {
  // `name` is upper-cased, and an upper-cased spelling sorts before every
  // other spelling of the same name (capital letters come first in
  // UTF-8), so an exact hit is the entry a full comparison would pick.
  // The exact hit must also read back as `name`: a code page can have two
  // codes for one character, and a search shows only one of them.
  if (!names_.Visible(name)) return std::nullopt;
  auto exact = to_host_(name);
  if (!exact) return std::nullopt;
  const auto back = from_host_(*exact);
  if (!back || names_.Upper(*back) != name) return std::nullopt;
  return exact;
}

bool DriveMap::MayKeepListings(int dir, const struct statx& st) {
  const uint64_t device = static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
  auto it = trusted_devices_.find(device);
  if (it == trusted_devices_.end()) {
    auto type = os::FilesystemType(dir);
    it = trusted_devices_.emplace(device, type && DirectoryCache::Trusted(*type)).first;
  }
  return it->second;
}

bool DriveMap::IsFat(int fd, const struct statx& st) {
  const uint64_t device = static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
  auto it = fat_devices_.find(device);
  if (it == fat_devices_.end()) {
    auto type = os::FilesystemType(fd);
    it = fat_devices_.emplace(device, type && static_cast<uint64_t>(*type) == MSDOS_SUPER_MAGIC)
             .first;
  }
  return it->second;
}

Os<std::vector<EntryName>> DriveMap::ReadListing(int dir, const struct statx& st) {
  if (const auto* kept = cache_.Find(st)) return *kept;
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  // The status the listing is kept under must be taken after that clock
  // reading: a fresh one.
  auto now = os::Statx(dir, "", AT_EMPTY_PATH);
  if (!now) return std::unexpected(now.error());
  std::vector<EntryName> names;
  auto read = ForEachVisible(dir, [&](std::string upper, std::string host) {
    names.push_back({std::move(upper), std::move(host)});
  });
  if (!read) return std::unexpected(read.error());
  std::sort(names.begin(), names.end(), [](const EntryName& a, const EntryName& b) {
    return a.upper != b.upper ? a.upper < b.upper : a.host < b.host;
  });
  names.erase(
      std::unique(names.begin(), names.end(),
                  [](const EntryName& a, const EntryName& b) { return a.upper == b.upper; }),
      names.end());
  if (MayKeepListings(dir, *now)) cache_.Keep(*now, before, names);
  return names;
}

std::expected<std::string, int> DriveMap::FindEntry(int dir, const std::string& name, int missing) {
  if (!names_.Visible(name)) return std::unexpected(missing);
  const auto lookup = [&](const std::vector<EntryName>& names) -> std::expected<std::string, int> {
    const auto it = std::lower_bound(
        names.begin(), names.end(), name,
        [](const EntryName& entry, const std::string& wanted) { return entry.upper < wanted; });
    if (it == names.end() || it->upper != name) return std::unexpected(missing);
    return it->host;
  };
  auto st = os::Statx(dir, "", AT_EMPTY_PATH);
  if (!st) return std::unexpected(Code(st.error(), missing));
  // A listing kept from before answers for the whole directory.
  if (const auto* kept = cache_.Find(*st)) return lookup(*kept);
  if (const auto exact = ExactHostName(name)) {
    auto hit = os::Statx(dir, exact->c_str(), AT_SYMLINK_NOFOLLOW);
    if (hit) return *exact;
    if (hit.error().error != ENOENT) return std::unexpected(Code(hit.error(), missing));
  }
  auto names = ReadListing(dir, *st);
  if (!names) return std::unexpected(Code(names.error(), missing));
  return lookup(*names);
}

Os<std::vector<EntryName>> DriveMap::ReadNames(int dir) {
  auto st = os::Statx(dir, "", AT_EMPTY_PATH);
  if (!st) return std::unexpected(st.error());
  return ReadListing(dir, *st);
}

std::expected<Place, int> DriveMap::Locate(const DosPath& path, size_t count) {
  // A path of the root itself reaches the root again; deeper ones go by
  // the root as it was then.
  auto root = DriveRoot(path.drive, /*afresh=*/count == 0);
  if (!root) return std::unexpected(root.error());
  Place place;
  place.root = std::move(*root);
  if (count > 0) {
    // Where every name's host spelling is its exact one (the common case,
    // and always the case for upper-case host names), the whole path is
    // opened at once. That finds what the walk below would; when it
    // cannot, the walk decides.
    std::string host;
    bool exact = true;
    for (size_t i = 0; i < count && exact; ++i) {
      const auto spelling = ExactHostName(path.names[i]);
      if (spelling) host = JoinHost(host, *spelling);
      exact = spelling.has_value();
    }
    if (exact) {
      if (auto dir = OpenBeneath(place.root_fd(), host, O_PATH | O_DIRECTORY)) {
        place.host = std::move(host);
        place.dir = std::move(*dir);
        return place;
      }
    }
  }
  auto dir = os::OpenAt(place.root_fd(), ".", O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(Code(dir.error(), err::kPathNotFound));
  place.dir = std::move(*dir);
  for (size_t i = 0; i < count; ++i) {
    auto host = FindEntry(place.dir.get(), path.names[i], err::kPathNotFound);
    if (!host) return std::unexpected(host.error());
    place.host = JoinHost(place.host, *host);
    auto next = OpenBeneath(place.root_fd(), place.host, O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(Code(next.error(), err::kPathNotFound));
    place.dir = std::move(*next);
  }
  return place;
}

std::optional<std::string> DriveMap::WatchKey(const DosPath& path, size_t count) const {
  std::string key{static_cast<char>('A' + path.drive - 1), ':'};
  for (size_t i = 0; i < count; ++i) {
    const auto spelling = ExactHostName(path.names[i]);
    if (!spelling) return std::nullopt;
    key += '/';
    key += *spelling;
  }
  return key;
}

std::optional<bool> DriveMap::KnownHolds(const DosPath& path, size_t count,
                                         const std::string& name) {
  if (!watch_.enabled() || !roots_[static_cast<size_t>(path.drive)]) return std::nullopt;
  const auto key = WatchKey(path, count);
  if (!key) return std::nullopt;
  const auto* names = watch_.Known(*key);
  if (names == nullptr) return std::nullopt;
  const auto it = std::lower_bound(
      names->begin(), names->end(), name,
      [](const EntryName& entry, const std::string& wanted) { return entry.upper < wanted; });
  return it != names->end() && it->upper == name;
}

void DriveMap::Remember(const DosPath& path, size_t count, const Place& place, bool may_read) {
  if (!watch_.enabled()) return;
  const auto key = WatchKey(path, count);
  // Only a directory reached by exactly the spelling the key says.
  if (!key || key->substr(2) != (place.host.empty() ? "" : "/" + place.host)) return;
  if (watch_.Known(*key) != nullptr) return;
  auto st = os::Statx(place.dir.get(), "", AT_EMPTY_PATH);
  if (!st || !MayKeepListings(place.dir.get(), *st)) return;
  // The way to it walked again name by name, each directory on it watched
  // before the next is looked at, so that any change of the way after that
  // is reported; a link on the way leads where a change would go
  // unreported, so nothing is kept below one.
  auto at = os::OpenAt(place.root_fd(), ".", O_PATH | O_DIRECTORY);
  if (!at) return;
  std::string walked = key->substr(0, 2);
  if (!watch_.Watching(walked) && !watch_.Watch(at->get(), walked)) return;
  for (size_t start = 0; !place.host.empty() && start <= place.host.size();) {
    const size_t slash = std::min(place.host.find('/', start), place.host.size());
    const std::string name = place.host.substr(start, slash - start);
    start = slash + 1;
    auto next = os::OpenAt(at->get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!next) return;
    auto kind = os::Statx(next->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    if (!kind || !S_ISDIR(kind->stx_mode)) return;
    walked += '/';
    walked += name;
    if (walked != *key && !watch_.Watching(walked) && !watch_.Watch(next->get(), walked)) return;
    at = std::move(next);
  }
  if (!watch_.Watch(at->get(), *key)) return;
  // Still the directory the lookup found, now that everything is watched.
  auto now = os::Statx(at->get(), "", AT_EMPTY_PATH);
  if (!now || IdOf(*now) != IdOf(*st)) return;
  if (const auto* kept = cache_.Find(*now)) {
    watch_.Keep(*key, *kept);
    return;
  }
  if (!may_read) return;
  auto names = ReadListing(at->get(), *now);
  if (!names) return;
  watch_.Keep(*key, std::move(*names));
}

std::expected<Object, int> DriveMap::OpenObject(const Place& place, const std::string& host,
                                                int missing) {
  Object object;
  auto fd = os::OpenAt(place.dir.get(), host.c_str(), O_PATH | O_NOFOLLOW);
  if (!fd) return std::unexpected(Code(fd.error(), missing));
  auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (!st) return std::unexpected(Code(st.error(), missing));
  if (S_ISLNK(st->stx_mode)) {
    object.via_symlink = true;
    fd = OpenBeneath(place.root_fd(), JoinHost(place.host, host), O_PATH);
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

std::expected<Target, int> DriveMap::LocateTarget(const DosPath& path, int missing) {
  if (path.names.empty()) return std::unexpected(err::kAccessDenied);  // the root itself
  auto place = Locate(path, path.names.size() - 1);
  if (!place) return std::unexpected(place.error());
  auto host = FindEntry(place->dir.get(), path.names.back(), missing);
  if (!host) return std::unexpected(host.error());
  auto object = OpenObject(*place, *host, missing);
  if (!object) return std::unexpected(object.error());
  return Target{std::move(*place), std::move(*host), std::move(*object)};
}

std::expected<Examined, int> DriveMap::Examine(const DosPath& path) {
  auto root = DriveRoot(path.drive, /*afresh=*/path.names.empty());
  if (!root) return std::unexpected(root.error());
  Examined facts;
  auto root_st = os::Statx((*root)->get(), "", AT_EMPTY_PATH);
  if (!root_st) return std::unexpected(Code(root_st.error(), err::kPathNotFound));
  const auto root_id = IdOf(*root_st);
  if (path.names.empty()) {
    facts.device = root_id.first;
    facts.inode = root_id.second;
    facts.directory = true;
    return facts;
  }
  const int root_fd = (*root)->get();
  auto dir = os::OpenAt(root_fd, ".", O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(Code(dir.error(), err::kPathNotFound));
  std::string host_path;
  struct statx st {};
  for (size_t i = 0; i < path.names.size(); ++i) {
    const bool last = i + 1 == path.names.size();
    const int missing = last ? err::kFileNotFound : err::kPathNotFound;
    auto host = FindEntry(dir->get(), path.names[i], missing);
    if (!host) return std::unexpected(host.error());
    auto entry = os::Statx(dir->get(), host->c_str(), AT_SYMLINK_NOFOLLOW);
    if (!entry) return std::unexpected(Code(entry.error(), missing));
    if (S_ISLNK(entry->stx_mode)) facts.linked = true;
    host_path = JoinHost(host_path, *host);
    auto next = OpenBeneath(root_fd, host_path, O_PATH);
    if (!next) return std::unexpected(Code(next.error(), missing));
    auto now = os::Statx(next->get(), "", AT_EMPTY_PATH);
    if (!now) return std::unexpected(Code(now.error(), missing));
    st = *now;
    if (!S_ISDIR(st.stx_mode) && !(last && S_ISREG(st.stx_mode))) {
      return std::unexpected(missing);
    }
    dir = std::move(next);
  }
  facts.device = IdOf(st).first;
  facts.inode = IdOf(st).second;
  facts.directory = S_ISDIR(st.stx_mode);
  // Where it really lies: the directory the walk ends in, through every
  // link, and each one above it, by the host's own "..", up to the root.
  auto real = ResolveReal(root_fd, host_path);
  if (!real) return std::unexpected(Code(real.error(), err::kPathNotFound));
  Fd up = std::move(real->dir);
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto here = os::Statx(up.get(), "", AT_EMPTY_PATH);
    if (!here) return std::unexpected(Code(here.error(), err::kPathNotFound));
    const auto id = IdOf(*here);
    if (!facts.lineage.empty() && facts.lineage.back() == id) break;  // the host's root
    facts.lineage.push_back(id);
    if (id == root_id) break;
    auto parent = os::OpenAt(up.get(), "..", O_PATH | O_DIRECTORY);
    if (!parent) return std::unexpected(Code(parent.error(), err::kPathNotFound));
    up = std::move(*parent);
  }
  return facts;
}

Os<DriveMap::RealPlace> DriveMap::ResolveReal(int root, const std::string& path) {
  // Walked by hand even where openat2 exists: the walk knows the directory
  // and the name it ended in, which openat2 does not say.
  RealPlace real;
  auto fd = WalkBeneath(root, path, O_PATH, &real);
  if (!fd) return std::unexpected(fd.error());
  return real;
}

}  // namespace vexa::host
