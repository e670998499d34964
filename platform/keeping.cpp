/*
 * Notes what a run is about to change so that it can be undone: an old file gets a second, hidden
 * name or a copy, and each change becomes a line appended to the manifest. Begin, run once by the
 * first call that needs it, swaps in a new manifest and deletes the files the earlier one kept.
 * Later lines go through Append, which writes, and Flush, which syncs. For a replaced copy the
 * order is BeforeNewFile, KeepOld, Flush, then the caller's rename. The flag broken_ ends keeping
 * for the whole run, while stopped_ ends it for single file systems.
 */
#include "platform/keeping.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/drive_map.h"
#include "platform/host_stamps.h"

namespace vexa::host {

namespace {

// Packs the device into one number for use as a key, major in the upper 32 bits and minor in the
// lower: 8:1 becomes 0x800000001.
uint64_t DeviceOf(const struct statx& st) {
  return static_cast<uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
}

// A used-up quota counts as a full disk, since for this user the room is gone either way.
bool DiskFull(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// A second name cannot be given here: FAT and exFAT have none, some FUSE
// file systems do not offer them, a file may have all the names it can,
// and a protected host refuses a name for a file its user does not own.
bool NoLinks(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

keeping::Stamp StampOf(const statx_timestamp& t) {
  return {t.tv_sec, t.tv_nsec};
}

// Continues a running CRC-32, so a file can be summed chunk by chunk; the first call takes the
// value of CrcStart.
uint32_t Crc32(uint32_t crc, const char* data, size_t size) {
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

uint32_t CrcStart() {
  return static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
}

// Loops because one write may take only part of the bytes. A write that takes none is reported as
// ENOSPC, as the loop would otherwise never end.
Os<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto put = os::Write(fd, bytes.data(), bytes.size());
    if (!put) return std::unexpected(put.error());
    if (*put == 0) return Fail("write", ENOSPC);
    bytes.remove_prefix(*put);
  }
  return {};
}

// Every byte of an open file, from its start.
Os<std::string> ReadWhole(int fd) {
  // The descriptor may have been read before, so its position is set back first; afterwards it
  // stands at the end of the file.
  if (auto start = os::Seek(fd, 0, SEEK_SET); !start) return std::unexpected(start.error());
  std::string bytes;
  char chunk[16384];
  for (;;) {
    auto got = os::Read(fd, chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return bytes;
    bytes.append(chunk, *got);
  }
}

// Keeps the low 32 bits as eight digits: 0x1234abcdef gives "34abcdef". The ninth char of the
// buffer is the terminating zero.
std::string Hex32(uint64_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value & 0xFFFFFFFFu));
  return text;
}

}  // namespace

Os<Fd> OpenKeptPlace(DriveMap& map, const keeping::Place& place) {
  // Drives are numbered from 1 here, so 'C' gives 3. Whatever kept the root from opening is
  // reported as ENOENT.
  auto root = map.OpenDriveRoot(place.drive - 'A' + 1);
  if (!root) return Fail("openat", ENOENT);
  return map.OpenBeneath(root->get(), place.dir, O_PATH | O_DIRECTORY);
}

Os<Fd> OpenToRead(int dir, const char* name, int flags) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
  flags |= O_RDONLY | O_NOCTTY | O_NONBLOCK;
  auto fd = os::OpenAt(dir, name, flags | O_NOATIME);
  // Linux refuses O_NOATIME with EPERM to a user who does not own the file, so the open is tried
  // once more without it; the read may then move the access time.
  if (!fd && fd.error().error == EPERM) fd = os::OpenAt(dir, name, flags);
  return fd;
}

Keeper::Keeper(int machine_dir, DriveMap& map)
    : machine_dir_(machine_dir), map_(map), started_(::time(nullptr)), buffer_(1 << 16) {}

// Device and inode identify the directory, so one reached through two places is noted once, under
// the first. The stamps of a later call would already show the run's own changes. If the status
// cannot be read nothing is remembered, and the next call tries again.
std::string Keeper::NoteDirectory(const keeping::Place& place, int dir) {
  auto st = os::Statx(dir, "", AT_EMPTY_PATH);
  if (!st) return {};
  if (!noted_.emplace(DeviceOf(*st), st->stx_ino).second) return {};
  keeping::DirectoryTimes times;
  times.place = place;
  times.inode = st->stx_ino;
  times.access = StampOf(st->stx_atime);
  times.write = StampOf(st->stx_mtime);
  return keeping::Line(times);
}

