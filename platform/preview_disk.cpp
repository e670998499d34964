/*
 * Plays a run's file changes without making them on the host: reads pass to the inner disk, while
 * writes, new files, attributes and deletions are kept in memory and laid over its answers.
 * Examine is the common way in for paths; it hides deleted names and swaps a replaced file's host
 * identity for the new one. Attributes go by that identity, written bytes by the host file's.
 * Handles on the same host file share one inner handle. A new file takes the old one's place only
 * at CommitReplacement, and removals_ and replacements_ record the outcome.
 */
#include "platform/preview_disk.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/host_stamps.h"

namespace vexa {

namespace {

constexpr Handle kFirstHandle = 5;  // 0 to 4 belong to the standard devices
constexpr size_t kMaxOpenFiles = 250;
// Also marks an inner handle whose position is no longer known. It differs from any position an
// entry reaches, so the next ReadHost seeks first.
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();
// New files get identities on a device no host has.
constexpr uint64_t kNewFileDevice = std::numeric_limits<uint64_t>::max();
// Every entry, so that the attributes the run set decide what a search
// admits, not the ones the host still has.
constexpr uint16_t kEveryEntry = attr::kReadOnly | attr::kHidden | attr::kSystem | attr::kDirectory;

// Hidden, system and directory entries need their bit in the mask; other attributes never keep an
// entry out. A hidden, read-only file passes a mask with the hidden bit and fails a mask of 0.
bool MaskAdmits(uint16_t attributes, uint16_t mask) {
  constexpr uint16_t kSelective = attr::kHidden | attr::kSystem | attr::kDirectory;
  return (attributes & kSelective & ~mask) == 0;
}

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// The size a new file's blocks take, as the disk gives it for any file.
uint32_t AllocatedFor(uint64_t size) {
  // Rounds up to whole units: 0 stays 0, 1 gives 4096 and 4097 gives 8192. The cap keeps the
  // result within 32 bits.
  constexpr uint64_t kUnit = 4096;
  return static_cast<uint32_t>(std::min<uint64_t>((size + kUnit - 1) / kUnit * kUnit, UINT32_MAX));
}

// Times given to a file: a date and time of 0 leave that stamp as it was.
void Merge(FileTimes& into, const FileTimes& given) {
  const auto take = [](uint16_t& date, uint16_t& time, uint16_t new_date, uint16_t new_time) {
    if (new_date != 0 || new_time != 0) {
      date = new_date;
      time = new_time;
    }
  };
  take(into.creation_date, into.creation_time, given.creation_date, given.creation_time);
  take(into.access_date, into.access_time, given.access_date, given.access_time);
  take(into.write_date, into.write_time, given.write_date, given.write_time);
}

}  // namespace

// `count_entries` may be empty; RemoveDirectory then counts by a search on the inner disk.
PreviewDisk::PreviewDisk(Disk& inner, uint16_t codepage, EntryCounter count_entries)
    : ForwardingDisk(inner), rules_(codepage), count_entries_(std::move(count_entries)) {}

// Relative paths resolve against the drive and directories mirrored here, so SelectDrive and
// ChangeDirectory must keep them in step with the inner disk.
std::expected<host::DosPath, int> PreviewDisk::Parse(std::string_view text, int missing,
                                                     bool keep_final_dots) const {
  return host::ParseDosPath(rules_, text, current_drive_, current_dirs_, missing, keep_final_dots);
}

// Drive 1 is A, so drive 3 with the names A and B gives C:\A\B, and no names give C:\. The result
// serves as the key into deleted_ and as a path handed to the inner disk.
std::string PreviewDisk::Key(const host::DosPath& path) {
  std::string key(1, static_cast<char>('A' + path.drive - 1));
  key += ":\\";
  for (size_t i = 0; i < path.names.size(); ++i) {
    if (i) key += '\\';
    key += path.names[i];
  }
  return key;
}

// Walks down from the root and looks up each name among those deleted from the directory above it.
// With C:\A\B deleted, C:\A\B itself gives `missing`, while C:\A\B\X gives kPathNotFound because a
// directory on the way is gone.
int PreviewDisk::Gone(const host::DosPath& path, int missing) const {
  if (deleted_.empty()) return 0;
  host::DosPath prefix{path.drive, {}};
  for (size_t i = 0; i < path.names.size(); ++i) {
    const auto it = deleted_.find(Key(prefix));
    if (it != deleted_.end() && it->second.count(path.names[i])) {
      return i + 1 == path.names.size() ? missing : err::kPathNotFound;
    }
    prefix.names.push_back(path.names[i]);
  }
  return 0;
}

// A host file can have names in several directories, so the parent must match too. A name whose
// file really lies elsewhere keeps the host identity.
FileId PreviewDisk::Placed(FileId host_file, FileId real_parent) const {
  if (!replaced_host_files_.count(host_file)) return host_file;
  const auto it = placed_.find({host_file, real_parent});
  return it == placed_.end() ? host_file : it->second.id;
}

int PreviewDisk::Examine(std::string_view path, PathFacts& facts, FileId* host_file) {
  // This must come before the inner disk is asked, since the host still has the deleted file. A
  // path that does not parse is left for the inner disk to refuse with its own error.
  if (!deleted_.empty()) {
    if (auto parsed = Parse(path, err::kFileNotFound)) {
      if (const int gone = Gone(*parsed, err::kFileNotFound)) return gone;
    }
  }
  if (const int rc = inner().ExaminePath(path, facts)) return rc;
  // Taken before Placed changes the identity, because inner_files_ and patches_ are keyed by the
  // host's.
  if (host_file != nullptr) *host_file = facts.id;
  if (!facts.directory) {
    facts.id = Placed(facts.id, facts.lineage.empty() ? FileId{} : facts.lineage.front());
  }
  return 0;
}

// Attributes the run set come first, as they may have been set on a new file after it was
// committed. Next come those the new file was made with, then the host's.
uint16_t PreviewDisk::AttributesOf(FileId id, uint16_t on_host) const {
  if (const auto set = attributes_.find(id); set != attributes_.end()) return set->second;
  if (const auto made = new_files_.find(id); made != new_files_.end()) {
    return made->second.attributes;
  }
  return on_host;
}

// `facts` must come from Examine: with the host's identity, a new file's attributes would be
// missed.
int PreviewDisk::EffectiveAttributes(std::string_view name, const PathFacts& facts,
                                     uint16_t& attributes) {
  uint16_t on_host = 0;
  if (const int rc = inner().GetFileAttributes(name, on_host)) return rc;
  attributes = AttributesOf(facts.id, on_host);
  return 0;
}

// Two handles clash when either of them denies all; otherwise they share the file. An uncommitted
// replacement has an identity of its own and so does not clash with the file it will replace.
bool PreviewDisk::SharingDenied(FileId id, bool deny_all) const {
  for (const auto& [number, open] : files_) {
    if (open.id == id && (open.deny_all || deny_all)) return true;
  }
  return false;
}

Handle PreviewDisk::AddEntry(OpenEntry entry) {
  // Takes the lowest free number. Callers check kMaxOpenFiles first, so one is found among the
  // first 250.
  Handle number = kFirstHandle;
  while (files_.count(number)) ++number;
  files_.emplace(number, std::move(entry));
  return number;
}

// Records the refusal and hands the error back, so a caller can log and return in one statement.
int PreviewDisk::Refused(const std::string& path, bool directory, int error, Refusal why) {
  removals_.push_back(Removal{path, directory, error, why});
  return error;
}

// An identity that no commit recorded is returned unchanged.
FileId PreviewDisk::HostFileOf(FileId id) const {
  const auto it = host_file_of_.find(id);
  return it == host_file_of_.end() ? id : it->second;
}

// --- files ------------------------------------------------------------------

int PreviewDisk::OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) {
  // Every refusal comes before anything is recorded, so a failed open leaves no handle, user count
  // or patch behind.
  PathFacts facts;
  FileId host_file;
  if (const int rc = Examine(name, facts, &host_file)) return rc;
  if (facts.directory) return err::kAccessDenied;
  const bool truncate = action == OpenAction::kTruncateExisting;
  const bool in_place = access == Access::kUpdateInPlace;
  const bool write = access == Access::kReadWriteShared || in_place;
  uint16_t attributes = 0;
  if (const int rc = EffectiveAttributes(name, facts, attributes)) return rc;
  // In-place access gets past the read-only attribute, even when it truncates; a shared write or
  // any other truncation does not.
  if ((write || truncate) && !in_place && (attributes & attr::kReadOnly)) {
    return err::kAccessDenied;
  }
  const bool deny_all = access == Access::kReadDenyAll;
  if (SharingDenied(facts.id, deny_all)) return err::kSharingViolation;
  if (files_.size() >= kMaxOpenFiles) return err::kTooManyOpenFiles;

  // Whatever the access asked, the host's file is only read: a handle that
  // writes would need write permission, which the run would have given it
  // by the attributes it set here and not there.
  auto inner_file = inner_files_.find(host_file);
  // The first open of a host file makes the inner handle; later ones find it here and only add a
  // user.
  if (inner_file == inner_files_.end()) {
    InnerFile opened;
    if (const int rc = inner().OpenFile(name, OpenAction::kOpenExisting, Access::kReadDenyAll,
                                        opened.handle)) {
      return rc;
    }
    uint32_t end = 0;
    uint32_t start = 0;
    // The size is measured by seeking to the end, then the handle goes back to the start. If the
    // seek fails the size stays unknown, and seeks from the end are refused later.
    opened.size =
        inner().SeekFile(opened.handle, 0, SeekOrigin::kEnd, end) == 0 ? end : kUnknownSize;
    inner().SeekFile(opened.handle, 0, SeekOrigin::kStart, start);
    inner_file = inner_files_.emplace(host_file, opened).first;
  }
  ++inner_file->second.users;
  // Replaces the whole patch, so earlier writes vanish with the host's contents. The patch belongs
  // to the host file, not the handle: other handles see it and it outlasts CloseFile.
  if (truncate) patches_[host_file] = Patch{.emptied = true, .writes = {}, .end = 0};

  OpenEntry entry;
  entry.id = facts.id;
  entry.host_file = host_file;
  entry.writable = write;
  entry.deny_all = deny_all;
  entry.path = facts.true_name;
  handle = AddEntry(std::move(entry));
  return 0;
}

