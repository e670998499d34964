// A Disk over plain host files, for the delivery tools: names are host paths
// as given, and only what UnpackModule needs works (open, read, write, seek,
// close). The installer's own drive mapping is not needed to pack or check
// a module.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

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

  // What was read from a handle, in the order read from its start: its
  // first bytes (up to `head_size`), a count and a CRC-32 of the bytes
  // after them, and the errno of a read that failed (0 when none did). A
  // packed module's header is checked from this, without reading the file
  // a second time.
  struct Reads {
    std::vector<uint8_t> head;
    uint64_t after_head = 0;
    uint32_t crc = 0;
    int error = 0;
  };
  void TrackReads(Handle handle, size_t head_size);
  const Reads& reads(Handle handle) const;

  // Gathers what is written to the handle into pieces of `size` bytes, so
  // that a decoder writing small blocks costs few system calls. A write that
  // fails on the way fails the next WriteFile (a full disk as a short
  // write, as the installer expects it) and FlushWrites; CloseFile does
  // not write what is left, so a caller flushes first.
  void GatherWrites(Handle handle, size_t size);
  // Writes what is gathered: 0, or an error code with write_error() set.
  int FlushWrites(Handle handle);
  // The errno of the write that failed on the handle, 0 when none did.
  int write_error(Handle handle) const;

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
  // Nothing is kept for an undo here.
  int ReleaseKeptRoom(std::string_view) override { return err::kDiskFull; }

 private:
  struct OpenHandle {
    int fd = -1;
    bool track = false;
    uint64_t written = 0;
    uint32_t crc = 0;
    bool track_reads = false;
    size_t head_size = 0;
    Reads reads;
    size_t gather_size = 0;
    std::vector<uint8_t> gathered;
    int write_errno = 0;
  };
  // Writes a whole piece straight to the descriptor: 0, or the errno.
  static int WriteOut(int fd, const uint8_t* bytes, size_t count);
  std::map<Handle, OpenHandle> open_;
  Handle next_ = 5;
};

}  // namespace vexa::tools