// Works in a fixed order: read the old manifest, list its kept files that still exist, put the new
// manifest in place, and only then delete those files. begun_ is set before any of this, so a
// failed start is not tried again and later calls just return false.
bool Keeper::Begin() {
  if (begun_) return !broken_;
  begun_ = true;
  // The token becomes part of each kept name, which sets this run's names apart from those of
  // earlier runs. Without random bytes the start time stands in.
  auto random = os::Random64();
  token_ = Hex32(random ? *random : static_cast<uint64_t>(started_));

  // What the run before kept, to be dropped once this run's manifest is in
  // place: the manifest says it drops them, so that a run killed meanwhile
  // leaves them to the next one. Only a regular file holding a manifest is
  // the program's to replace: anything else of its name is left alone, and
  // this run keeps nothing.
  std::optional<keeping::Manifest> previous;
  if (auto fd = os::OpenAt(machine_dir_, keeping::kManifestName,
                           O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)) {
    auto st = os::Statx(fd->get(), "", AT_EMPTY_PATH);
    if (st && S_ISREG(st->stx_mode)) {
      if (auto text = ReadWhole(fd->get())) previous = keeping::ParseManifest(*text);
    }
    // Reached for something that is not a regular file, cannot be read or does not parse.
    // O_NOFOLLOW makes a symlink fail to open, which ends in the branch below. Only a missing
    // manifest, ENOENT, lets the run go on without a previous one.
    if (!previous) broken_ = true;
  } else if (fd.error().error != ENOENT) {
    broken_ = true;
  }
  if (broken_) return false;
  std::vector<keeping::Dropped> earlier;
  if (previous) {
    for (const auto& change : previous->changes) {
      if (const auto* copy = std::get_if<keeping::CopyChange>(&change);
          copy && !copy->keep.empty()) {
        earlier.push_back({copy->place, copy->keep});
      }
    }
    // Files the previous run had meant to drop are taken over as well, in case it was stopped
    // before it deleted them.
    for (const auto& dropped : previous->dropped) earlier.push_back(dropped);
  }
  // Brings entries of one place together, so that the loops below open each directory once per
  // group instead of once per file.
  std::stable_sort(earlier.begin(), earlier.end(), [](const auto& a, const auto& b) {
    return std::tie(a.place.drive, a.place.dir) < std::tie(b.place.drive, b.place.dir);
  });
  std::string text = keeping::StartLines(started_, token_);
  std::vector<keeping::Dropped> drops;
  for (size_t i = 0; i < earlier.size();) {
    size_t j = i;
    while (j < earlier.size() && earlier[j].place == earlier[i].place) ++j;
    if (auto dir = OpenKeptPlace(map_, earlier[i].place)) {
      for (size_t k = i; k < j; ++k) {
        auto there = os::Statx(dir->get(), earlier[k].keep.c_str(), AT_SYMLINK_NOFOLLOW);
        // Names already gone, such as those withdrawn or given back, are skipped here, and so is
        // anything that is not a regular file. Only what passes this test is deleted later.
        if (!there || !S_ISREG(there->stx_mode)) continue;
        // Deleting a kept file changes the directory's times, so they are noted ahead of the drop
        // line. For further files of the same directory this adds an empty string.
        text += NoteDirectory(earlier[i].place, dir->get());
        text += keeping::Line(earlier[k]);
        drops.push_back(earlier[k]);
      }
    }
    i = j;
  }

  // Written under a second name, synced and then renamed, so that the manifest's own name holds
  // either the old text or the complete new one.
  auto beside = os::OpenAt(machine_dir_, keeping::kManifestBeside,
                           O_CREAT | O_TRUNC | O_WRONLY | O_NOCTTY | O_NOFOLLOW, 0600);
  if (beside && WriteAll(beside->get(), text) && os::Fsync(beside->get()) &&
      os::RenameAt(machine_dir_, keeping::kManifestBeside, machine_dir_, keeping::kManifestName)) {
    // The rename itself reaches the disk only with the directory; a failure here is not treated as
    // fatal.
    if (auto dir = os::OpenAt(machine_dir_, ".", O_RDONLY | O_DIRECTORY))
      (void)os::Fsync(dir->get());
    // The descriptor follows the file through the rename and stands at its end, so Append carries
    // on right after these lines.
    manifest_ = std::move(*beside);
  } else {
    // No manifest of this run: nor may the run before's stay, which would
    // undo it over what this run changes.
    broken_ = true;
    (void)os::UnlinkAt(machine_dir_, keeping::kManifestBeside, 0);
    (void)os::UnlinkAt(machine_dir_, keeping::kManifestName, 0);
  }
  // Also runs when the new manifest failed: the old one is then unlinked too, and its kept files
  // would have nothing left to name them.
  for (size_t i = 0; i < drops.size();) {
    size_t j = i;
    while (j < drops.size() && drops[j].place == drops[i].place) ++j;
    if (auto dir = OpenKeptPlace(map_, drops[i].place)) {
      for (size_t k = i; k < j; ++k) (void)os::UnlinkAt(dir->get(), drops[k].keep.c_str(), 0);
    }
    i = j;
  }
  return !broken_;
}

