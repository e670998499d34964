// File, directory and search services of the machine's drives, as the
// installer uses them. Every operation returns 0 on success and a non-zero
// error code otherwise. Paths are drive-letter paths with backslashes in the
// code page ("C:\ZORTEMP\XR*.*"), relative ones resolved against the current
// drive and its current directory.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

using Handle = uint16_t;
using SearchHandle = uint16_t;
inline constexpr SearchHandle kNewSearch = 0xFFFF;

namespace attr {
inline constexpr uint16_t kReadOnly = 0x01;
inline constexpr uint16_t kHidden = 0x02;
inline constexpr uint16_t kSystem = 0x04;
inline constexpr uint16_t kDirectory = 0x10;
inline constexpr uint16_t kArchive = 0x20;
}  // namespace attr

// Search masks: which entries a search returns besides ordinary files.
namespace search {
// Ordinary and read-only files: the modules and their copies.
inline constexpr uint16_t kFiles = attr::kReadOnly;
// Hidden and system files too: the delivery's own files.
inline constexpr uint16_t kAllFiles = attr::kReadOnly | attr::kHidden | attr::kSystem;
// Directories as well as files: whether a directory exists.
inline constexpr uint16_t kDirectories = attr::kDirectory;
// Ordinary files and directories, but no hidden or system entry: the
// inventory's listing.
inline constexpr uint16_t kListing = attr::kReadOnly | attr::kDirectory;
}  // namespace search

// Error codes, with the numbers the operating system would use.
namespace err {
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidHandle = 6;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kInvalidDrive = 15;
inline constexpr int kCurrentDirectory = 16;
inline constexpr int kNotReady = 21;
inline constexpr int kWriteFault = 29;
inline constexpr int kReadFault = 30;
inline constexpr int kNoMoreFiles = 18;
inline constexpr int kSharingViolation = 32;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kDiskFull = 112;
inline constexpr int kFilenameTooLong = 206;
}  // namespace err

// Creation, last-access and last-write dates and times in the 16-bit DOS
// forms; the first 12 bytes of a FindRecord.
struct FileTimes {
  uint16_t creation_date = 0;
  uint16_t creation_time = 0;
  uint16_t access_date = 0;
  uint16_t access_time = 0;
  uint16_t write_date = 0;
  uint16_t write_time = 0;
  friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

// Which file or directory an object really is, however it is reached: two
// paths name the same object exactly when their identities are equal.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known() const { return device != 0 || inode != 0; }
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// The result of a directory search. Beyond the fields the program's
// records have, the platform says what the entry really is: its identity,
// and whether the entry is a link to it.
struct FindRecord {
  FileTimes times;
  uint32_t size = 0;
  uint32_t allocated = 0;
  uint16_t attributes = 0;
  uint8_t name_length = 0;
  char name[13] = {};
  FileId id;
  bool linked = false;
  std::string_view Name() const { return {name, name_length}; }
};

// What a path reaches.
struct PathFacts {
  // The spelling the disk itself gives the object, as a true-name service
  // returns it: drive letter, names as a search shows them, no "." or "..",
  // no trailing backslash ("C:\OLD\BACKUP"); a root is "C:\".
  std::string true_name;
  FileId id;
  bool directory = false;
  // A name on the way, or the last one, is a link.
  bool linked = false;
  // The directories the object really lies in, innermost first, up to and
  // including its drive's root; empty for a root.
  std::vector<FileId> lineage;
};

enum class OpenAction : uint8_t {
  kOpenExisting = 1,      // fail if absent
  kTruncateExisting = 2,  // open and empty; fail if absent
};

enum class Access : uint8_t {
  kReadDenyAll,      // read-only, all sharing denied
  kReadWriteShared,  // read and write, sharing allowed
  // Read and write, sharing allowed, a read-only file included: the run
  // updates a few bytes of a file it will leave read-only, and its
  // attributes never change while it does.
  kUpdateInPlace,
};

// Whether the operator let a read-only file be replaced.
enum class Consent : uint8_t { kWritableOnly, kReadOnlyToo };

enum class SeekOrigin : uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };

class Disk {
 public:
  virtual ~Disk() = default;

  virtual int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) = 0;
  virtual int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) = 0;
  virtual int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) = 0;
  virtual int SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) = 0;
  virtual int CloseFile(Handle handle) = 0;

  virtual int GetFileAttributes(std::string_view name, uint16_t& attributes) = 0;
  virtual int SetFileAttributes(std::string_view name, uint16_t attributes) = 0;
  virtual int SetFileTimes(Handle handle, const FileTimes& times) = 0;
  virtual int DeleteFile(std::string_view name) = 0;
  virtual int RemoveDirectory(std::string_view name) = 0;

  // What a path reaches: its true name, identity and lineage. 0 when it
  // reaches an existing file or directory.
  virtual int ExaminePath(std::string_view path, PathFacts& facts) = 0;

  // 0 if the path names an existing directory, which becomes the current
  // directory of its drive.
  virtual int ChangeDirectory(std::string_view path) = 0;
  // 1 = A:, 3 = C:, ...
  virtual int SelectDrive(int drive) = 0;

  // Normal files always match; hidden, system and directory entries only if
  // their bit is in the mask. Each FindFirst opens a new search.
  virtual int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                        SearchHandle& search) = 0;
  virtual int FindNext(SearchHandle search, FindRecord& record) = 0;
  virtual int FindClose(SearchHandle search) = 0;

  // Replacing an existing file without ever leaving it half-written. The
  // new content goes into a new file beside it, in the directory where it
  // really lives (through any symlinks, which stay links), invisible to
  // every search and lookup. Write it through `handle`, set its times,
  // flush it, then commit: one atomic rename puts it in the old file's
  // place. Closing the handle without committing throws the new file away.
  // The old file is never changed, not even its attributes: the new one
  // takes them (a read-only one's as found, when `consent` allows it) before
  // the rename. `fresh` is the identity the new file will have in place. A
  // read-only file is refused without consent, as is a file the program
  // holds open with all sharing denied.
  virtual int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                                FileId& fresh) = 0;
  // Puts what was written through the handle on the disk; a replacement's
  // new file first takes the old file's owner, permission bits, ACL and
  // extended attributes, after its data so that none is lost to a write.
  // A full disk is err::kDiskFull.
  virtual int FlushFile(Handle handle) = 0;
  // Renames a flushed replacement into place and closes its handle, also
  // when it fails; the old file is then as it was.
  virtual int CommitReplacement(Handle handle) = 0;
  // The drive of `path` has too little room for its new copy: what the
  // run keeps there so that it can be undone (the old files of copies it
  // replaced) is given back, and no more is kept there. 0 when room was
  // given back, so that the new copy may be tried again.
  virtual int ReleaseKeptRoom(std::string_view path) = 0;
};

}  // namespace vexa
