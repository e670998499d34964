/*
 * Hooks supplied by a test run ahead of the inner disk's calls, and a non-zero error from one goes
 * back to the caller in place of the inner disk's answer. Later calls carry only a handle, so a
 * successful open or created replacement records its name in a table, where reads, writes, flushes
 * and commits look it up. A handle missing from the table goes straight to the inner disk.
 * Searches are kept in a set of their own, so that a test can count those left open.
 */
#include "tests/support/fault_disk.h"

#include <algorithm>

namespace vexa::testing {

int FaultInjectingDisk::OpenFile(std::string_view name, OpenAction action, Access access,
                                 Handle& handle) {
  if (on_open) {
    if (const int error = on_open(std::string(name), action)) return error;
  }
  const int result = inner().OpenFile(name, action, access, handle);
  // A whole new record replaces an old one, so a handle value given out again starts counting from
  // 1.
  if (result == 0) open_[handle] = Open{std::string(name)};
  return result;
}

int FaultInjectingDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  auto it = open_.find(handle);
  if (it != open_.end() && on_read) {
    // Counted before the hook decides, so failed reads use up a number too; with no hook set
    // nothing is counted.
    if (const int error = on_read(it->second.name, ++it->second.reads)) {
      moved = 0;
      return error;
    }
  }
  return inner().ReadFile(handle, buffer, count, moved);
}

int FaultInjectingDisk::WriteFile(Handle handle, const void* buffer, uint32_t count,
                                  uint32_t& moved) {
  auto it = open_.find(handle);
  if (it != open_.end() && on_write) {
    const WriteFault fault = on_write(it->second.name, ++it->second.writes, count);
    if (fault.error != 0) {
      moved = 0;
      return fault.error;
    }
    // With count 512 and accept 100, the inner disk is given 100 bytes and its own result and
    // moved are returned. The default accept is never below count.
    if (fault.accept < count) return inner().WriteFile(handle, buffer, fault.accept, moved);
  }
  return inner().WriteFile(handle, buffer, count, moved);
}

int FaultInjectingDisk::CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                                          FileId& fresh) {
  if (on_create_replacement) {
    if (const int error = on_create_replacement(std::string(name))) return error;
  }
  const int result = inner().CreateReplacement(name, consent, handle, fresh);
  if (result == 0) open_[handle] = Open{std::string(name)};
  return result;
}

int FaultInjectingDisk::FlushFile(Handle handle) {
  auto it = open_.find(handle);
  if (it != open_.end() && on_flush) {
    if (const int error = on_flush(it->second.name)) return error;
  }
  return inner().FlushFile(handle);
}

int FaultInjectingDisk::CommitReplacement(Handle handle) {
  auto it = open_.find(handle);
  if (it == open_.end()) return inner().CommitReplacement(handle);
  // Copied because the erase destroys the record, while both commit hooks still need the name.
  const std::string name = it->second.name;
  open_.erase(it);
  if (on_commit) {
    if (const int error = on_commit(name)) {
      // Closing without committing discards the new file. The hook's error is returned whatever
      // the close gives, and after_commit is not called.
      inner().CloseFile(handle);
      return error;
    }
  }
  const int result = inner().CommitReplacement(handle);
  if (after_commit) after_commit(name, result);
  return result;
}

int FaultInjectingDisk::DeleteFile(std::string_view name) {
  if (on_delete) {
    if (const int error = on_delete(std::string(name))) return error;
  }
  return inner().DeleteFile(name);
}

int FaultInjectingDisk::FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                                  SearchHandle& search) {
  if (on_find_first) on_find_first(std::string(pattern), mask);
  // The value passed in is forgotten first, so a failed search leaves it uncounted.
  searches_.erase(search);
  const int result = inner().FindFirst(pattern, mask, record, search);
  if (result == 0) searches_.insert(search);
  return result;
}

int FaultInjectingDisk::FindClose(SearchHandle search) {
  searches_.erase(search);
  return inner().FindClose(search);
}

int FaultInjectingDisk::CloseFile(Handle handle) {
  open_.erase(handle);
  return inner().CloseFile(handle);
}

}  // namespace vexa::testing