// Writes without syncing. A write that fails midway can leave half a line, which ParseManifest
// recognises by its missing line end and reports as cut_short.
void Keeper::Append(const std::string& line) {
  if (broken_ || line.empty() || !manifest_) return;
  if (!WriteAll(manifest_.get(), line)) {
    // The manifest takes no more: what it says so far stays true, and
    // nothing more is kept in this run.
    broken_ = true;
    return;
  }
  unflushed_ = true;
}

void Keeper::Flush() {
  if (broken_ || !unflushed_) return;
  unflushed_ = false;
  // After a failed sync it is unknown what reached the disk, so nothing more is kept.
  if (!os::Fsync(manifest_.get())) broken_ = true;
}

void Keeper::BeforeNewFile(const keeping::Place& place, int dir) {
  if (!Begin()) return;
  Append(NoteDirectory(place, dir));
}

// Reads and writes the bytes through a new file made under the kept name in the same directory.
// The early return leaves `full` as the caller set it; later failures set it from their error,
// which decides between "room" and "error" in the manifest.
bool Keeper::CopyOld(const NewFile& file, const std::string& keep, bool& full) {
  const Object& found = file.old();
  // Goes through the descriptor's path under /proc, so the object already found is opened,
  // whatever its name now leads to.
  const std::string old_path = ProcPath(found.fd.get());
  auto dir = os::OpenAt(file.dir(), ".", O_PATH | O_DIRECTORY);
  auto old_fd = os::OpenAt(AT_FDCWD, old_path.c_str(), O_PATH);
  auto reader = OpenToRead(AT_FDCWD, old_path.c_str());
  if (!dir || !old_fd || !reader) return false;
  Object old;
  old.fd = std::move(*old_fd);
  old.st = found.st;
  auto copy = NewFile::CreateNamed(std::move(*dir), file.name(), keep, std::move(old));
  const auto failed = [&](const OsError& error) {
    full = DiskFull(error.error);
    return false;
  };
  if (!copy) return failed(copy.error());
  for (;;) {
    auto got = os::Read(reader->get(), buffer_.data(), buffer_.size());
    if (!got) return failed(got.error());
    if (*got == 0) break;
    if (auto put = WriteAll(copy->fd(), std::string_view(buffer_.data(), *got)); !put) {
      return failed(put.error());
    }
  }
  if (auto done = copy->TakeOver(); !done) return failed(done.error());
  // Set after the last write, since writing would move the modification time again. The stamps
  // come from the status taken earlier, not from the file as it is now.
  const timespec times[2] = {{found.st.stx_atime.tv_sec, found.st.stx_atime.tv_nsec},
                             {found.st.stx_mtime.tv_sec, found.st.stx_mtime.tv_nsec}};
  if (auto done = os::Futimens(copy->fd(), times); !done) return failed(done.error());
  if (auto done = os::Fsync(copy->fd()); !done) return failed(done.error());
  copy->Keep();
  return true;
}

// Notes the change first and links second. A change whose old file could not be kept still has its
// copy line and number, followed by an unkept line; on a stopped file system the copy line itself
// carries no kept name.
uint32_t Keeper::KeepOld(const keeping::Place& place, const NewFile& file,
                         std::string_view dos_path, uint64_t new_size, uint32_t new_crc) {
  if (!Begin()) return 0;
  const Object& old = file.old();
  const uint64_t device = DeviceOf(old.st);
  keeping::CopyChange change;
  change.number = next_number_++;
  change.place = place;
  change.name = file.name();
  change.dos_path = std::string(dos_path);
  change.old_size = old.st.stx_size;
  change.new_size = new_size;
  change.new_crc = new_crc;
  // On a file system that ran out of room the change is still noted, but without a kept name or
  // old CRC, and no link is tried.
  const bool keeping = !stopped_.count(device);
  if (keeping) {
    if (auto reader = OpenToRead(AT_FDCWD, ProcPath(old.fd.get()).c_str())) {
      uint32_t crc = CrcStart();
      bool whole = true;
      for (;;) {
        auto got = os::Read(reader->get(), buffer_.data(), buffer_.size());
        if (!got) {
          whole = false;
          break;
        }
        if (*got == 0) break;
        crc = Crc32(crc, buffer_.data(), *got);
      }
      // A read error leaves old_crc unset, written as "-", rather than giving the sum of a part of
      // the file.
      if (whole) change.old_crc = crc;
    }
    change.keep = keeping::KeepName(change.name, token_, change.number);
  }
  // Noted before the old file gets its kept name: a run killed between
  // the two leaves nothing the manifest does not name.
  Append(keeping::Line(change));
  if (!keeping || broken_) return change.number;

  // AT_SYMLINK_FOLLOW is needed because the /proc path is a symlink: it makes the new name point
  // to the open file itself.
  auto linked = os::LinkAt(AT_FDCWD, ProcPath(old.fd.get()).c_str(), file.dir(),
                           change.keep.c_str(), AT_SYMLINK_FOLLOW);
  bool kept = static_cast<bool>(linked);
  bool full = !linked && DiskFull(linked.error().error);
  // Copying is tried only where links are not to be had. A full disk would not take a copy either,
  // so that error goes straight to the branch below.
  if (!linked && NoLinks(linked.error().error)) kept = CopyOld(file, change.keep, full);
  if (!kept) {
    // One failure for lack of room stops keeping on this file system for the rest of the run;
    // other errors affect this file alone.
    if (full) stopped_.insert(device);
    Append(keeping::UnkeptLine(change.number,
                               full ? keeping::Unkept::kRoom : keeping::Unkept::kError));
    return change.number;
  }
  kept_.push_back({change.number, device, place, change.keep});
  return change.number;
}