// Entries share the inner handle, so it is moved to this entry's position unless it already stands
// there. The entry's own position is left for the caller to advance.
int PreviewDisk::ReadHost(OpenEntry& entry, InnerFile& inner_file, char* buffer, uint32_t count,
                          uint32_t& moved) {
  moved = 0;
  if (inner_file.position != entry.position) {
    // Positions reach 4 GiB, a seek's distance 2 GiB.
    uint32_t at = 0;
    uint64_t rest = entry.position;
    // Position 3,000,000,000 takes a seek to 2,147,483,647 and then a step of 852,516,353.
    const int32_t first = static_cast<int32_t>(std::min<uint64_t>(rest, INT32_MAX));
    int rc = inner().SeekFile(inner_file.handle, first, SeekOrigin::kStart, at);
    rest -= static_cast<uint64_t>(first);
    while (rc == 0 && rest > 0) {
      const int32_t step = static_cast<int32_t>(std::min<uint64_t>(rest, INT32_MAX));
      rc = inner().SeekFile(inner_file.handle, step, SeekOrigin::kCurrent, at);
      rest -= static_cast<uint64_t>(step);
    }
    if (rc != 0) {
      // After a failed seek the handle may stand anywhere, so the next read must not trust the old
      // position.
      inner_file.position = kUnknownSize;
      return rc;
    }
    inner_file.position = entry.position;
  }
  const int rc = inner().ReadFile(inner_file.handle, buffer, count, moved);
  inner_file.position = rc == 0 ? inner_file.position + moved : kUnknownSize;
  return rc;
}

