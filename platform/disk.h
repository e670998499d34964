// File, directory and search services of the machine's drives, as the
// installer uses them. Every operation returns 0 on success and a non-zero
// error code otherwise. Paths are drive-letter paths with backslashes in the
// code page ("C:\ZORTEMP\XR*.*"), relative ones resolved against the current
// drive and its current directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The result of a directory search.
struct FindRecord {
  FileTimes times;
  uint32_t size = 0;
  uint32_t allocated = 0;
  uint16_t attributes = 0;
  uint8_t name_length = 0;
  char name[13] = {};
  std::string_view Name() const { return {name, name_length}; }
};

enum class OpenAction : uint8_t {
  kOpenExisting = 1,      // fail if absent
  kTruncateExisting = 2,  // open and empty; fail if absent
};

enum class Access : uint8_t {
  kReadDenyAll,      // read-only, all sharing denied
  kReadWriteShared,  // read and write, sharing allowed
};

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
  // really lives (through any symlinks, which stay links), made with its
  // attributes, owner and permission bits and invisible to every search and
  // lookup. Write it through `handle`, set its times, flush it, then commit:
  // one atomic rename puts it in the old file's place. Closing the handle
  // without committing throws the new file away; the old one is untouched
  // until the commit succeeds. A read-only file is refused, as is a file
  // the program holds open with all sharing denied.
  virtual int CreateReplacement(std::string_view name, Handle& handle) = 0;
  // Puts what was written through the handle on the disk. A full disk is
  // err::kDiskFull.
  virtual int FlushFile(Handle handle) = 0;
  // Renames a flushed replacement into place and closes its handle, also
  // when it fails; the old file is then as it was.
  virtual int CommitReplacement(Handle handle) = 0;
};

}  // namespace vexa
