/*
 * Keeps a whole disk in maps, so that code written against the disk interface can run without
 * touching the host. Files are stored under their full names, and directories exist either because
 * they were added or because something lies below them. Opening a file yields a handle with its
 * own position and call counters; reads and writes look up planned faults by those counters and
 * log what they moved. A replacement is built up beside the old file and takes its place only at
 * commit. Searches work on a list fixed when they start.
 */
#include "tests/support/memory_disk.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/host_names.h"
#include "platform/memory.h"
#include "replace/unpack_module.h"

namespace vexa::testing {

MemoryDisk::MemoryDisk(uint16_t codepage) : rules_(std::make_unique<host::NameRules>(codepage)) {}

MemoryDisk& MemoryDisk::AddFile(std::string name, std::string_view bytes) {
  // Adding a name again replaces the bytes but keeps the inode and attributes, so the file's
  // identity stays the same.
  File& file = files_[std::move(name)];
  file.bytes.assign(bytes);
  if (file.inode == 0) file.inode = next_inode_++;
  return *this;
}

// Separators in a path, never the trail byte of a double-byte character.
size_t MemoryDisk::FirstSeparator(std::string_view path) const {
  for (size_t i = 0; i < path.size(); ++i) {
    if (rules_->IsLead(static_cast<uint8_t>(path[i])) && i + 1 < path.size()) {
      ++i;
    } else if (path[i] == '\\') {
      return i;
    }
  }
  return std::string::npos;
}

size_t MemoryDisk::LastSeparator(std::string_view path) const {
  size_t last = std::string::npos;
  for (size_t at = FirstSeparator(path); at != std::string::npos;) {
    last = at;
    // The inner result counts from at + 1, so that offset is added back. In "C:\A\B" the first
    // separator is at 2, the next is found at 1 in "A\B", and 2 + 1 + 1 gives 4.
    const size_t next = FirstSeparator(path.substr(at + 1));
    at = next == std::string::npos ? next : at + 1 + next;
  }
  return last;
}

// The identity comes from the path alone, so the same directory gets the same one from ExaminePath
// and FindFirst. Setting the lowest bit keeps it from being zero.
FileId MemoryDisk::DirectoryId(const std::string& path) const {
  return {kDirectoryDevice, std::hash<std::string>{}(path) | 1};
}

MemoryDisk& MemoryDisk::AddFile(std::string name, const std::vector<uint8_t>& bytes) {
  return AddFile(std::move(name),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

MemoryDisk& MemoryDisk::AddDirectory(std::string name) {
  directories_.insert(std::move(name));
  return *this;
}

MemoryDisk& MemoryDisk::SetAttributes(const std::string& name, uint16_t attributes) {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::out_of_range("no file " + name);
  it->second.attributes = attributes;
  return *this;
}

// The reference points into the stored file, so it shows later writes and must not be used after
// the file is deleted.
const std::string& MemoryDisk::Contents(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::out_of_range("no file " + name);
  return it->second.bytes;
}

uint16_t MemoryDisk::Attributes(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::out_of_range("no file " + name);
  return it->second.attributes;
}

std::map<std::string, std::string> MemoryDisk::Snapshot() const {
  std::map<std::string, std::string> files;
  for (const auto& [name, file] : files_) files[name] = file.bytes;
  return files;
}

// A name with a drive is returned untouched. Otherwise the current directory of the current drive
// goes in front: with "C:\A", "F" becomes "C:\A\F". While that drive has no current directory the
// bare name itself is the key.
std::string MemoryDisk::Resolve(std::string_view name) const {
  if (name.size() >= 2 && name[1] == ':') return std::string(name);
  const auto current = current_directories_.find(current_drive_);
  if (current == current_directories_.end()) return std::string(name);
  return current->second + "\\" + std::string(name);
}

bool MemoryDisk::IsDirectory(const std::string& path) const {
  if (directories_.count(path) != 0) return true;
  // Anything below it makes it a directory: the map is sorted, so the first
  // name from "path\" on tells.
  const std::string below = path + "\\";
  // The trailing backslash in the prefix keeps "C:\AB" from making "C:\A" a directory.
  const auto starts = [&below](const std::string& name) { return name.starts_with(below); };
  const auto file = files_.lower_bound(below);
  if (file != files_.end() && starts(file->first)) return true;
  const auto directory = directories_.lower_bound(below);
  return directory != directories_.end() && starts(*directory);
}

// For tests that need a handle directly: a failure becomes an exception, so a mistyped name ends
// the test at once. It opens existing files only, as OpenFile does.
Handle MemoryDisk::Open(const std::string& name, OpenAction action) {
  Handle handle = 0;
  if (OpenFile(name, action, Access::kReadWriteShared, handle) != 0) {
    throw std::out_of_range("cannot open " + name);
  }
  return handle;
}

// The count n starts at 1 and belongs to the handle, so the file has to be open before a fault can
// be set.
void MemoryDisk::FailRead(Handle handle, int n, int error) {
  read_faults_[{handle, n}] = {error, 0};
}

void MemoryDisk::FailWrite(Handle handle, int n, int error) {
  write_faults_[{handle, n}] = {error, 0};
}

void MemoryDisk::ShortWrite(Handle handle, int n, uint32_t accepted) {
  // Error 0 marks this as a short write, which WriteFile reports as a success with fewer bytes
  // moved.
  write_faults_[{handle, n}] = {0, accepted};
}

// Lists the bytes moved, not the bytes asked for. A failed read shows as 0, and so does one at the
// end of the file.
std::vector<uint32_t> MemoryDisk::Reads(Handle handle) const {
  std::vector<uint32_t> sizes;
  for (const Call& c : calls_) {
    if (c.handle == handle && !c.write) sizes.push_back(c.moved);
  }
  return sizes;
}

std::vector<uint32_t> MemoryDisk::Writes(Handle handle) const {
  std::vector<uint32_t> sizes;
  for (const Call& c : calls_) {
    if (c.handle == handle && c.write) sizes.push_back(c.moved);
  }
  return sizes;
}

// Never creates a file. Truncation takes effect at once, before anything is written.
int MemoryDisk::OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) {
  auto it = files_.find(Resolve(name));
  if (it == files_.end()) return err::kFileNotFound;
  (void)access;
  if (action == OpenAction::kTruncateExisting) it->second.bytes.clear();
  handle = next_handle_++;
  OpenFileState state;
  state.name = it->first;
  open_[handle] = std::move(state);
  return 0;
}

int MemoryDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenFileState& state = it->second;
  const int n = ++state.reads;
  // A fault set on the handle is checked first, and a read it fails is not counted towards the
  // reads of the name below.
  if (auto fault = read_faults_.find({handle, n}); fault != read_faults_.end()) {
    calls_.push_back({handle, false, count, 0, fault->second.error});
    return fault->second.error;
  }
  const int of_name = ++reads_of_[state.name];
  if (auto fault = named_read_faults_.find({state.name, of_name});
      fault != named_read_faults_.end()) {
    calls_.push_back({handle, false, count, 0, fault->second});
    return fault->second;
  }
  const std::string& bytes = FileOf(state).bytes;
  if (state.position < bytes.size()) {
    // The smallest of the request, the read limit and the rest of the file wins. With 100 bytes
    // left and a higher limit, a request for 512 moves 100. At or past the end nothing moves and
    // the call still succeeds.
    moved = static_cast<uint32_t>(
        std::min<size_t>({count, read_limit_, bytes.size() - state.position}));
    std::memcpy(buffer, bytes.data() + state.position, moved);
    state.position += moved;
  }
  calls_.push_back({handle, false, count, moved, 0});
  return 0;
}

int MemoryDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenFileState& state = it->second;
  const int n = ++state.writes;
  uint32_t accept = count;
  if (auto fault = write_faults_.find({handle, n}); fault != write_faults_.end()) {
    if (fault->second.error != 0) {
      calls_.push_back({handle, true, count, 0, fault->second.error});
      return fault->second.error;
    }
    accept = std::min(count, fault->second.accepted);
  }
  std::string& bytes = FileOf(state).bytes;
  // Writing past the end fills the gap with zeros: with 10 bytes, a position of 15 and 5 bytes
  // accepted, the file grows to 20 and bytes 10 to 14 are zero.
  if (bytes.size() < state.position + accept) bytes.resize(state.position + accept);
  if (accept > 0) std::memcpy(bytes.data() + state.position, buffer, accept);
  state.position += accept;
  moved = accept;
  calls_.push_back({handle, true, count, moved, 0});
  return 0;
}

int MemoryDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenFileState& state = it->second;
  const int64_t base = origin == SeekOrigin::kStart ? 0
                       : origin == SeekOrigin::kEnd
                           ? static_cast<int64_t>(FileOf(state).bytes.size())
                           : static_cast<int64_t>(state.position);
  // The sum is taken in 64 bits so that a target before the start shows as negative: 128 back from
  // the end of a 100-byte file gives -28 and is refused, with the position unchanged. Seeking past
  // the end is allowed.
  const int64_t at = base + distance;
  if (at < 0) return err::kAccessDenied;
  state.position = static_cast<uint32_t>(at);
  position = state.position;
  return 0;
}

int MemoryDisk::CloseFile(Handle handle) {
  // Closing a replacement that was not committed drops its pending file with the handle, and the
  // file under that name stays.
  return open_.erase(handle) != 0 ? 0 : err::kInvalidHandle;
}

int MemoryDisk::GetFileAttributes(std::string_view name, uint16_t& attributes) {
  auto it = files_.find(Resolve(name));
  if (it == files_.end()) return err::kFileNotFound;
  attributes = it->second.attributes;
  return 0;
}

int MemoryDisk::SetFileAttributes(std::string_view name, uint16_t attributes) {
  auto it = files_.find(Resolve(name));
  if (it == files_.end()) return err::kFileNotFound;
  it->second.attributes = attributes;
  return 0;
}