// The end as the run sees it. A host file of 100 bytes with 20 written at 90 ends at 110; once
// emptied, only the writes count. An unknown host size stays unknown unless the file was emptied.
uint64_t PreviewDisk::LogicalEnd(const OpenEntry& entry) const {
  if (entry.replacement) return entry.size;
  const uint64_t on_host = inner_files_.at(entry.host_file).size;
  const auto patch = patches_.find(entry.host_file);
  if (patch == patches_.end()) return on_host;
  if (patch->second.emptied) return patch->second.end;
  if (on_host == kUnknownSize) return kUnknownSize;
  return std::max(on_host, patch->second.end);
}

int PreviewDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  const auto it = files_.find(handle);
  if (it == files_.end()) return err::kInvalidHandle;
  OpenEntry& entry = it->second;
  // A new file is only written and renamed; nothing of it is kept to be
  // read back.
  if (entry.replacement) return 0;
  InnerFile& inner_file = inner_files_.at(entry.host_file);
  auto* bytes = static_cast<char*>(buffer);
  const auto patch = patches_.find(entry.host_file);
  // An unpatched file needs no overlay, and the inner disk decides where it ends.
  if (patch == patches_.end()) {
    const int rc = ReadHost(entry, inner_file, bytes, count, moved);
    entry.position += moved;
    return rc;
  }
  // What the run wrote reads back over what the host holds.
  const uint64_t end = LogicalEnd(entry);
  if (entry.position >= end) return 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, end - entry.position));
  // Zeros fill what neither the host nor a write covers. With 100 bytes on the host and 10 written
  // at 120, a read of 130 from the start gives 100 host bytes, 20 zeros and the 10 written.
  std::memset(bytes, 0, n);
  if (!patch->second.emptied &&
      (inner_file.size == kUnknownSize || entry.position < inner_file.size)) {
    const auto from_host = static_cast<uint32_t>(
        inner_file.size == kUnknownSize ? n
                                        : std::min<uint64_t>(n, inner_file.size - entry.position));
    uint32_t got = 0;
    if (const int rc = ReadHost(entry, inner_file, bytes, from_host, got)) return rc;
  }
  const uint64_t from = entry.position;
  const uint64_t to = from + n;
  // Writes are laid on in the order they were made, so a later one wins where they overlap. Each
  // is clipped to the range read: for bytes 100 to 150, a 20-byte write at 90 gives its last 10
  // bytes, placed at the start of the buffer.
  for (const auto& [offset, written] : patch->second.writes) {
    const uint64_t lo = std::max(from, offset);
    const uint64_t hi = std::min(to, offset + written.size());
    if (lo < hi) std::memcpy(bytes + (lo - from), written.data() + (lo - offset), hi - lo);
  }
  moved = n;
  entry.position += n;
  return 0;
}

int PreviewDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  const auto it = files_.find(handle);
  if (it == files_.end()) return err::kInvalidHandle;
  OpenEntry& entry = it->second;
  if (!entry.writable) return err::kAccessDenied;
  if (entry.replacement) {
    // Only the length of a new file is tracked; its bytes are dropped.
    entry.size = std::max(entry.size, entry.position + count);
  } else if (count > 0) {
    Patch& patch = patches_[entry.host_file];
    const auto* bytes = static_cast<const char*>(buffer);
    // Only the newest write may be extended. Joining bytes to an older one would put them beneath
    // writes made since, and the overlay in ReadFile depends on that order.
    if (!patch.writes.empty() &&
        patch.writes.back().first + patch.writes.back().second.size() == entry.position) {
      patch.writes.back().second.append(bytes, count);  // the log grows at its end
    } else {
      patch.writes.emplace_back(entry.position, std::string(bytes, count));
    }
    patch.end = std::max(patch.end, entry.position + count);
  }
  entry.position += count;
  moved = count;
  return 0;
}

int PreviewDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return err::kInvalidHandle;
  OpenEntry& entry = it->second;
  uint64_t base = 0;
  if (origin == SeekOrigin::kCurrent) base = entry.position;
  if (origin == SeekOrigin::kEnd) {
    // The end includes what the run wrote, so a seek to the end followed by a write appends after
    // earlier writes.
    base = LogicalEnd(entry);
    if (base == kUnknownSize) return err::kInvalidParameter;
  }
  // Signed 64-bit arithmetic lets a negative distance go below zero and be refused instead of
  // wrapping. On refusal neither the entry nor `position` changes.
  const int64_t target = static_cast<int64_t>(base) + distance;
  // Before the start, or beyond what a 32-bit position can say: it stays.
  if (target < 0 || target > static_cast<int64_t>(UINT32_MAX)) return err::kInvalidParameter;
  entry.position = static_cast<uint64_t>(target);
  position = static_cast<uint32_t>(target);
  return 0;
}

