// A Disk over plain host files, for the delivery tools: names are host paths
// as given, and only what UnpackModule needs works (open, read, write, seek,
// close). The installer's own drive mapping is not needed to pack or check
// a module.
#pragma once

#include <cstdint>
#include <map>

#include "platform/disk.h"

namespace vexa::tools {

class HostFileDisk final : public Disk {
 public:
  HostFileDisk() = default;
  ~HostFileDisk() override;
  HostFileDisk(const HostFileDisk&) = delete;
  HostFileDisk& operator=(const HostFileDisk&) = delete;

  // Takes over an open descriptor (for example a fresh temporary file).
  Handle Adopt(int fd);
  // Keeps a count and a CRC-32 of everything written to the handle.
  void TrackWrites(Handle handle);
  uint64_t written(Handle handle) const;
  uint32_t written_crc(Handle handle) const;

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override;
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override;
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override;
  int SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) override;
  int CloseFile(Handle handle) override;

  int GetFileAttributes(std::string_view, uint16_t&) override { return err::kAccessDenied; }
  int SetFileAttributes(std::string_view, uint16_t) override { return err::kAccessDenied; }
  int SetFileTimes(Handle, const FileTimes&) override { return err::kAccessDenied; }
  int DeleteFile(std::string_view) override { return err::kAccessDenied; }
  int RemoveDirectory(std::string_view) override { return err::kAccessDenied; }
  int ChangeDirectory(std::string_view) override { return err::kPathNotFound; }
  int SelectDrive(int) override { return err::kInvalidDrive; }
  int FindFirst(std::string_view, uint16_t, FindRecord&, SearchHandle&) override {
    return err::kNoMoreFiles;
  }
  int FindNext(SearchHandle, FindRecord&) override { return err::kNoMoreFiles; }
  int FindClose(SearchHandle) override { return err::kInvalidHandle; }
  // The tools write their outputs beside and rename them themselves.
  int ExaminePath(std::string_view, PathFacts&) override { return err::kFileNotFound; }
  int CreateReplacement(std::string_view, Consent, Handle&, FileId&) override {
    return err::kAccessDenied;
  }
  int FlushFile(Handle) override { return 0; }
  int CommitReplacement(Handle) override { return err::kInvalidHandle; }

 private:
  struct OpenHandle {
    int fd = -1;
    bool track = false;
    uint64_t written = 0;
    uint32_t crc = 0;
  };
  std::map<Handle, OpenHandle> open_;
  Handle next_ = 5;
};

}  // namespace vexa::tools
