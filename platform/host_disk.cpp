#include "platform/host_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/drive_map.h"
#include "platform/host_calls.h"
#include "platform/host_names.h"
#include "platform/host_replacement.h"
#include "platform/host_stamps.h"
#include "platform/keeping.h"
#include "platform/keeping_undo.h"

namespace vexa {

namespace os = host::os;
using host::AttributesOf;
using host::CurrentDirectories;
using host::DosPath;
using host::DriveMap;
using host::Fd;
using host::JoinHost;
using host::Object;
using host::OsError;
using host::ProcPath;

namespace {

constexpr Handle kFirstHandle = 5;  // 0 to 4 belong to the standard devices
constexpr size_t kMaxOpenFiles = 250;
constexpr size_t kMaxSearches = 4096;

uint64_t DeviceOf(const struct statx& st) {
  return static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
}

struct OpenFileEntry {
  Fd fd;
  bool writable = false;
  bool deny_all = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  // A new file that is to take an old one's place; it goes with the entry
  // unless committed.
  std::optional<host::NewFile> replacement;
  // Where an update in place writes; it follows the position of `fd`.
  Fd writer;
  bool read_only_consent = false;
  bool taken_over = false;
  bool flushed = false;
  // What a run that keeps for an undo needs of a replacement, or of an
  // update in place: where the file really lives, and the path the
  // program gave.
  host::keeping::Place kept_place;
  std::string dos_path;
  uint64_t order = 0;  // replacements, in the order they were made
  bool kept_noted = false;
  uint32_t kept_number = 0;
  Fd in_place_dir;
  std::string in_place_name;
  bool keep_in_place = false;
  // The CRC-32 of what a replacement's handle has written, while each
  // write followed the one before it.
  uint32_t crc = 0;
  uint64_t crc_end = 0;
  uint64_t position = 0;
  bool crc_whole = true;
  // What the handle reads and writes: the new file of a replacement.
  int descriptor() const { return replacement ? replacement->fd() : fd.get(); }
};

// An open search holds only the host names it has still to hand out, not
// what they stand for: each entry is described when FindNext reaches it.
// The names are fixed when the search opens, so deleting files meanwhile
// skips none of the others. They come in order, and each is kept as the
// length of the start it shares with the one before (one byte) and the
// rest, ended by a zero byte: an open search of a large directory costs a
// few bytes a name.
struct Search {
  DosPath dir;        // the directory searched, as the program named it
  uint16_t mask = 0;  // which entries it admits
  std::string names;  // "." and ".." stand for those entries
  size_t next = 0;    // where the next name starts
  std::string last;   // the name before it, written or read