int MemoryDisk::SetFileTimes(Handle handle, const FileTimes& times) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  FileOf(it->second).times = times;
  return 0;
}

// The old file must exist, and a read-only one needs the matching consent. The new file gets its
// own inode now, so the caller knows the identity it will have after the commit.
int MemoryDisk::CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                                  FileId& fresh) {
  auto it = files_.find(Resolve(name));
  if (it == files_.end()) return err::kFileNotFound;
  if ((it->second.attributes & attr::kReadOnly) && consent != Consent::kReadOnlyToo) {
    return err::kAccessDenied;
  }
  handle = next_handle_++;
  OpenFileState state;
  state.name = it->first;
  state.replacement = true;
  state.pending.attributes = it->second.attributes;
  state.pending.inode = next_inode_++;
  // Has to come before the state is moved into the map on the next line.
  fresh = IdOf(state.pending);
  open_[handle] = std::move(state);
  return 0;
}

int MemoryDisk::FlushFile(Handle handle) {
  if (!open_.count(handle)) return err::kInvalidHandle;
  // The fault is tied to the handle without a count, so every flush of that handle fails while it
  // is set.
  if (auto fault = flush_faults_.find(handle); fault != flush_faults_.end()) return fault->second;
  return 0;
}

int MemoryDisk::CommitReplacement(Handle handle) {
  auto it = open_.find(handle);
  if (it == open_.end() || !it->second.replacement) return err::kInvalidHandle;
  // The handle is used up from here on, even when the commit then fails; in that case the old file
  // stays as it was. A handle that is no replacement is refused above and remains open.
  OpenFileState state = std::move(it->second);
  open_.erase(it);
  if (auto fault = commit_faults_.find(handle); fault != commit_faults_.end()) return fault->second;
  auto file = files_.find(state.name);
  if (file == files_.end()) return err::kFileNotFound;
  // Taken again from the old file, so a change of attributes made since CreateReplacement survives
  // the commit.
  state.pending.attributes = file->second.attributes;
  file->second = std::move(state.pending);
  return 0;
}

