// An in-memory Disk: files are byte strings opened by name. It records every
// read and write (handle, size asked, size moved) and injects faults: the
// n-th read or write of a handle fails, or a write takes only k bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk.h"

namespace vexa::testing {

class MemoryDisk final : public Disk {
 public:
  struct Call {
    Handle handle;
    bool write;
    uint32_t asked;
    uint32_t moved;
    int result;
  };

  MemoryDisk& AddFile(std::string name, std::string_view bytes);
  MemoryDisk& AddFile(std::string name, const std::vector<uint8_t>& bytes);
  bool Exists(const std::string& name) const { return files_.count(name) != 0; }
  const std::string& Contents(const std::string& name) const;

  // Opens for the test's own use; the handle is what the code under test
  // would have been given.
  Handle Open(const std::string& name, OpenAction action = OpenAction::kOpenExisting);

  // Faults, counted per handle from its opening: the n-th read or write
  // (1 = the first) fails with `error`; the n-th write takes `accepted` bytes.
  void FailRead(Handle handle, int n, int error = err::kReadFault);
  void FailWrite(Handle handle, int n, int error = err::kWriteFault);
  void ShortWrite(Handle handle, int n, uint32_t accepted);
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
  int ChangeDirectory(std::string_view) override { return err::kPathNotFound; }
  int SelectDrive(int) override { return 0; }
  int FindFirst(std::string_view, uint16_t, FindRecord&, SearchHandle&) override {
    return err::kNoMoreFiles;
  }
  int FindNext(SearchHandle, FindRecord&) override { return err::kNoMoreFiles; }
  int FindClose(SearchHandle) override { return 0; }
  // A replacement is held beside the file and takes its place, with the
  // file's attributes, at the commit.
  int CreateReplacement(std::string_view name, Handle& handle) override;
  int FlushFile(Handle handle) override;
  int CommitReplacement(Handle handle) override;

 private:
  struct File {
    std::string bytes;
    uint16_t attributes = attr::kArchive;
    FileTimes times;
  };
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
  struct Fault {
    int error = 0;          // non-zero: the call fails
    uint32_t accepted = 0;  // for a short write
  };

  std::map<std::string, File> files_;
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