int PreviewDisk::CloseFile(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return err::kInvalidHandle;
  // A replacement holds no inner handle. Closing one that was not committed just drops it, and the
  // old file stays in place.
  if (!it->second.replacement) {
    const auto inner_file = inner_files_.find(it->second.host_file);
    // The inner handle closes with its last user. Patches stay, so a later open still reads what
    // was written.
    if (--inner_file->second.users == 0) {
      inner().CloseFile(inner_file->second.handle);
      inner_files_.erase(inner_file);
    }
  }
  files_.erase(it);
  return 0;
}

int PreviewDisk::SetFileTimes(Handle handle, const FileTimes& times) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return err::kInvalidHandle;
  const auto valid = [](uint16_t date, uint16_t time) {
    return (date == 0 && time == 0) || host::ValidDos(date, time);
  };
  if (!valid(times.creation_date, times.creation_time) ||
      !valid(times.access_date, times.access_time) || !valid(times.write_date, times.write_time)) {
    return err::kInvalidParameter;
  }
  // All three stamps are checked for any handle, but only a new file keeps them.
  if (it->second.replacement) Merge(it->second.times, times);
  return 0;
}

// --- new files in old ones' places -----------------------------------------

int PreviewDisk::CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                                   FileId& fresh) {
  // The old file must exist, since Examine's error is returned otherwise. Until the commit the new
  // file is known by its handle alone, and the name still leads to the old one.
  if (HasWildcard(name)) return err::kFileNotFound;
  PathFacts facts;
  FileId host_file;
  if (const int rc = Examine(name, facts, &host_file)) return rc;
  if (facts.directory) return err::kAccessDenied;
  uint16_t attributes = 0;
  if (const int rc = EffectiveAttributes(name, facts, attributes)) return rc;
  if (consent != Consent::kReadOnlyToo && (attributes & attr::kReadOnly)) {
    return err::kAccessDenied;
  }
  if (SharingDenied(facts.id, /*deny_all=*/false)) return err::kSharingViolation;
  if (files_.size() >= kMaxOpenFiles) return err::kTooManyOpenFiles;

  OpenEntry entry;
  // The old file may itself be one the run made. The host then still shows the file before it, so
  // the size comes from new_files_ instead of a search.
  if (const auto made = new_files_.find(facts.id); made != new_files_.end()) {
    entry.old_size = static_cast<uint32_t>(std::min<uint64_t>(made->second.size, UINT32_MAX));
    entry.old_allocated = AllocatedFor(made->second.size);
  } else {
    FindRecord old;
    SearchHandle search = kNewSearch;
    if (inner().FindFirst(name, search::kAllFiles, old, search) == 0) {
      inner().FindClose(search);
      entry.old_size = old.size;
      entry.old_allocated = old.allocated;
      entry.times = old.times;
    }
  }
  // The counter goes up for each new file, so replacing the same name twice gives two distinct
  // identities.
  entry.id = FileId{kNewFileDevice, ++next_new_file_};
  entry.host_file = host_file;
  entry.writable = true;
  entry.replacement = true;
  entry.path = facts.true_name;
  // With the host file this forms the key into placed_, so the new file appears in the directory
  // where the old one really lies.
  entry.real_parent = facts.lineage.empty() ? FileId{} : facts.lineage.front();
  // The new file takes the old one's attributes, a read-only one's too.
  entry.attributes = attributes;
  fresh = entry.id;
  handle = AddEntry(std::move(entry));
  return 0;
}

int PreviewDisk::FlushFile(Handle handle) {
  return files_.count(handle) ? 0 : err::kInvalidHandle;
}

// Size, attributes and times are fixed as they stand now, so writes and SetFileTimes must come
// first. A second replacement of the same file takes over its slot in placed_, while new_files_
// keeps both by identity.
int PreviewDisk::CommitReplacement(Handle handle) {
  const auto it = files_.find(handle);
  if (it == files_.end() || !it->second.replacement) return err::kInvalidHandle;
  const OpenEntry& entry = it->second;
  const NewFile made{entry.id, entry.attributes, entry.size, entry.times};
  placed_[{entry.host_file, entry.real_parent}] = made;
  replaced_host_files_.insert(entry.host_file);
  new_files_[entry.id] = made;
  host_file_of_[entry.id] = entry.host_file;
  replacements_.push_back(
      Replacement{entry.path, entry.host_file, entry.id, entry.old_size, entry.old_allocated});
  // `entry` refers into files_, so the erase has to come after its last use.
  files_.erase(it);
  return 0;
}

// --- attributes, deletions ---------------------------------------------------

int PreviewDisk::GetFileAttributes(std::string_view name, uint16_t& attributes) {
  if (!deleted_.empty()) {
    if (auto parsed = Parse(name, err::kFileNotFound)) {
      if (const int gone = Gone(*parsed, err::kFileNotFound)) return gone;
    }
  }
  uint16_t on_host = 0;
  if (const int rc = inner().GetFileAttributes(name, on_host)) return rc;
  attributes = on_host;
  // With no attributes set and no new files the host's answer stands, which saves examining the
  // path.
  if (attributes_.empty() && new_files_.empty()) return 0;
  PathFacts facts;
  if (Examine(name, facts) == 0) attributes = AttributesOf(facts.id, on_host);
  return 0;
}

int PreviewDisk::SetFileAttributes(std::string_view name, uint16_t attributes) {
  PathFacts facts;
  if (const int rc = Examine(name, facts)) return rc;
  // A file cannot be made a directory nor a directory a file.
  if (((attributes & attr::kDirectory) != 0) != facts.directory) return err::kAccessDenied;
  // Only the bits in 0x27 are taken from the caller; the directory bit follows what the path
  // really is.
  attributes_[facts.id] =
      static_cast<uint16_t>((attributes & 0x27) | (facts.directory ? attr::kDirectory : 0));
  return 0;
}

int PreviewDisk::DeleteFile(std::string_view name) {
  PathFacts facts;
  // A name that is not found returns its error without a record; only refusals and deletions enter
  // removals_.
  if (const int rc = Examine(name, facts)) return rc;
  if (facts.directory) {
    return Refused(facts.true_name, true, err::kAccessDenied, Refusal::kDirectory);
  }
  uint16_t attributes = 0;
  if (const int rc = EffectiveAttributes(name, facts, attributes)) return rc;
  if (attributes & attr::kReadOnly) {
    return Refused(facts.true_name, false, err::kAccessDenied, Refusal::kReadOnly);
  }
  auto path = Parse(name, err::kFileNotFound);
  if (!path || path->names.empty()) return err::kFileNotFound;
  const std::string last = path->names.back();
  path->names.pop_back();
  // The name is filed under its parent directory's key, which is where Gone and Admit look for it.
  deleted_[Key(*path)].insert(last);
  removals_.push_back(Removal{facts.true_name, false, 0, Refusal::kNone});
  return 0;
}

