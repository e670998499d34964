// A Disk that forwards to another and fails chosen calls: the way to test
// what a full disk, a bad sector or a refused open does to a run.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/forwarding_disk.h"

namespace vexa::testing {

class FaultInjectingDisk final : public ForwardingDisk {
 public:
  explicit FaultInjectingDisk(Disk& inner) : ForwardingDisk(inner) {}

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
  // Sees the result of every commit that was let through, by the name the
  // replacement was created for, once the platform has done it.
  std::function<void(const std::string& name, int result)> after_commit;
  // Sees every search started, to tell what was looked for.
  std::function<void(const std::string& pattern, uint16_t mask)> on_find_first;
  // Sees every deletion by the name given; a non-zero error refuses it.
  std::function<int(const std::string& name)> on_delete;

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override;
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override;
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override;
  int CloseFile(Handle handle) override;
  int DeleteFile(std::string_view name) override;
  int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                SearchHandle& search) override;
  int FindClose(SearchHandle search) override;
  int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                        FileId& fresh) override;
  int FlushFile(Handle handle) override;
  int CommitReplacement(Handle handle) override;

  // The searches opened through this disk and not closed.
  size_t open_searches() const { return searches_.size(); }

 private:
  struct Open {
    std::string name;
    int reads = 0;
    int writes = 0;
  };
  std::map<Handle, Open> open_;
  std::set<SearchHandle> searches_;
};

}  // namespace vexa::testing