  void Add(const std::string& host) {
    size_t shared = 0;
    while (shared < 255 && shared < host.size() && shared < last.size() &&
           host[shared] == last[shared]) {
      ++shared;
    }
    names += static_cast<char>(shared);
    names.append(host, shared);
    names += '\0';
    last = host;
  }
  bool Done() const { return next >= names.size(); }
  std::string Take() {
    const size_t shared = static_cast<uint8_t>(names[next]);
    const size_t end = names.find('\0', next + 1);
    last.resize(shared);
    last.append(names, next + 1, end - next - 1);
    next = end + 1;
    return last;
  }
};

FindRecord Describe(const struct statx& st, const host::Stamps& stamps, bool linked,
                    std::string_view name) {
  FindRecord record;
  record.times = stamps.times;
  if (S_ISREG(st.stx_mode)) {
    record.size = static_cast<uint32_t>(std::min<uint64_t>(st.stx_size, UINT32_MAX));
    const uint64_t unit = st.stx_blksize ? st.stx_blksize : 4096;
    record.allocated = static_cast<uint32_t>(
        std::min<uint64_t>((st.stx_size + unit - 1) / unit * unit, UINT32_MAX));
  }
  record.attributes = stamps.attributes;
  record.id = FileId{DeviceOf(st), st.stx_ino};
  record.linked = linked;
  record.name_length = static_cast<uint8_t>(name.size());
  std::memcpy(record.name, name.data(), name.size());
  record.name[name.size()] = '\0';
  return record;
}

bool MaskAdmits(uint16_t attributes, uint16_t mask) {
  constexpr uint16_t kSelective = attr::kHidden | attr::kSystem | attr::kDirectory;
  return (attributes & kSelective & ~mask) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------

struct HostDisk::Impl {
  explicit Impl(Fd dosdevices, uint16_t codepage, bool use_openat2)
      : map(std::move(dosdevices), codepage, use_openat2) {}

  DriveMap map;
  bool unnamed_new_files = true;
  Fd machine_dir;
  // Set when the run keeps what it changes for an undo; goes before `map`.
  std::unique_ptr<host::Keeper> keeper;
  uint64_t replacements_made = 0;
  int current_drive = 3;
  CurrentDirectories current_dirs;
  std::map<Handle, OpenFileEntry> files;
  std::map<SearchHandle, Search> searches;

  // The program's own "all sharing denied": no other handle of the file
  // may exist beside a handle that denies sharing.
  bool SharingDenied(uint64_t dev, uint64_t ino, bool deny_all) const {
    for (const auto& [number, open] : files) {
      if (open.dev == dev && open.ino == ino && (open.deny_all || deny_all)) return true;
    }
    return false;
  }

  Handle AddFile(OpenFileEntry entry) {
    Handle number = kFirstHandle;
    while (files.count(number)) ++number;
    files.emplace(number, std::move(entry));
    return number;
  }

  std::expected<DosPath, int> Parse(std::string_view text, int missing,
                                    bool keep_final_dots = false) const {
    return host::ParseDosPath(map.names(), text, current_drive, current_dirs, missing,
                              keep_final_dots);
  }
  bool HasWildcard(std::string_view name) const { return map.names().HasWildcard(name); }

  // The one file (or directory) a name gives; a pattern gives none.
  // `drive`, when asked, is the letter of its drive.
  std::expected<host::Target, int> LocateFile(std::string_view name, char* drive = nullptr) {
    auto path = Parse(name, err::kFileNotFound);
    if (!path) return std::unexpected(path.error());
    if (drive != nullptr) *drive = static_cast<char>('A' + path->drive - 1);
    if (!path->names.empty() && HasWildcard(path->names.back())) {
      return std::unexpected(err::kFileNotFound);
    }
    return map.LocateTarget(*path, err::kFileNotFound);
  }
  int Code(const OsError& failure, int missing) { return map.Code(failure, missing); }

  // Notes in the manifest, before the first of a batch of renames, every
  // replacement flushed and waiting to be renamed (and `committing`), in
  // the order they were made, and flushes it once for them all.
  void NoteKeeps(OpenFileEntry& committing) {
    std::vector<OpenFileEntry*> waiting;
    for (auto& [number, open] : files) {
      if (open.replacement && !open.kept_noted && (open.flushed || &open == &committing)) {
        waiting.push_back(&open);
      }
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const OpenFileEntry* a, const OpenFileEntry* b) { return a->order < b->order; });
    for (OpenFileEntry* entry : waiting) {
      uint64_t size = entry->crc_end;
      uint32_t crc = entry->crc;
      if (!entry->crc_whole) {
        // Written out of order: what it holds is read back.
        crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
        size = 0;
        const int fd = entry->replacement->fd();
        if (os::Seek(fd, 0, SEEK_SET)) {
          char chunk[65536];
          for (auto got = os::Read(fd, chunk, sizeof chunk); got && *got > 0;
               got = os::Read(fd, chunk, sizeof chunk)) {
            crc = static_cast<uint32_t>(
                ::crc32(crc, reinterpret_cast<const Bytef*>(chunk), static_cast<uInt>(*got)));
            size += *got;
          }
        }
      }
      entry->kept_number =
          keeper->KeepOld(entry->kept_place, *entry->replacement, entry->dos_path, size, crc);
      entry->kept_noted = true;
    }
    keeper->Flush();
  }

  // The directory of the search that was used last, so that a run of
  // FindNext calls finds it without walking its path again. Only this one
  // is held: an open search holds no descriptor of its own.
  struct LocatedSearch {
    SearchHandle search;
    host::Place place;
  };
  std::optional<LocatedSearch> located;

  // The names a search of `pattern` will hand out, in order, and the
  // directory they are in.
  std::expected<std::pair<Search, host::Place>, int> StartSearch(std::string_view pattern,
                                                                 uint16_t mask) {
    auto path = Parse(pattern, err::kNoMoreFiles, /*keep_final_dots=*/true);
    if (!path) return std::unexpected(path.error());
    if (path->names.empty()) return std::unexpected(err::kNoMoreFiles);
    const size_t depth = path->names.size() - 1;
    const std::string& last = path->names.back();
    // One name looked for where the directory's names are known and
    // unchanged: no need to look at the drive when it is not there.
    const bool one_name = !HasWildcard(last) && last != "." && last != "..";
    if (one_name && map.KnownHolds(*path, depth, last) == false) {
      return std::unexpected(err::kNoMoreFiles);
    }
    auto place = map.Locate(*path, depth);
    if (!place) return std::unexpected(place.error());
    const std::string wanted = std::move(path->names.back());
    path->names.pop_back();
    Search search;
    search.dir = std::move(*path);
    search.mask = mask;
    const auto add = [&search](const std::string& host) { search.Add(host); };
    if (wanted == "." || wanted == "..") {
      // The entry itself, as in a search of every name; a root has neither.
      if (place->is_root()) return std::unexpected(err::kNoMoreFiles);
      add(wanted);
      search.last.clear();
      return std::pair{std::move(search), std::move(*place)};
    }
    if (!HasWildcard(wanted)) {
      auto host = map.FindEntry(place->dir.get(), wanted, err::kNoMoreFiles);
      // Kept for the next look: a name not there had its directory read,
      // one found may not (a large directory is read only when it must).
      map.Remember(search.dir, depth, *place, /*may_read=*/!host);
      if (!host) return std::unexpected(host.error());
      add(*host);
      search.last.clear();
      return std::pair{std::move(search), std::move(*place)};
    }
    // The program expects "." and ".." first in any directory but a root.
    if (!place->is_root()) {
      for (const char* dots : {".", ".."}) {
        if (map.names().Matches(wanted, dots)) add(dots);
      }
    }
    auto names = map.ReadNames(place->dir.get());
    if (!names) return std::unexpected(Code(names.error(), err::kPathNotFound));
    for (const auto& entry : *names) {
      if (map.names().Matches(wanted, entry.upper)) add(entry.host);
    }
    search.names.shrink_to_fit();
    search.last.clear();
    return std::pair{std::move(search), std::move(*place)};
  }

  // The directory a search looks in, found again if another search was
  // used since; nullptr when it is no longer there.
  const host::Place* PlaceOf(SearchHandle number, const Search& search) {
    if (located && located->search == number) return &located->place;
    located.reset();
    auto place = map.Locate(search.dir, search.dir.names.size());
    if (!place) return nullptr;
    located = LocatedSearch{number, std::move(*place)};
    return &located->place;
  }

  // What an entry of a search's directory is now, by its host name.
  std::optional<FindRecord> DescribeEntry(const host::Place& place, const std::string& host) {
    if (host == "." || host == "..") {
      // ".." is the parent by the path the program used, not the host's.
      std::string dir = place.host;
      if (host == "..") {
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "" : dir.substr(0, slash);
      }
      auto fd = map.OpenBeneath(place.root_fd(), dir, O_PATH | O_DIRECTORY);
      if (!fd) return std::nullopt;
      auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH);
      if (!st) return std::nullopt;
      return Describe(*st, host::StampsAt(ProcPath(fd->get()), *st, map.IsFat(fd->get(), *st)),
                      false, host);
    }
    const auto name = map.SeenName(host);
    if (!name) return std::nullopt;
    // A file or a directory is described through its directory, without a
    // descriptor of its own; a link is followed inside the drive.
    auto st = os::Statx(place.dir.get(), host.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st) return std::nullopt;  // vanished
    if (S_ISREG(st->stx_mode) || S_ISDIR(st->stx_mode)) {
      const std::string path = ProcPath(place.dir.get()) + "/" + host;
      return Describe(*st, host::StampsAt(path, *st, map.IsFat(place.dir.get(), *st)), false,
                      *name);
    }
    auto object = map.OpenObject(place, host, err::kNoMoreFiles);
    if (!object) return std::nullopt;  // dangling, or neither file nor directory
    return Describe(object->st,
                    host::StampsAt(ProcPath(object->fd.get()), object->st,
                                   map.IsFat(object->fd.get(), object->st)),
                    object->via_symlink, *name);
  }

