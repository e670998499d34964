// The machine's drives as host directories: DIR/dosdevices/c: is drive C:.
// Every path is confined to its drive's directory; names are seen
// upper-cased in the code page; DOS attributes live in user.DOSATTRIB.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/disk.h"
#include "platform/keeping_report.h"

namespace vexa {

struct HostDiskOptions {
  // openat2 confines every path in the kernel; without it (old kernels,
  // seccomp profiles that refuse it, which the disk finds out when it
  // opens, or tests of the other road) paths are walked one component at a
  // time.
  bool use_openat2 = true;
  // A replacement is written into an unnamed file (O_TMPFILE) that cannot
  // outlive the program; without that (file systems that have none, or
  // tests of the other road) into a hidden named one.
  bool unnamed_new_files = true;
  // What the run changes is kept so that --undo can put it back (see
  // platform/keeping.h): the old file of every copy replaced, the bytes a
  // service level file had where it is written in place, the times of the
  // directories changed, and the manifest of it all in the machine
  // directory. The run itself goes exactly as without.
  bool keep_for_undo = false;
};

class HostDisk final : public Disk {
 public:
  // Fails with a one-line reason when DIR does not exist or has no usable
  // drive C:.
  static std::expected<std::unique_ptr<HostDisk>, std::string> Open(const std::string& machine_dir,
                                                                    uint16_t codepage,
                                                                    HostDiskOptions options = {});
  ~HostDisk() override;

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override;
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override;
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override;
  int SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) override;
  int CloseFile(Handle handle) override;
  int GetFileAttributes(std::string_view name, uint16_t& attributes) override;
  int SetFileAttributes(std::string_view name, uint16_t attributes) override;
  int SetFileTimes(Handle handle, const FileTimes& times) override;
  int DeleteFile(std::string_view name) override;
  int RemoveDirectory(std::string_view name) override;
  int ExaminePath(std::string_view path, PathFacts& facts) override;
  int ChangeDirectory(std::string_view path) override;
  int SelectDrive(int drive) override;
  int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                SearchHandle& search) override;
  int FindNext(SearchHandle search, FindRecord& record) override;
  int FindClose(SearchHandle search) override;
  int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                        FileId& fresh) override;
  int FlushFile(Handle handle) override;
  int CommitReplacement(Handle handle) override;
  int ReleaseKeptRoom(std::string_view path) override;

  // The run on this disk has ended with `code`: a run that kept anything
  // says so in its manifest. A run without it (one killed) is taken for
  // interrupted.
  void FinishKeeping(int code);
  // Puts back what the last run kept, in the reverse order of the run,
  // telling the listener of every change as it goes; what changed since
  // the run is put back only with `force`.
  UndoResult UndoLastRun(bool force, const UndoListener& listener);

  // How many entries the directory a path names holds on the host, those
  // the program cannot see included (names it cannot hold, objects that are
  // neither files nor directories): what keeps it from being removed.
  int CountEntries(std::string_view directory, size_t& entries);

  // The host call and errno behind the last failure, for diagnostics.
  std::string LastOsError() const;
  // How many times a directory was read in full; an exact name is found
  // without reading its directory.
  uint64_t DirectoryReads() const;
  // Whether openat2 confines paths in the kernel; otherwise (no openat2,
  // or one a seccomp profile refuses) they are walked one component at a
  // time. Decided once, when the disk opens.
  bool KernelConfinesPaths() const;

  struct Impl;

 private:
  explicit HostDisk(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa
