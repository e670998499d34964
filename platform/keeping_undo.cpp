#include "platform/keeping_undo.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "platform/drive_map.h"
#include "platform/host_replacement.h"
#include "platform/host_stamps.h"
#include "platform/keeping.h"
#include "platform/keeping_manifest.h"

namespace vexa::host {

namespace {

using namespace keeping;

std::string Told(const OsError& failure) {
  return std::string(failure.call) + ": " + std::strerror(failure.error);
}

bool NotKept(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == ENOTTY;
}

timespec TimespecOf(const Stamp& stamp) {
  return {static_cast<time_t>(stamp.seconds), static_cast<long>(stamp.nanoseconds)};
}

bool SameTime(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Os<std::string> ReadAll(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    auto got = os::Read(fd, chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return bytes;
    bytes.append(chunk, *got);
  }
}

uint32_t Crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<uint32_t>(crc);
}

// A file's size and CRC-32, read without stamping its last access.
struct Content {
  uint64_t size = 0;
  uint32_t crc = 0;
};
Os<Content> ContentOf(int dir, const std::string& name) {
  auto fd = OpenToRead(dir, name.c_str(), O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  uLong crc = ::crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
  char chunk[65536];
  for (;;) {
    auto got = os::Read(fd->get(), chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(chunk), static_cast<uInt>(*got));
    size += *got;
  }
  return Content{size, static_cast<uint32_t>(crc)};
}

Os<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto put = os::Write(fd, bytes.data(), bytes.size());
    if (!put) return std::unexpected(put.error());
    if (*put == 0) return Fail("write", ENOSPC);
    bytes.remove_prefix(*put);
  }
  return {};
}

class Undo {
 public:
  Undo(DriveMap& map, bool force, const UndoListener& listener)
      : map_(map), force_(force), listener_(listener) {}

  UndoResult result;
  // The changes not put back that another undo may put back.
  std::vector<Change> remaining;

  void PutBack(const Manifest& manifest) {
    std::map<uint32_t, Unkept> unkept;
    for (const auto& [number, why] : manifest.unkept) unkept[number] = why;
    for (auto it = manifest.changes.rbegin(); it != manifest.changes.rend(); ++it) {
      if (const auto* copy = std::get_if<CopyChange>(&*it)) {
        const auto why = unkept.find(copy->number);
        PutBackCopy(*copy, manifest.withdrawn.count(copy->number) != 0,
                    why == unkept.end() ? std::nullopt : std::optional(why->second));
      } else {
        PutBackLevel(std::get<LevelChange>(*it));
      }
    }
    std::reverse(remaining.begin(), remaining.end());
    // What the run made and left beside its copies, and what it was to
    // drop of the run before, goes; then every directory it changed gets
    // its times back, the reads of its listing above included.
    std::set<uint32_t> still_kept;
    for (const Change& change : remaining) {
      if (const auto* copy = std::get_if<CopyChange>(&change)) still_kept.insert(copy->number);
    }
    std::set<std::pair<char, std::string>> swept;
    for (const DirectoryTimes& directory : manifest.directories) {
      if (swept.emplace(directory.place.drive, directory.place.dir).second) {
        Sweep(directory.place, manifest.token, still_kept);
      }
    }
    for (const Dropped& dropped : manifest.dropped) {
      if (auto dir = OpenKeptPlace(map_, dropped.place)) RemoveOwn(dir->get(), dropped.keep);
    }
    for (const DirectoryTimes& directory : manifest.directories) RestoreTimes(directory);
  }

 private:
  void Tell(UndoNote::Kind kind, const std::string& path, std::string detail = {}) {
    const bool done = kind == UndoNote::Kind::kRestored || kind == UndoNote::Kind::kRestoredChanged;
    if (done) {
      ++result.restored;
    } else {
      ++result.not_restored;
    }
    if (listener_.tell) listener_.tell(UndoNote{kind, path, std::move(detail)});
  }
  void Remain(const Change& change) { remaining.push_back(change); }

  // Removes a file of the program's own name, never anything else.
  static void RemoveOwn(int dir, const std::string& name) {
    auto there = os::Statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (there && S_ISREG(there->stx_mode)) (void)os::UnlinkAt(dir, name.c_str(), 0);
  }

