// The run's disk as the phases see it: every call goes to the real disk,
// and first gives the console a moment to bring the terminal up to date.
// The long stretches of work (listing a drive, copying modules) are disk
// calls from end to end, so a module line written just before one shows
// while it runs, not only at the next wait. When the screen has not
// changed, the moment costs one comparison.
#pragma once

#include "platform/console.h"
#include "platform/disk.h"

namespace vexa {

class ProgressDisk final : public Disk {
 public:
  // Only keeps the references: `console` may still be under construction.
  ProgressDisk(Disk& disk, Console& console) : disk_(disk), console_(console) {}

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
  int ChangeDirectory(std::string_view path) override;
  int SelectDrive(int drive) override;
  int FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                SearchHandle& search) override;
  int FindNext(SearchHandle search, FindRecord& record) override;
  int FindClose(SearchHandle search) override;

 private:
  Disk& disk_;
  Console& console_;
};

}  // namespace vexa
