// An in-memory Disk: files are byte strings opened by name. It records every
// read and write (handle, size asked, size moved) and injects faults: the
// n-th read or write of a handle fails, or a write takes only k bytes.
//
// Names are taken byte for byte. Once a directory has been made current
// (ChangeDirectory), names without a drive resolve against the current
// drive's current directory; before that they are used as they are, so a
// test may name its files "SOURCE". Directories exist where they are added
// or where a file or directory lies below them; searches list the files and
// directories of one directory, sorted by name, matched by the code page
// 437 wildcard rules of the real drives (without "." and ".."), or those of
// the code page it is made for. Every file and directory has an identity of
// its own; a replacement's new file gets a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk.h"
#include "platform/host_names.h"

namespace vexa::testing {

class MemoryDisk final : public Disk {
 public:
  explicit MemoryDisk(uint16_t codepage = 437);

  struct Call {
    Handle handle;
    bool write;
    uint32_t asked;
    uint32_t moved;
    int result;
  };

  MemoryDisk& AddFile(std::string name, std::string_view bytes);
  MemoryDisk& AddFile(std::string name, const std::vector<uint8_t>& bytes);
  MemoryDisk& AddDirectory(std::string name);
  MemoryDisk& SetAttributes(const std::string& name, uint16_t attributes);
  bool Exists(const std::string& name) const { return files_.count(name) != 0; }
  const std::string& Contents(const std::string& name) const;
  uint16_t Attributes(const std::string& name) const;
  // The files, by name, with their bytes.
  std::map<std::string, std::string> Snapshot() const;

  // Opens for the test's own use; the handle is what the code under test
  // would have been given.
  Handle Open(const std::string& name, OpenAction action = OpenAction::kOpenExisting);

  // Faults, counted per handle from its opening: the n-th read or write
  // (1 = the first) fails with `error`; the n-th write takes `accepted` bytes.
  void FailRead(Handle handle, int n, int error = err::kReadFault);
  void FailWrite(Handle handle, int n, int error = err::kWriteFault);
  void ShortWrite(Handle handle, int n, uint32_t accepted);
  // The n-th read of the named file, through whichever handle, fails.
  void FailReadOf(const std::string& name, int n, int error = err::kReadFault) {
    named_read_faults_[{name, n}] = error;
  }
  // The flush or the commit of a replacement handle fails with `error`.
  void FailFlush(Handle handle, int error = err::kWriteFault) { flush_faults_[handle] = error; }
  void FailCommit(Handle handle, int error = err::kAccessDenied) { commit_faults_[handle] = error; }

  // Every read moves at most `limit` bytes, as from a slow device.
  void LimitReads(uint32_t limit) { read_limit_ = limit; }

  const std::vector<Call>& calls() const { return calls_; }
  // Sizes moved by each read or write of a handle, in order.
  std::vector<uint32_t> Reads(Handle handle) const;
  std::vector<uint32_t> Writes(Handle handle) const;
  int open_handles() const { return static_cast<int>(open_.size()); }
  int open_searches() const { return static_cast<int>(searches_.size()); }

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override;
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override;
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override;
  int SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) override;
  int CloseFile(Handle handle) override;

  int GetFileAttributes(std::string_view name, uint16_t& attributes) override;
  int SetFileAttributes(std::string_view name, uint16_t attributes) override;
  int SetFileTimes(Handle handle, const FileTimes& times) override;
  int DeleteFile(std::string_view name) override;
  int RemoveDirectory(std::string_view) override { return err::kPathNotFound; }
  int ExaminePath(std::string_view path, PathFacts& facts) override;
  int ChangeDirectory(std::string_view path) override;
  int SelectDrive(int drive) override;
  int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                SearchHandle& search) override;
  int FindNext(SearchHandle search, FindRecord& record) override;
  int FindClose(SearchHandle search) override;
  // A replacement is held beside the file and takes its place, with the
  // file's attributes, at the commit.
  int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                        FileId& fresh) override;
  int FlushFile(Handle handle) override;
  int CommitReplacement(Handle handle) override;
  // Nothing is kept for an undo in memory: there is no room to give back.
  int ReleaseKeptRoom(std::string_view) override { return err::kDiskFull; }

 private:
  struct File {
    std::string bytes;
    uint16_t attributes = attr::kArchive;
    FileTimes times;
    uint64_t inode = 0;
  };
  static constexpr uint64_t kFileDevice = 1;
  static constexpr uint64_t kDirectoryDevice = 2;
  FileId IdOf(const File& file) const { return {kFileDevice, file.inode}; }
  FileId DirectoryId(const std::string& path) const;
  size_t FirstSeparator(std::string_view path) const;
  size_t LastSeparator(std::string_view path) const;
  struct OpenFileState {
    std::string name;
    uint32_t position = 0;
    int reads = 0;
    int writes = 0;
    bool replacement = false;
    File pending;  // a replacement's content and times
  };
  // The bytes a handle reads and writes.
  File& FileOf(OpenFileState& state) {
    return state.replacement ? state.pending : files_.at(state.name);
  }
  struct Search {
    std::vector<FindRecord> found;
    size_t next = 0;
  };
  // A name as the disk keys it: a name without a drive taken against the
  // current directory, once there is one.
  std::string Resolve(std::string_view name) const;
  bool IsDirectory(const std::string& path) const;

  struct Fault {
    int error = 0;          // non-zero: the call fails
    uint32_t accepted = 0;  // for a short write
  };

  std::unique_ptr<host::NameRules> rules_;
  uint64_t next_inode_ = 1;
  std::map<std::string, File> files_;
  std::set<std::string> directories_;
  std::map<char, std::string> current_directories_;
  char current_drive_ = 'C';
  std::map<SearchHandle, Search> searches_;
  SearchHandle next_search_ = 1;
  std::map<std::pair<std::string, int>, int> named_read_faults_;
  std::map<std::string, int> reads_of_;
  std::map<Handle, OpenFileState> open_;
  std::map<std::pair<Handle, int>, Fault> read_faults_;
  std::map<std::pair<Handle, int>, Fault> write_faults_;
  std::map<Handle, int> flush_faults_;
  std::map<Handle, int> commit_faults_;
  std::vector<Call> calls_;
  Handle next_handle_ = 5;
  uint32_t read_limit_ = UINT32_MAX;
};

// Runs the installer's UnpackModule from a source holding `file` into an
// empty target, both in memory: the result and the bytes written.
struct Unpacked {
  uint16_t result;
  std::string written;
};
Unpacked UnpackInMemory(std::string_view file);

}  // namespace vexa::testing