// Number 0 is what KeepOld returns when keeping is off, so there is nothing to take back. The
// entry also leaves kept_, so that ReleaseRoom does not handle it again.
void Keeper::Withdraw(uint32_t number, int dir) {
  if (number == 0) return;
  const auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& kept) { return kept.number == number; });
  if (it != kept_.end()) {
    (void)os::UnlinkAt(dir, it->keep.c_str(), 0);
    kept_.erase(it);
  }
  Append(keeping::WithdrawnLine(number));
}

bool Keeper::ReleaseRoom(uint64_t device) {
  if (!begun_) return false;
  stopped_.insert(device);
  bool freed = false;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->device != device) {
      ++it;
      continue;
    }
    // A file that cannot be removed is still marked as unkept and forgotten; it just does not
    // count as room gained.
    if (auto dir = OpenKeptPlace(map_, it->place);
        dir && os::UnlinkAt(dir->get(), it->keep.c_str(), 0)) {
      freed = true;
    }
    Append(keeping::UnkeptLine(it->number, keeping::Unkept::kRoom));
    it = kept_.erase(it);
  }
  Flush();
  return freed;
}

void Keeper::BeforeWriteInPlace(const keeping::Place& place, int dir, std::string_view name,
                                std::string_view dos_path, int reader, uint64_t offset,
                                std::string_view bytes) {
  if (!Begin()) return;
  Append(NoteDirectory(place, dir));
  // Its times before anything of it is read.
  auto st = os::Statx(reader, "", AT_EMPTY_PATH);
  if (!st) return;
  auto content = ReadWhole(reader);
  if (!content) return;
  keeping::LevelChange change;
  change.number = next_number_++;
  change.place = place;
  change.name = std::string(name);
  change.dos_path = std::string(dos_path);
  change.offset = offset;
  // Sizes come from the bytes read, not from the status, so that size and CRC describe the same
  // content.
  change.old_size = content->size();
  change.old_crc = Crc32(CrcStart(), content->data(), content->size());
  // Only bytes that exist are saved: with a 10-byte file and 4 bytes written at offset 8,
  // old_bytes holds 2 and new_size becomes 12.
  if (offset < content->size()) {
    change.old_bytes = content->substr(offset, bytes.size());
  }
  std::string after = *content;
  // A write beyond the end leaves a gap that reads as zeros: 4 bytes at offset 12 of that 10-byte
  // file give 16 bytes, with zeros at 10 and 11.
  if (after.size() < offset + bytes.size()) after.resize(offset + bytes.size(), '\0');
  after.replace(offset, bytes.size(), bytes);
  change.new_bytes = std::string(bytes);
  change.new_size = after.size();
  change.new_crc = Crc32(CrcStart(), after.data(), after.size());
  const std::string proc = ProcPath(reader);
  if (auto value = os::GetXattrValue(proc, kAttributeXattr)) {
    // EOPNOTSUPP means the file system has no such attributes, so those a FAT file system keeps
    // itself are asked for. Other errors, such as a file without the attribute, leave both fields
    // unset.
    change.dos_attrib = *value;
  } else if (value.error().error == EOPNOTSUPP) {
    Object object;
    if (auto fd = os::OpenAt(AT_FDCWD, proc.c_str(), O_PATH)) {
      object.fd = std::move(*fd);
      object.st = *st;
      change.fat_attributes = FatAttributes(object);
    }
  }
  // Drops the file type and keeps the permission, set-id and sticky bits.
  change.mode = st->stx_mode & 07777;
  change.access = StampOf(st->stx_atime);
  change.write = StampOf(st->stx_mtime);
  Append(keeping::Line(change));
  // Synced at once, as the caller writes into the file right after this and no rename separates
  // the two.
  Flush();
}

void Keeper::Finish(int code) {
  if (!begun_ || broken_) return;
  Append(keeping::EndLine(code));
  Flush();
}

}  // namespace vexa::host
