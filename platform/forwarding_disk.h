// A Disk that hands every call on to another disk, for disks that add
// something to a few calls (watching, refusing, counting) and must pass the
// rest on unchanged, including calls added to Disk later.
#pragma once

#include "platform/disk.h"

namespace vexa {

// Each override runs the Before() hook, then returns the inner disk's own result code, with
// arguments and output references passed through untouched. Handles are therefore the inner disk's
// numbers, and nothing is translated or remembered here. A subclass changes one call by overriding
// it, or acts ahead of the forwarded calls by overriding Before(). The hook returns nothing, so it
// cannot turn a call into an error code; refusing one takes an override of that call.
class ForwardingDisk : public Disk {
 public:
  // Stores a reference, so the inner disk must outlive this object.
  explicit ForwardingDisk(Disk& inner) : inner_(inner) {}

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override {
    Before();
    return inner_.OpenFile(name, action, access, handle);
  }
  int ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) override {
    Before();
    return inner_.ReadFile(handle, buffer, count, moved);
  }
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override {
    Before();
    return inner_.WriteFile(handle, buffer, count, moved);
  }
  int SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) override {
    Before();
    return inner_.SeekFile(handle, distance, origin, position);
  }
  int CloseFile(Handle handle) override {
    Before();
    return inner_.CloseFile(handle);
  }
  int GetFileAttributes(std::string_view name, uint16_t& attributes) override {
    Before();
    return inner_.GetFileAttributes(name, attributes);
  }
  int SetFileAttributes(std::string_view name, uint16_t attributes) override {
    Before();
    return inner_.SetFileAttributes(name, attributes);
  }
  int SetFileTimes(Handle handle, const FileTimes& times) override {
    Before();
    return inner_.SetFileTimes(handle, times);
  }
  int DeleteFile(std::string_view name) override {
    Before();
    return inner_.DeleteFile(name);
  }
  int RemoveDirectory(std::string_view name) override {
    Before();
    return inner_.RemoveDirectory(name);
  }
  int ExaminePath(std::string_view path, PathFacts& facts) override {
    Before();
    return inner_.ExaminePath(path, facts);
  }
  int ChangeDirectory(std::string_view path) override {
    Before();
    return inner_.ChangeDirectory(path);
  }
  int SelectDrive(int drive) override {
    Before();
    return inner_.SelectDrive(drive);
  }
  // `search` carries a value both ways: HostDisk, for one, reads it to choose between reusing a
  // search and starting a new one, so a subclass must not clear it first.
  int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                SearchHandle& search) override {
    Before();
    return inner_.FindFirst(pattern, mask, record, search);
  }
  int FindNext(SearchHandle search, FindRecord& record) override {
    Before();
    return inner_.FindNext(search, record);
  }
  int FindClose(SearchHandle search) override {
    Before();
    return inner_.FindClose(search);
  }
  int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                        FileId& fresh) override {
    Before();
    return inner_.CreateReplacement(name, consent, handle, fresh);
  }
  int FlushFile(Handle handle) override {
    Before();
    return inner_.FlushFile(handle);
  }
  int CommitReplacement(Handle handle) override {
    Before();
    return inner_.CommitReplacement(handle);
  }
  int ReleaseKeptRoom(std::string_view path) override {
    Before();
    return inner_.ReleaseKeptRoom(path);
  }

 protected:
  // Calls made through this skip Before(); an override that wants the hook as well calls the
  // ForwardingDisk version of the method.
  Disk& inner() { return inner_; }
  // Runs before every call is handed on.
  virtual void Before() {}

 private:
  // Not owned, and as a reference it can never be pointed at another disk.
  Disk& inner_;
};

}  // namespace vexa