  void PutBackCopy(const CopyChange& copy, bool withdrawn, std::optional<Unkept> unkept) {
    auto dir = OpenKeptPlace(map_, copy.place);
    if (withdrawn) {
      // The new file never took the old one's place: the copy is the old
      // file itself, and a kept name of it goes.
      if (dir && !copy.keep.empty()) RemoveOwn(dir->get(), copy.keep);
      return;
    }
    if (copy.keep.empty() || unkept) {
      // A kept file given up for room is gone already; one the run could
      // not finish goes now.
      if (dir && !copy.keep.empty()) RemoveOwn(dir->get(), copy.keep);
      Tell(copy.keep.empty() || unkept == Unkept::kRoom ? UndoNote::Kind::kNotKept
                                                        : UndoNote::Kind::kKeepFailed,
           copy.dos_path);
      return;
    }
    if (!dir) {
      Tell(UndoNote::Kind::kUnreachable, copy.dos_path, Told(dir.error()));
      Remain(copy);
      return;
    }
    auto now = os::Statx(dir->get(), copy.name.c_str(), AT_SYMLINK_NOFOLLOW);
    auto kept = os::Statx(dir->get(), copy.keep.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!kept || !S_ISREG(kept->stx_mode)) {
      // A run killed after noting the change but before keeping the old
      // file had not replaced it yet.
      if (now && S_ISREG(now->stx_mode) && copy.old_crc) {
        auto content = ContentOf(dir->get(), copy.name);
        if (content && content->size == copy.old_size && content->crc == *copy.old_crc) return;
      }
      Tell(UndoNote::Kind::kKeptGone, copy.dos_path);
      return;
    }
    if (now && now->stx_ino == kept->stx_ino && now->stx_dev_major == kept->stx_dev_major &&
        now->stx_dev_minor == kept->stx_dev_minor) {
      // Killed before the rename: the copy is the old file itself.
      (void)os::UnlinkAt(dir->get(), copy.keep.c_str(), 0);
      return;
    }
    bool changed = true;
    if (now && S_ISREG(now->stx_mode)) {
      auto content = ContentOf(dir->get(), copy.name);
      if (!content) {
        Tell(UndoNote::Kind::kFailed, copy.dos_path, Told(content.error()));
        Remain(copy);
        return;
      }
      const bool as_new = content->size == copy.new_size && content->crc == copy.new_crc;
      const bool as_old =
          copy.old_crc && content->size == copy.old_size && content->crc == *copy.old_crc;
      changed = !as_new && !as_old;
    }
    if (changed && !force_) {
      Tell(UndoNote::Kind::kLeftChanged, copy.dos_path);
      Remain(copy);
      return;
    }
    if (auto done = os::RenameAt(dir->get(), copy.keep.c_str(), dir->get(), copy.name.c_str());
        !done) {
      Tell(UndoNote::Kind::kFailed, copy.dos_path, Told(done.error()));
      Remain(copy);
      return;
    }
    // Some file systems (FAT through FUSE) stamp a file they rename with
    // the time of the rename: the old file gets its own stamps back.
    if (auto fd = OpenToRead(dir->get(), copy.name.c_str(), O_NOFOLLOW)) {
      if (auto after = os::Statx(fd->get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC);
          after && (!SameTime(after->stx_mtime, kept->stx_mtime) ||
                    !SameTime(after->stx_atime, kept->stx_atime))) {
        const timespec times[2] = {{kept->stx_atime.tv_sec, kept->stx_atime.tv_nsec},
                                   {kept->stx_mtime.tv_sec, kept->stx_mtime.tv_nsec}};
        (void)os::Futimens(fd->get(), times);
      }
    }
    Tell(changed ? UndoNote::Kind::kRestoredChanged : UndoNote::Kind::kRestored, copy.dos_path);
  }