int MemoryDisk::DeleteFile(std::string_view name) {
  return files_.erase(Resolve(name)) != 0 ? 0 : err::kFileNotFound;
}

// Parses the path against the drive's current directory, rebuilds it as a full name and looks that
// up, first among the files, then among the directories.
int MemoryDisk::ExaminePath(std::string_view text, PathFacts& facts) {
  facts = PathFacts{};
  // Clearing bit 0x20 turns a lower-case drive letter into upper case: 'c' (0x63) becomes 'C'
  // (0x43).
  const char drive =
      text.size() >= 2 && text[1] == ':' ? static_cast<char>(text[0] & ~0x20) : current_drive_;
  host::CurrentDirectories current;
  if (const auto it = current_directories_.find(drive); it != current_directories_.end()) {
    // The current directory as names: "C:\\A\\B" is A, B.
    auto parsed = host::ParseDosPath(*rules_, it->second + "\\", drive - 'A' + 1, current,
                                     err::kPathNotFound);
    if (parsed) current[static_cast<size_t>(drive - 'A' + 1)] = parsed->names;
  }
  auto path = host::ParseDosPath(*rules_, text, drive - 'A' + 1, current, err::kFileNotFound);
  if (!path) return path.error();
  std::string name(1, static_cast<char>('A' + path->drive - 1));
  name += ':';
  // Collects the drive and each longer path on the way down: for "C:\A\F" these are "C:", "C:\A"
  // and "C:\A\F".
  std::vector<std::string> prefixes{name};
  for (const std::string& part : path->names) {
    // As on the drives: a name no search could show names nothing.
    if (!rules_->Visible(part)) return err::kFileNotFound;
    name += "\\" + part;
    prefixes.push_back(name);
  }
  // The last prefix is the examined path itself; what remains are the directories above it, and
  // none for a root.
  prefixes.pop_back();
  if (const auto file = files_.find(name); file != files_.end()) {
    facts.id = IdOf(file->second);
  } else if (IsDirectory(name)) {
    facts.directory = true;
    facts.id = DirectoryId(name);
  } else {
    // A missing parent gives a different error from a missing last name. The size test comes first
    // because a root leaves no prefixes, and back() needs one.
    return path->names.size() > 1 && !IsDirectory(prefixes.back()) ? err::kPathNotFound
                                                                   : err::kFileNotFound;
  }
  facts.true_name = path->names.empty() ? name + "\\" : name;
  // Runs backwards so that the nearest parent comes first and the drive's root last.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    facts.lineage.push_back(DirectoryId(*it));
  }
  return 0;
}

int MemoryDisk::ChangeDirectory(std::string_view path) {
  std::string directory = Resolve(path);
  if (directory.size() < 2 || directory[1] != ':') return err::kPathNotFound;
  // Stored without the trailing backslash, a root as "C:", because Resolve puts one in when it
  // joins a name on.
  if (directory.ends_with('\\')) directory.pop_back();
  // A drive's root ("C:") exists when anything is on the drive.
  if (!IsDirectory(directory)) return err::kPathNotFound;
  current_directories_[directory[0]] = directory;
  return 0;
}

int MemoryDisk::SelectDrive(int drive) {
  if (drive < 1 || drive > 26) return err::kInvalidDrive;
  // Drives count from 1, so 3 selects C. Whether anything is on the drive is not checked.
  current_drive_ = static_cast<char>('A' + drive - 1);
  return 0;
}

