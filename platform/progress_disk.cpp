/*
 * Forwards file, directory and search calls to the wrapped disk, calling the console's KeepUp
 * ahead of each one. Arguments pass through untouched, and the wrapped disk's result comes back as
 * it is, so callers see its error codes and its handles. Nothing is remembered here between calls.
 */
#include "platform/progress_disk.h"

namespace vexa {

int ProgressDisk::OpenFile(std::string_view name, OpenAction action, Access access,
                           Handle& handle) {
  // KeepUp must come first: after the forwarded call, text already written would stay unseen for
  // as long as the disk took.
  console_.KeepUp();
  return disk_.OpenFile(name, action, access, handle);
}

int ProgressDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  // The console gets one turn per call, whatever `count` is: a file read in four calls gets four
  // turns, and none comes in the middle of a read.
  console_.KeepUp();
  return disk_.ReadFile(handle, buffer, count, moved);
}

int ProgressDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  console_.KeepUp();
  return disk_.WriteFile(handle, buffer, count, moved);
}

int ProgressDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  console_.KeepUp();
  return disk_.SeekFile(handle, distance, origin, position);
}

int ProgressDisk::CloseFile(Handle handle) {
  console_.KeepUp();
  return disk_.CloseFile(handle);
}

int ProgressDisk::GetFileAttributes(std::string_view name, uint16_t& attributes) {
  console_.KeepUp();
  return disk_.GetFileAttributes(name, attributes);
}

int ProgressDisk::SetFileAttributes(std::string_view name, uint16_t attributes) {
  console_.KeepUp();
  return disk_.SetFileAttributes(name, attributes);
}

int ProgressDisk::SetFileTimes(Handle handle, const FileTimes& times) {
  console_.KeepUp();
  return disk_.SetFileTimes(handle, times);
}

int ProgressDisk::DeleteFile(std::string_view name) {
  console_.KeepUp();
  return disk_.DeleteFile(name);
}

int ProgressDisk::RemoveDirectory(std::string_view name) {
  console_.KeepUp();
  return disk_.RemoveDirectory(name);
}

int ProgressDisk::ChangeDirectory(std::string_view path) {
  console_.KeepUp();
  return disk_.ChangeDirectory(path);
}

int ProgressDisk::SelectDrive(int drive) {
  console_.KeepUp();
  return disk_.SelectDrive(drive);
}

int ProgressDisk::FindFirst(std::string_view pattern, uint16_t mask, FindRecord& record,
                            SearchHandle& search) {
  console_.KeepUp();
  return disk_.FindFirst(pattern, mask, record, search);
}

int ProgressDisk::FindNext(SearchHandle search, FindRecord& record) {
  // Stepping here as well as in FindFirst keeps the screen current throughout a long listing, not
  // just at its start.
  console_.KeepUp();
  return disk_.FindNext(search, record);
}

int ProgressDisk::FindClose(SearchHandle search) {
  console_.KeepUp();
  return disk_.FindClose(search);
}

}  // namespace vexa