  // A service level file gets its bytes back the way the run wrote them:
  // in place, in one write, flushed, so that the file keeps its other
  // names and its birth, which a new file would not; then its attributes,
  // mode and times.
  void PutBackLevel(const LevelChange& level) {
    auto dir = OpenKeptPlace(map_, level.place);
    if (!dir) {
      Tell(UndoNote::Kind::kUnreachable, level.dos_path, Told(dir.error()));
      Remain(level);
      return;
    }
    auto reader = OpenToRead(dir->get(), level.name.c_str(), O_NOFOLLOW);
    if (!reader) {
      if (reader.error().error == ENOENT) {
        Tell(force_ ? UndoNote::Kind::kFailed : UndoNote::Kind::kLeftChanged, level.dos_path,
             force_ ? "it is gone" : "");
      } else {
        Tell(UndoNote::Kind::kFailed, level.dos_path, Told(reader.error()));
      }
      Remain(level);
      return;
    }
    auto st = os::Statx(reader->get(), "", AT_EMPTY_PATH);
    auto content = ReadAll(reader->get());
    if (!st || !content) {
      Tell(UndoNote::Kind::kFailed, level.dos_path, Told(!st ? st.error() : content.error()));
      Remain(level);
      return;
    }
    const bool as_new = content->size() == level.new_size && Crc32(*content) == level.new_crc;
    const bool as_old = content->size() == level.old_size && Crc32(*content) == level.old_crc;
    const bool changed = !as_new && !as_old;
    if (changed && !force_) {
      Tell(UndoNote::Kind::kLeftChanged, level.dos_path);
      Remain(level);
      return;
    }
    const std::string proc = ProcPath(reader->get());
    const mode_t mode = st->stx_mode & 07777;
    // Its own write bit is lent for the open where the file has none, as
    // the run lends it for its update.
    auto writer =
        os::OpenAt(dir->get(), level.name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (!writer && writer.error().error == EACCES && os::Chmod(proc, mode | 0200)) {
      writer =
          os::OpenAt(dir->get(), level.name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
      (void)os::Chmod(proc, mode);
    }
    const auto failed = [&](const OsError& error) {
      Tell(UndoNote::Kind::kFailed, level.dos_path, Told(error));
      Remain(level);
    };
    if (!writer) return failed(writer.error());
    if (auto at = os::Seek(writer->get(), static_cast<off_t>(level.offset), SEEK_SET); !at) {
      return failed(at.error());
    }
    if (auto done = WriteAll(writer->get(), level.old_bytes); !done) return failed(done.error());
    if (auto done = os::Fsync(writer->get()); !done) return failed(done.error());
    // The DOS attributes while the file can still be written by its owner,
    // as anyone whom permission bits stop needs; the mode after them.
    if (auto lent = os::Fchmod(writer->get(), mode | 0200); !lent && !NotKept(lent.error().error)) {
      return failed(lent.error());
    }
    if (level.dos_attrib) {
      if (auto done = os::FSetXattr(writer->get(), kAttributeXattr, *level.dos_attrib);
          !done && !NotKept(done.error().error)) {
        return failed(done.error());
      }
    } else if (auto done = os::RemoveXattr(proc, kAttributeXattr);
               !done && done.error().error != ENODATA && !NotKept(done.error().error)) {
      return failed(done.error());
    }
    if (level.fat_attributes) (void)SetFatAttributes(reader->get(), *level.fat_attributes);
    if (auto done = os::Fchmod(writer->get(), level.mode); !done && !NotKept(done.error().error)) {
      return failed(done.error());
    }
    const timespec times[2] = {TimespecOf(level.access), TimespecOf(level.write)};
    if (auto done = os::Futimens(writer->get(), times); !done) return failed(done.error());
    Tell(changed ? UndoNote::Kind::kRestoredChanged : UndoNote::Kind::kRestored, level.dos_path);
  }

  // Removes what the run left beside its copies: a new file of the
  // program's own checked name, and a kept old file of this run's that no
  // change still needs.
  void Sweep(const keeping::Place& place, const std::string& token,
             const std::set<uint32_t>& still_kept) {
    auto dir = OpenKeptPlace(map_, place);
    if (!dir) return;
    auto names = os::ReadDirectory(dir->get());
    if (!names) return;
    const std::string kept_mark = "." + token + "-";
    for (const std::string& name : *names) {
      if (IsNewFileName(name)) {
        // ".vexafix-" NAME "." 8 hex digits ".new"
        constexpr size_t kAround = 9 + 1 + 8 + 4;
        if (name.size() > kAround && NewFileName(name.substr(9, name.size() - kAround)) == name) {
          RemoveOwn(dir->get(), name);
        }
        continue;
      }
      if (!name.starts_with(kReplacementPrefix) || !name.ends_with(".kept")) continue;
      const size_t mark = name.rfind(kept_mark);
      if (mark == std::string::npos) continue;
      const std::string number_text =
          name.substr(mark + kept_mark.size(), name.size() - 5 - mark - kept_mark.size());
      uint32_t number = 0;
      const auto [end, error] =
          std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
      if (error != std::errc() || end != number_text.data() + number_text.size()) continue;
      if (!still_kept.count(number)) RemoveOwn(dir->get(), name);
    }
  }

  void RestoreTimes(const DirectoryTimes& directory) {
    auto dir = OpenKeptPlace(map_, directory.place);
    if (!dir) return;
    auto st = os::Statx(dir->get(), "", AT_EMPTY_PATH);
    if (!st || st->stx_ino != directory.inode) return;  // another directory now
    // Only what differs is set: a file system that keeps no times for a
    // directory (the root of FAT, which FAT through FUSE does not survive
    // being given any) is left alone.
    if (st->stx_atime.tv_sec == directory.access.seconds &&
        st->stx_atime.tv_nsec == directory.access.nanoseconds &&
        st->stx_mtime.tv_sec == directory.write.seconds &&
        st->stx_mtime.tv_nsec == directory.write.nanoseconds) {
      return;
    }
    auto open = os::OpenAt(dir->get(), ".", O_RDONLY | O_DIRECTORY);
    if (!open) return;
    const timespec times[2] = {TimespecOf(directory.access), TimespecOf(directory.write)};
    (void)os::Futimens(open->get(), times);
  }

  DriveMap& map_;
  bool force_;
  const UndoListener& listener_;
};

}  // namespace

UndoResult UndoLastRun(int machine_dir, DriveMap& map, bool force, const UndoListener& listener) {
  UndoResult result;
  auto fd = os::OpenAt(machine_dir, kManifestName, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().error != ENOENT) result.problem = Told(fd.error());
    return result;
  }
  if (auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH); !st || !S_ISREG(st->stx_mode)) {
    result.problem = "it is not a regular file";
    return result;
  }
  auto text = ReadAll(fd->get());
  if (!text) {
    result.problem = Told(text.error());
    return result;
  }
  auto manifest = ParseManifest(*text);
  if (!manifest) {
    result.problem = "it is not a manifest of vexafix";
    return result;
  }
  result.found = true;
  result.started = manifest->started;
  result.exit_code = manifest->end_code;