// Gathers all matching entries up front and hands out the first. On failure neither the record nor
// the search handle is set.
int MemoryDisk::FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                          SearchHandle& search) {
  const std::string full = Resolve(pattern);
  const size_t slash = LastSeparator(full);
  if (slash == std::string::npos) return err::kPathNotFound;
  const std::string directory = full.substr(0, slash);
  const std::string wanted = full.substr(slash + 1);
  if (!IsDirectory(directory)) return err::kPathNotFound;
  const host::NameRules& rules = *rules_;
  const std::string upper_wanted = rules.Upper(wanted);
  // Each entry of the directory once: its files, and the directories that
  // are added or lie on the way to something below it.
  std::map<std::string, FindRecord> entries;
  const auto offer = [&](const std::string& path, const File* file) {
    if (!path.starts_with(directory + "\\")) return;
    const std::string rest = path.substr(directory.size() + 1);
    const size_t below = FirstSeparator(rest);
    const std::string name = rest.substr(0, below);
    // More path after the name means the name is a directory: in a search of "C:\A", the file
    // "C:\A\B\F" offers B as a directory.
    const bool is_directory = file == nullptr || below != std::string::npos;
    if (name.empty() || name.size() > host::kMaxName || entries.count(name) != 0) return;
    FindRecord found;
    if (is_directory) {
      found.attributes = attr::kDirectory;
      found.id = DirectoryId(directory + "\\" + name);
    } else {
      found.attributes = file->attributes;
      found.times = file->times;
      found.size = static_cast<uint32_t>(file->bytes.size());
      found.id = IdOf(*file);
    }
    // Hidden, system and directory entries appear only when the mask asks for every such bit they
    // carry; a file both hidden and system is skipped if only hidden is asked for. Other
    // attributes do not matter here.
    const uint16_t needs = found.attributes & (attr::kHidden | attr::kSystem | attr::kDirectory);
    if ((needs & mask) != needs) return;
    if (!rules.Matches(upper_wanted, rules.Upper(name))) return;
    found.name_length = static_cast<uint8_t>(name.size());
    std::memcpy(found.name, name.data(), name.size());
    entries[name] = found;
  };
  for (const auto& [path, file] : files_) offer(path, &file);
  for (const std::string& path : directories_) offer(path, nullptr);
  if (entries.empty()) return err::kNoMoreFiles;
  Search state;
  // The map hands the entries over in name order. As these are copies, files added or deleted
  // later do not disturb a running search.
  for (const auto& [name, found] : entries) state.found.push_back(found);
  record = state.found[0];
  state.next = 1;
  search = next_search_++;
  searches_[search] = std::move(state);
  return 0;
}

int MemoryDisk::FindNext(SearchHandle search, FindRecord& record) {
  auto it = searches_.find(search);
  if (it == searches_.end()) return err::kInvalidHandle;
  // Reaching the end leaves the search open: further calls give the same answer until FindClose.
  if (it->second.next >= it->second.found.size()) return err::kNoMoreFiles;
  record = it->second.found[it->second.next++];
  return 0;
}

int MemoryDisk::FindClose(SearchHandle search) {
  return searches_.erase(search) != 0 ? 0 : err::kInvalidHandle;
}

Unpacked UnpackInMemory(std::string_view file) {
  MemoryDisk disk;
  // The bare names work because this disk has no current directory. TARGET is added empty since
  // opening does not create it.
  disk.AddFile("SOURCE", file).AddFile("TARGET", "");
  const Handle source = disk.Open("SOURCE");
  const Handle target = disk.Open("TARGET", OpenAction::kTruncateExisting);
  HeapMemory memory;
  const uint16_t result = UnpackModule(disk, memory, source, target);
  // The target's bytes are returned whatever the result, so a test can also see what a failed
  // unpacking left there.
  return {result, disk.Contents("TARGET")};
}

}  // namespace vexa::testing