int PreviewDisk::RemoveDirectory(std::string_view name) {
  auto path = Parse(name, err::kPathNotFound);
  if (!path) return path.error();
  if (const int gone = Gone(*path, err::kPathNotFound)) return gone;
  if (path->names.empty()) return err::kAccessDenied;  // the root itself
  PathFacts facts;
  if (const int rc = Examine(name, facts)) {
    // For a directory, a missing last name is reported as a missing path.
    return rc == err::kFileNotFound ? err::kPathNotFound : rc;
  }
  if (!facts.directory) return err::kPathNotFound;
  uint16_t attributes = 0;
  if (const int rc = EffectiveAttributes(name, facts, attributes)) return rc;
  if (attributes & attr::kReadOnly) {
    return Refused(facts.true_name, true, err::kAccessDenied, Refusal::kReadOnly);
  }
  const auto& current = current_dirs_[static_cast<size_t>(path->drive)];
  // Refused when the directory is the drive's current one or lies above it. With C:\A\B current,
  // C:\A is a leading part of it and is refused, while C:\A\B\C is longer and goes on to the next
  // checks.
  if (current.size() >= path->names.size() &&
      std::equal(path->names.begin(), path->names.end(), current.begin())) {
    return Refused(facts.true_name, true, err::kCurrentDirectory, Refusal::kCurrentDirectory);
  }
  // Empty once what the run deleted from it is gone: whatever else is
  // there, seen by the program or not, keeps it.
  size_t entries = 0;
  if (count_entries_) {
    if (const int rc = count_entries_(name, entries)) return rc;
  } else {
    FindRecord record;
    SearchHandle search = kNewSearch;
    if (inner().FindFirst(Key(*path) + "\\*.*", kEveryEntry, record, search) == 0) {
      do {
        if (record.Name() != "." && record.Name() != "..") ++entries;
      } while (inner().FindNext(search, record) == 0);
    }
    inner().FindClose(search);
  }
  const auto deleted = deleted_.find(Key(*path));
  const size_t gone = deleted == deleted_.end() ? 0 : deleted->second.size();
  // The host still holds what the run deleted, so the two counts are compared. With 3 entries on
  // the host and 2 deleted here, one is left and the directory stays; after the third deletion it
  // can go. Removed subdirectories count as deleted names too.
  if (entries > gone) return Refused(facts.true_name, true, err::kAccessDenied, Refusal::kNotEmpty);
  const std::string last = path->names.back();
  path->names.pop_back();
  deleted_[Key(*path)].insert(last);
  removals_.push_back(Removal{facts.true_name, true, 0, Refusal::kNone});
  return 0;
}

// --- paths and searches ------------------------------------------------------

int PreviewDisk::ExaminePath(std::string_view path, PathFacts& facts) {
  return Examine(path, facts);
}

int PreviewDisk::ChangeDirectory(std::string_view path_text) {
  auto path = Parse(path_text, err::kPathNotFound);
  if (path) {
    if (const int gone = Gone(*path, err::kPathNotFound)) return gone;
  }
  const int rc = inner().ChangeDirectory(path_text);
  // Mirrored only after the inner disk accepted the change, so Parse resolves relative paths from
  // the same place.
  if (rc == 0 && path) current_dirs_[static_cast<size_t>(path->drive)] = path->names;
  return rc;
}

int PreviewDisk::SelectDrive(int drive) {
  const int rc = inner().SelectDrive(drive);
  if (rc == 0) current_drive_ = drive;
  return rc;
}