  if (listener.found) listener.found(result);
  Undo undo(map, force, listener);
  undo.result = result;
  undo.PutBack(*manifest);
  result = undo.result;

  // What is left to put back stays for another undo; once nothing is, the
  // manifest goes.
  if (undo.remaining.empty()) {
    if (auto gone = os::UnlinkAt(machine_dir, kManifestName, 0);
        !gone && gone.error().error != ENOENT) {
      result.problem = Told(gone.error());
    }
    return result;
  }
  Manifest left = *manifest;
  left.changes = std::move(undo.remaining);
  left.dropped.clear();
  left.withdrawn.clear();
  left.unkept.clear();
  const std::string rewritten = ManifestText(left);
  auto beside = os::OpenAt(machine_dir, kManifestBeside,
                           O_CREAT | O_TRUNC | O_WRONLY | O_NOCTTY | O_NOFOLLOW, 0600);
  if (!beside) {
    result.problem = Told(beside.error());
    return result;
  }
  if (auto done = WriteAll(beside->get(), rewritten); !done) {
    result.problem = Told(done.error());
  } else if (auto synced = os::Fsync(beside->get()); !synced) {
    result.problem = Told(synced.error());
  } else if (auto renamed = os::RenameAt(machine_dir, kManifestBeside, machine_dir, kManifestName);
             !renamed) {
    result.problem = Told(renamed.error());
  }
  if (!result.problem.empty()) (void)os::UnlinkAt(machine_dir, kManifestBeside, 0);
  return result;
}

}  // namespace vexa::host
