// A Disk that forwards to another and fails chosen calls: the way to test
// what a full disk, a bad sector or a refused open does to a run.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/disk.h"

namespace vexa::testing {

class FaultInjectingDisk final : public Disk {
 public:
  explicit FaultInjectingDisk(Disk& inner) : inner_(inner) {}

  // Decides for each write (by the file's name as opened, the call's
  // number for that file from 1, and the count) whether it fails (non-zero
  // error) or is cut short (`accept` set below count). Return 0 to pass.
  struct WriteFault {
    int error = 0;
    uint32_t accept = UINT32_MAX;
  };
  std::function<WriteFault(const std::string& name, int call, uint32_t count)> on_write;
  // Same for reads; return a non-zero error to fail the read.
  std::function<int(const std::string& name, int call)> on_read;
  // Return a non-zero error to refuse the open.
  std::function<int(const std::string& name, OpenAction action)> on_open;
  // The steps of a replacement, by the name it was created for: return a
  // non-zero error to refuse the new file, fail its flush, or fail the
  // commit (which then throws the new file away, as a real failure would).
  std::function<int(const std::string& name)> on_create_replacement;
  std::function<int(const std::string& name)> on_flush;
  std::function<int(const std::string& name)> on_commit;

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override;
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override;
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override;
  int SeekFile(Handle h, int32_t d, SeekOrigin o, uint32_t& p) override {
    return inner_.SeekFile(h, d, o, p);
  }
  int CloseFile(Handle handle) override;
  int GetFileAttributes(std::string_view n, uint16_t& a) override {
    return inner_.GetFileAttributes(n, a);
  }
  int SetFileAttributes(std::string_view n, uint16_t a) override {
    return inner_.SetFileAttributes(n, a);
  }
  int SetFileTimes(Handle h, const FileTimes& t) override { return inner_.SetFileTimes(h, t); }
  int DeleteFile(std::string_view n) override { return inner_.DeleteFile(n); }
  int RemoveDirectory(std::string_view n) override { return inner_.RemoveDirectory(n); }
  int ChangeDirectory(std::string_view p) override { return inner_.ChangeDirectory(p); }
  int SelectDrive(int d) override { return inner_.SelectDrive(d); }
  int FindFirst(std::string_view p, uint16_t m, FindRecord& r, SearchHandle& s) override {
    searches_.erase(s);
    const int result = inner_.FindFirst(p, m, r, s);
    if (result == 0) searches_.insert(s);
    return result;
  }
  int FindNext(SearchHandle s, FindRecord& r) override { return inner_.FindNext(s, r); }
  int FindClose(SearchHandle s) override {
    searches_.erase(s);
    return inner_.FindClose(s);
  }
  // The searches opened through this disk and not closed.
  size_t open_searches() const { return searches_.size(); }
  int CreateReplacement(std::string_view name, Handle& handle) override;
  int FlushFile(Handle handle) override;
  int CommitReplacement(Handle handle) override;

 private:
  struct Open {
    std::string name;
    int reads = 0;
    int writes = 0;
  };
  Disk& inner_;
  std::map<Handle, Open> open_;
  std::set<SearchHandle> searches_;
};

}  // namespace vexa::testing