// Turns a host record into what the run would see and tells whether the search shows it. The order
// matters: a replacement changes the identity, and the patch and attribute lookups after it go by
// that identity.
bool PreviewDisk::Admit(SearchState& state, FindRecord& record) {
  const std::string_view name = record.Name();
  if (name == "." || name == "..") return MaskAdmits(record.attributes, state.mask);
  if (state.parsed && !deleted_.empty()) {
    const auto deleted = deleted_.find(Key(state.dir));
    if (deleted != deleted_.end() && deleted->second.count(std::string(name))) return false;
  }
  if (state.parsed && !(record.attributes & attr::kDirectory) &&
      replaced_host_files_.count(record.id)) {
    // A new file stands where the old one really lies; a name of the old
    // file elsewhere still shows the old one.
    FileId real_parent;
    // A linked record's file may lie in another directory, so its own path is examined to find the
    // real parent.
    if (record.linked) {
      host::DosPath full = state.dir;
      full.names.emplace_back(name);
      PathFacts facts;
      if (inner().ExaminePath(Key(full), facts) == 0 && !facts.lineage.empty()) {
        real_parent = facts.lineage.front();
      }
    } else {
      // Other records lie in the searched directory itself, whose identity is asked for once per
      // search, even if the asking fails.
      if (!state.dir_known) {
        PathFacts facts;
        if (inner().ExaminePath(Key(state.dir), facts) == 0) state.dir_id = facts.id;
        state.dir_known = true;
      }
      real_parent = state.dir_id;
    }
    if (const auto placed = placed_.find({record.id, real_parent}); placed != placed_.end()) {
      const NewFile& made = placed->second;
      record.id = made.id;
      record.size = static_cast<uint32_t>(std::min<uint64_t>(made.size, UINT32_MAX));
      record.allocated = AllocatedFor(made.size);
      Merge(record.times, made.times);
    }
  }
  // A committed new file carries its own identity by now and matches no patch, so its size from
  // the commit stands.
  if (const auto patch = patches_.find(record.id); patch != patches_.end()) {
    // A file the run wrote to is as long as the writes made it.
    const uint64_t size = patch->second.emptied
                              ? patch->second.end
                              : std::max<uint64_t>(record.size, patch->second.end);
    record.size = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    record.allocated =
        patch->second.emptied ? AllocatedFor(size) : std::max(record.allocated, AllocatedFor(size));
  }
  record.attributes = AttributesOf(record.id, record.attributes);
  // The mask is applied last, to the attributes the run set: a file it made hidden drops out of a
  // search that does not ask for hidden ones.
  return MaskAdmits(record.attributes, state.mask);
}

int PreviewDisk::NextAdmitted(SearchHandle search, FindRecord& record) {
  // The handle must already be in searches_; at() throws for any other.
  SearchState& state = searches_.at(search);
  for (;;) {
    FindRecord next;
    if (const int rc = inner().FindNext(search, next)) return rc;
    if (Admit(state, next)) {
      record = next;
      return 0;
    }
  }
}

int PreviewDisk::FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                           SearchHandle& search) {
  SearchState state;
  state.mask = mask;
  // A pattern that does not parse, or has no name part, still goes to the inner disk, but its
  // records are then not checked for deletions or replacements.
  if (auto path = Parse(pattern, err::kNoMoreFiles, /*keep_final_dots=*/true);
      path && !path->names.empty()) {
    state.parsed = true;
    state.dir = std::move(*path);
    state.dir.names.pop_back();
    if (const int gone = Gone(state.dir, err::kPathNotFound)) {
      // The host still has the directory, so the inner disk is not asked. A search being reused is
      // ended here instead, and the caller gets back a handle that names none.
      if (search != kNewSearch) {
        inner().FindClose(search);
        searches_.erase(search);
      }
      search = kNewSearch;
      return gone;
    }
  }
  // The inner disk may change the handle. Keeping the old number lets its state be dropped both
  // when the handle changes and when the call fails.
  const SearchHandle before = search;
  FindRecord first;
  const int rc = inner().FindFirst(pattern, kEveryEntry, first, search);
  if (before != kNewSearch && before != search) searches_.erase(before);
  if (rc != 0) {
    if (before != kNewSearch) searches_.erase(before);
    return rc;
  }
  // Stored only now because the inner disk chooses the handle that is the key. The caller's mask
  // travels in the state, as the inner search ran with kEveryEntry.
  SearchState& kept = searches_[search] = std::move(state);
  // When nothing on the host is admitted, the search is closed at once, so the caller has no
  // handle to close.
  if (!Admit(kept, first) && NextAdmitted(search, first) != 0) {
    inner().FindClose(search);
    searches_.erase(search);
    search = kNewSearch;
    return err::kNoMoreFiles;
  }
  record = first;
  return 0;
}

int PreviewDisk::FindNext(SearchHandle search, FindRecord& record) {
  // A handle without state here is passed on, and the inner disk gives the answer.
  if (!searches_.count(search)) return inner().FindNext(search, record);
  return NextAdmitted(search, record);
}

int PreviewDisk::FindClose(SearchHandle search) {
  searches_.erase(search);
  return inner().FindClose(search);
}

}  // namespace vexa