  // Hands out the search's next entry that its mask admits.
  int NextEntry(SearchHandle number, FindRecord& record) {
    Search& search = searches.at(number);
    while (!search.Done()) {
      const std::string host = search.Take();
      const host::Place* place = PlaceOf(number, search);
      if (place == nullptr) break;
      auto described = DescribeEntry(*place, host);
      if (described && MaskAdmits(described->attributes, search.mask)) {
        record = *described;
        return 0;
      }
    }
    // Finished: it holds nothing more until it is closed.
    search.names.clear();
    search.names.shrink_to_fit();
    search.last.clear();
    search.last.shrink_to_fit();
    search.next = 0;
    if (located && located->search == number) located.reset();
    return err::kNoMoreFiles;
  }

  void Forget(SearchHandle number) {
    searches.erase(number);
    if (located && located->search == number) located.reset();
  }
};

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<HostDisk>, std::string> HostDisk::Open(const std::string& machine_dir,
                                                                     uint16_t codepage,
                                                                     HostDiskOptions options) {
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
  if (codepage != 437 && codepage != 932) {
    return std::unexpected("code page " + std::to_string(codepage) + " is not supported");
  }
  auto impl = std::make_unique<Impl>(std::move(*dosdevices), codepage, options.use_openat2);
  impl->unnamed_new_files = options.unnamed_new_files;
  if (!impl->map.ready()) {
    return std::unexpected(std::string("the C library cannot convert ") +
                           (codepage == 932 ? "CP932" : "IBM437") + " names to and from UTF-8");
  }
  // Attributes and stamps are read and written through /proc/self/fd, the
  // one way to reach the extended attributes of an O_PATH descriptor.
  if (!os::AccessPath("/proc/self/fd", X_OK)) {
    return std::unexpected("/proc is not mounted; file attributes cannot be reached");
  }
  ::tzset();
  // The host's root and every directory that holds the machine directory
  // are no drives of it.
  {
    std::vector<std::pair<uint64_t, uint64_t>> holders;
    auto up = os::OpenAt(dir->get(), ".", O_PATH | O_DIRECTORY);
    while (up) {
      auto st = os::Statx(up->get(), "", AT_EMPTY_PATH);
      if (!st) break;
      const std::pair<uint64_t, uint64_t> id{DeviceOf(*st), st->stx_ino};
      if (!holders.empty() && holders.back() == id) break;
      holders.push_back(id);
      up = os::OpenAt(up->get(), "..", O_PATH | O_DIRECTORY);
    }
    impl->map.ForbidRoots(std::move(holders));
  }
  const std::string entry = machine_dir + "/dosdevices/c:";
  if (auto root = impl->map.OpenDriveRoot(3); !root) {
    if (root.error() == err::kNotReady) {
      return std::unexpected("drive C: of " + quoted + " has no medium (" + entry +
                             " points nowhere)");
    }
    if (impl->map.last_error().error == EXDEV) {
      return std::unexpected("drive C: of " + quoted + " is the host's root or holds the machine " +
                             "directory (" + entry + " must lead to a directory of its own)");
    }
    return std::unexpected(quoted + " has no drive C: (" + entry +
                           " must be a directory or a symlink to one)");
  }
  impl->machine_dir = std::move(*dir);
  if (options.keep_for_undo) {
    impl->keeper = std::make_unique<host::Keeper>(impl->machine_dir.get(), impl->map);
  }
  return std::unique_ptr<HostDisk>(new HostDisk(std::move(impl)));
}

HostDisk::HostDisk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostDisk::~HostDisk() = default;

std::string HostDisk::LastOsError() const {
  const OsError& last = impl_->map.last_error();
  if (last.error == 0) return {};
  return std::string(last.call) + ": " + std::strerror(last.error);
}

uint64_t HostDisk::DirectoryReads() const {
  return impl_->map.directory_reads();
}

bool HostDisk::KernelConfinesPaths() const {
  return impl_->map.uses_openat2();
}

int HostDisk::OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) {
  Impl& d = *impl_;
  char drive = 'C';
  auto target = d.LocateFile(name, &drive);
  if (!target) return target.error();
  if (target->object.is_dir()) return err::kAccessDenied;
  const bool truncate = action == OpenAction::kTruncateExisting;
  const bool in_place = access == Access::kUpdateInPlace;
  const bool write = access == Access::kReadWriteShared || in_place;
  if ((write || truncate) && !in_place && (AttributesOf(target->object) & attr::kReadOnly)) {
    // Root passes every permission check; the read-only bit must hold anyway.
    return err::kAccessDenied;
  }
  OpenFileEntry entry;
  entry.writable = write;
  entry.deny_all = access == Access::kReadDenyAll;
  entry.dev = DeviceOf(target->object.st);
  entry.ino = target->object.st.stx_ino;
  // Linux has no share modes; "all sharing denied" is kept among the
  // program's own handles, which is where a second open could hurt (a copy
  // that is the staged file itself, through a link).
  if (d.SharingDenied(entry.dev, entry.ino, entry.deny_all)) return err::kSharingViolation;
  if (d.files.size() >= kMaxOpenFiles) return err::kTooManyOpenFiles;
  const std::string host_path = JoinHost(target->place.host, target->host);
  const int flags = (write || truncate ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK;
  const auto open = [&]() -> host::Os<Fd> {
    auto opened = d.map.OpenBeneath(target->place.root_fd(), host_path, flags);
    if (!opened || !in_place) return opened;
    // An update in place writes through a descriptor of its own that never
    // reads: FAT through FUSE puts a write made through a handle that has
    // read at the wrong place in the file's last cluster.
    auto writer =
        os::OpenAt(AT_FDCWD, ProcPath(opened->get()).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (!writer) return std::unexpected(writer.error());
    entry.writer = std::move(*writer);
    return opened;
  };
  auto fd = open();
  if (!fd && in_place && fd.error().error == EACCES) {
    // A read-only file of the user's own, without a write bit for the
    // owner: the bit is lent for the opens alone, and the DOS attributes
    // stay as they are throughout.
    const std::string proc = ProcPath(target->object.fd.get());
    const mode_t mode = target->object.st.stx_mode & 07777;
    if (os::Chmod(proc, mode | 0200)) {
      fd = open();
      (void)os::Chmod(proc, mode);
    }
  }
  if (!fd) return d.Code(fd.error(), err::kFileNotFound);
  auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH);
  if (!st) return d.Code(st.error(), err::kFileNotFound);
  if (st->stx_ino != entry.ino || !S_ISREG(st->stx_mode) || DeviceOf(*st) != entry.dev) {
    return err::kAccessDenied;  // replaced under our feet
  }
  if (truncate) {
    if (auto done = os::Truncate(fd->get()); !done) return d.Code(done.error(), err::kFileNotFound);
  }
  if (in_place && d.keeper) {
    // What it is written into is kept where it really lives.
    if (auto real = d.map.ResolveReal(target->place.root_fd(), host_path)) {
      entry.kept_place = host::keeping::Place{drive, real->host_dir};
      entry.in_place_dir = std::move(real->dir);
      entry.in_place_name = std::move(real->name);
      entry.dos_path = std::string(name);
      entry.keep_in_place = true;
    }
  }
  entry.fd = std::move(*fd);
  handle = d.AddFile(std::move(entry));
  return 0;
}

int HostDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  auto* bytes = static_cast<char*>(buffer);
  while (moved < count) {
    auto got = os::Read(it->second.descriptor(), bytes + moved, count - moved);
    if (!got) return impl_->Code(got.error(), err::kReadFault);
    if (*got == 0) break;
    moved += static_cast<uint32_t>(*got);
  }
  it->second.position += moved;
  return 0;
}

int HostDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  if (!it->second.writable) return err::kAccessDenied;
  OpenFileEntry& entry = it->second;
  int fd = entry.descriptor();
  off_t at = 0;
  if (entry.writer) {
    auto position = os::Seek(fd, 0, SEEK_CUR);
    if (!position) return impl_->Code(position.error(), err::kInvalidHandle);
    at = *position;
    if (entry.keep_in_place && impl_->keeper) {
      impl_->keeper->BeforeWriteInPlace(entry.kept_place, entry.in_place_dir.get(),
                                        entry.in_place_name, entry.dos_path, entry.fd.get(),
                                        static_cast<uint64_t>(at),
                                        std::string_view(static_cast<const char*>(buffer), count));
    }
    fd = entry.writer.get();
    if (auto there = os::Seek(fd, at, SEEK_SET); !there) {
      return impl_->Code(there.error(), err::kInvalidHandle);
    }
  }
  const auto* bytes = static_cast<const char*>(buffer);
  int result = 0;
  while (moved < count) {
    auto put = os::Write(fd, bytes + moved, count - moved);
    if (!put) {
      const int code = impl_->Code(put.error(), err::kWriteFault);
      // A full disk is a write that took fewer bytes than offered, as the
      // program expects it; only other failures are errors.
      if (code != err::kDiskFull) result = code;
      break;
    }
    if (*put == 0) break;
    moved += static_cast<uint32_t>(*put);
  }
  if (entry.writer) (void)os::Seek(entry.fd.get(), at + moved, SEEK_SET);
  if (entry.replacement) {
    if (entry.position != entry.crc_end) entry.crc_whole = false;
    entry.crc = static_cast<uint32_t>(
        ::crc32(entry.crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(moved)));
    entry.position += moved;
    entry.crc_end = entry.position;
  }
  return result;
}

int HostDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  const int fd = it->second.descriptor();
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
  it->second.position = static_cast<uint64_t>(*now);
  return 0;
}

int HostDisk::CloseFile(Handle handle) {
  // An uncommitted replacement goes with its handle, and so does what was
  // kept of its old file.
  const auto it = impl_->files.find(handle);
  if (it == impl_->files.end()) return err::kInvalidHandle;
  if (it->second.kept_noted && impl_->keeper) {
    impl_->keeper->Withdraw(it->second.kept_number, it->second.replacement->dir());
  }
  impl_->files.erase(it);
  return 0;
}

int HostDisk::CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                                FileId& fresh) {
  Impl& d = *impl_;
  char drive = 'C';
  auto target = d.LocateFile(name, &drive);
  if (!target) return target.error();
  if (!target->object.is_file()) return err::kAccessDenied;
  const bool read_only_consent = consent == Consent::kReadOnlyToo;
  if (!read_only_consent && (AttributesOf(target->object) & attr::kReadOnly)) {
    return err::kAccessDenied;
  }
  const uint64_t dev = DeviceOf(target->object.st);
  const uint64_t ino = target->object.st.stx_ino;
  if (d.SharingDenied(dev, ino, /*deny_all=*/false)) return err::kSharingViolation;
  if (d.files.size() >= kMaxOpenFiles) return err::kTooManyOpenFiles;

  // The new file goes where the old one really lives, so that the rename
  // replaces the file and a symlink on the way stays a link.
  auto real =
      d.map.ResolveReal(target->place.root_fd(), JoinHost(target->place.host, target->host));
  if (!real) return d.Code(real.error(), err::kFileNotFound);
  auto old_fd = os::OpenAt(real->dir.get(), real->name.c_str(), O_PATH | O_NOFOLLOW);
  if (!old_fd) return d.Code(old_fd.error(), err::kFileNotFound);
  Object old;
  auto here = os::Statx(old_fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (!here) return d.Code(here.error(), err::kFileNotFound);
  if (here->stx_ino != ino || DeviceOf(*here) != dev) return err::kAccessDenied;
  old.fd = std::move(*old_fd);
  old.st = *here;
  const host::keeping::Place place{drive, real->host_dir};
  if (d.keeper) d.keeper->BeforeNewFile(place, real->dir.get());

  auto file = host::NewFile::Create(std::move(real->dir), std::move(real->name), std::move(old),
                                    d.unnamed_new_files);
  if (!file) return d.Code(file.error(), err::kFileNotFound);
  OpenFileEntry entry;
  entry.writable = true;
  entry.dev = file->device();
  entry.ino = file->inode();
  entry.read_only_consent = read_only_consent;
  entry.kept_place = place;
  entry.dos_path = std::string(name);
  entry.order = ++d.replacements_made;
  entry.crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  fresh = FileId{file->device(), file->inode()};
  entry.replacement = std::move(*file);
  handle = d.AddFile(std::move(entry));
  return 0;
}

int HostDisk::FlushFile(Handle handle) {
  Impl& d = *impl_;
  const auto it = d.files.find(handle);
  if (it == d.files.end()) return err::kInvalidHandle;
  OpenFileEntry& entry = it->second;
  if (entry.replacement && !entry.taken_over) {
    if (auto done = entry.replacement->TakeOver(); !done) {
      return d.Code(done.error(), err::kWriteFault);
    }
    entry.taken_over = true;
  }
  const int written = entry.writer ? entry.writer.get() : entry.descriptor();
  if (auto done = os::Fsync(written); !done) return d.Code(done.error(), err::kWriteFault);
  entry.flushed = true;
  return 0;
}

int HostDisk::CommitReplacement(Handle handle) {
  Impl& d = *impl_;
  auto it = d.files.find(handle);
  if (it == d.files.end() || !it->second.replacement) return err::kInvalidHandle;
  // The old file is kept, and the manifest says so on the disk, before the
  // rename: for a batch of renames at once.
  if (d.keeper && !it->second.kept_noted) d.NoteKeeps(it->second);
  // The entry leaves the table whatever happens; on failure it takes the
  // new file with it.
  OpenFileEntry entry = std::move(it->second);
  d.files.erase(it);
  const auto withdraw = [&] {
    if (d.keeper && entry.kept_noted)
      d.keeper->Withdraw(entry.kept_number, entry.replacement->dir());
  };
  if (!entry.taken_over) {
    // Never flushed: the new file must have everything before it is seen.
    if (auto done = entry.replacement->TakeOver(); !done) {
      withdraw();
      return d.Code(done.error(), err::kWriteFault);
    }
  }
  if (auto done = entry.replacement->Commit(entry.read_only_consent); !done) {
    withdraw();
    return d.Code(done.error(), err::kWriteFault);
  }
  return 0;
}

int HostDisk::ReleaseKeptRoom(std::string_view path) {
  Impl& d = *impl_;
  if (!d.keeper) return err::kDiskFull;
  auto target = d.LocateFile(path);
  if (!target) return target.error();
  return d.keeper->ReleaseRoom(DeviceOf(target->object.st)) ? 0 : err::kDiskFull;
}

void HostDisk::FinishKeeping(int code) {
  if (impl_->keeper) impl_->keeper->Finish(code);
}

UndoResult HostDisk::UndoLastRun(bool force, const UndoListener& listener) {
  return host::UndoLastRun(impl_->machine_dir.get(), impl_->map, force, listener);
}

int HostDisk::GetFileAttributes(std::string_view name, uint16_t& attributes) {
  auto path = impl_->Parse(name, err::kFileNotFound);
  if (!path) return path.error();
  auto target = impl_->map.LocateTarget(*path, err::kFileNotFound);
  if (!target) return target.error() == err::kAccessDenied ? err::kFileNotFound : target.error();
  attributes = AttributesOf(target->object);
  return 0;
}

int HostDisk::SetFileAttributes(std::string_view name, uint16_t attributes) {
  Impl& d = *impl_;
  auto path = d.Parse(name, err::kFileNotFound);
  if (!path) return path.error();
  auto target = d.map.LocateTarget(*path, err::kFileNotFound);
  if (!target) return target.error();
  // A file cannot be made a directory nor a directory a file: attributes
  // that say otherwise are refused, as the machines the program serves
  // refuse them, and nothing changes.
  if (((attributes & attr::kDirectory) != 0) != target->object.is_dir()) return err::kAccessDenied;
  const std::string proc = ProcPath(target->object.fd.get());
  const uint16_t bits = attributes & 0x27;
  // A file system that keeps no modes or extended attributes says "not
  // supported": there is nothing to store, which is no failure.
  const auto not_kept = [](int error) { return error == EOPNOTSUPP || error == ENOSYS; };
  int result = 0;
  // Host tools see read-only too: no write bit at all, or the owner's back.
  // The attribute is written while the file has a write bit, which anyone
  // whom permission bits stop needs to write it.
  const auto mirror = [&] {
    if (!target->object.is_file()) return;
    const mode_t mode = target->object.st.stx_mode & 07777;
    const mode_t mirrored = (bits & attr::kReadOnly) ? mode & ~mode_t{0222} : mode | 0200;
    if (auto done = os::Chmod(proc, mirrored); !done && !not_kept(done.error().error)) {
      result = d.Code(done.error(), err::kFileNotFound);
    }
  };
  if (!(bits & attr::kReadOnly)) mirror();
  if (auto done = os::SetXattr(proc, host::kAttributeXattr, host::DosAttribText(bits)); !done) {
    if (!not_kept(done.error().error)) return d.Code(done.error(), err::kFileNotFound);
    // FAT keeps them itself where the kernel lets it be asked.
    if (host::FatAttributes(target->object)) {
      auto fd = os::OpenAt(
          AT_FDCWD, proc.c_str(),
          O_RDONLY | O_NOCTTY | O_NONBLOCK | (target->object.is_dir() ? O_DIRECTORY : 0));
      if (!fd) return d.Code(fd.error(), err::kFileNotFound);
      if (auto set = host::SetFatAttributes(fd->get(), bits); !set) {
        return d.Code(set.error(), err::kFileNotFound);
      }
    }
  }
  if (bits & attr::kReadOnly) mirror();
  return result;
}

int HostDisk::SetFileTimes(Handle handle, const FileTimes& times) {
  Impl& d = *impl_;
  const auto it = d.files.find(handle);
  if (it == d.files.end()) return err::kInvalidHandle;
  // A date and time of 0 leave that stamp as it is.
  const auto given = [](uint16_t date, uint16_t time) { return date != 0 || time != 0; };
  const auto check = [&](uint16_t date, uint16_t time) {
    return !given(date, time) || host::ValidDos(date, time);
  };
  if (!check(times.creation_date, times.creation_time) ||
      !check(times.access_date, times.access_time) || !check(times.write_date, times.write_time)) {
    return err::kInvalidParameter;
  }
  timespec stamps[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (given(times.access_date, times.access_time)) {
    stamps[0] = host::FromDos(times.access_date, times.access_time);
  }
  if (given(times.write_date, times.write_time)) {
    stamps[1] = host::FromDos(times.write_date, times.write_time);
  }
  OpenFileEntry& entry = it->second;
  const int fd = entry.descriptor();
  if (auto done = os::Futimens(fd, stamps); !done) return d.Code(done.error(), err::kAccessDenied);
  if (given(times.creation_date, times.creation_time)) {
    const std::string text = host::CreationText(times.creation_date, times.creation_time);
    if (auto done = os::FSetXattr(fd, host::kCreationXattr, text); !done) {
      // Without extended attributes the creation stamp is the file
      // system's own (its birth time), which cannot be set.
      const int error = done.error().error;
      if (error != EOPNOTSUPP && error != ENOSYS) return d.Code(done.error(), err::kAccessDenied);
    } else if (entry.replacement) {
      entry.replacement->set_own_creation();
    }
  }
  return 0;
}

int HostDisk::DeleteFile(std::string_view name) {
  Impl& d = *impl_;
  auto target = d.LocateFile(name);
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
  auto target = d.map.LocateTarget(*path, err::kPathNotFound);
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

int HostDisk::CountEntries(std::string_view name, size_t& entries) {
  Impl& d = *impl_;
  auto path = d.Parse(name, err::kPathNotFound);
  if (!path) return path.error();
  auto target = d.map.LocateTarget(*path, err::kPathNotFound);
  if (!target) return target.error();
  if (!target->object.is_dir()) return err::kPathNotFound;
  auto names = os::ReadDirectory(target->object.fd.get());
  if (!names) return d.Code(names.error(), err::kPathNotFound);
  entries =
      static_cast<size_t>(std::count_if(names->begin(), names->end(), [](const std::string& host) {
        return host != "." && host != "..";
      }));
  return 0;
}

int HostDisk::ExaminePath(std::string_view text, PathFacts& facts) {
  Impl& d = *impl_;
  facts = PathFacts{};
  auto path = d.Parse(text, err::kFileNotFound);
  if (!path) return path.error();
  if (!path->names.empty() && d.HasWildcard(path->names.back())) return err::kFileNotFound;
  auto examined = d.map.Examine(*path);
  if (!examined) return examined.error();
  // The parse has spelled every name as a search shows it, and the walk
  // has found each: that spelling is the true name.
  facts.true_name = std::string(1, static_cast<char>('A' + path->drive - 1)) + ":\\";
  for (size_t i = 0; i < path->names.size(); ++i) {
    if (i) facts.true_name += '\\';
    facts.true_name += path->names[i];
  }
  facts.id = FileId{examined->device, examined->inode};
  facts.directory = examined->directory;
  facts.linked = examined->linked;
  for (const auto& [device, inode] : examined->lineage) facts.lineage.push_back({device, inode});
  return 0;
}

int HostDisk::ChangeDirectory(std::string_view path_text) {
  Impl& d = *impl_;
  auto path = d.Parse(path_text, err::kPathNotFound);
  if (!path) return path.error();
  auto place = d.map.Locate(*path, path->names.size());
  if (!place) return place.error();
  d.current_dirs[path->drive] = path->names;
  return 0;
}

int HostDisk::SelectDrive(int drive) {
  auto root = impl_->map.OpenDriveRoot(drive);
  // A drive without a medium can still be the current drive.
  if (!root && root.error() != err::kNotReady) return root.error();
  impl_->current_drive = drive;
  return 0;
}

int HostDisk::FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                        SearchHandle& search) {
  Impl& d = *impl_;
  auto started = d.StartSearch(pattern, mask);
  if (!started) {
    if (search != kNewSearch) d.Forget(search);
    search = kNewSearch;
    return started.error();
  }
  SearchHandle number = search;
  if (number == kNewSearch || !d.searches.count(number)) {
    if (d.searches.size() >= kMaxSearches) return err::kTooManyOpenFiles;
    number = 1;
    while (d.searches.count(number)) ++number;
  }
  d.searches[number] = std::move(started->first);
  d.located = Impl::LocatedSearch{number, std::move(started->second)};
  FindRecord first;
  if (d.NextEntry(number, first) != 0) {
    d.Forget(number);
    search = kNewSearch;
    return err::kNoMoreFiles;
  }
  record = first;
  search = number;
  return 0;
}

int HostDisk::FindNext(SearchHandle search, FindRecord& record) {
  if (!impl_->searches.count(search)) return err::kInvalidHandle;
  return impl_->NextEntry(search, record);
}

int HostDisk::FindClose(SearchHandle search) {
  if (!impl_->searches.count(search)) return err::kInvalidHandle;
  impl_->Forget(search);
  return 0;
}

}  // namespace vexa