#include "tests/support/memory_disk.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/memory.h"
#include "replace/unpack_module.h"

namespace vexa::testing {

MemoryDisk& MemoryDisk::AddFile(std::string name, std::string_view bytes) {
  files_[std::move(name)].bytes.assign(bytes);
  return *this;
}

MemoryDisk& MemoryDisk::AddFile(std::string name, const std::vector<uint8_t>& bytes) {
  return AddFile(std::move(name),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const std::string& MemoryDisk::Contents(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::out_of_range("no file " + name);
  return it->second.bytes;
}

Handle MemoryDisk::Open(const std::string& name, OpenAction action) {
  Handle handle = 0;
  if (OpenFile(name, action, Access::kReadWriteShared, handle) != 0) {
    throw std::out_of_range("cannot open " + name);
  }
  return handle;
}

void MemoryDisk::FailRead(Handle handle, int n, int error) {
  read_faults_[{handle, n}] = {error, 0};
}

void MemoryDisk::FailWrite(Handle handle, int n, int error) {
  write_faults_[{handle, n}] = {error, 0};
}

void MemoryDisk::ShortWrite(Handle handle, int n, uint32_t accepted) {
  write_faults_[{handle, n}] = {0, accepted};
}

std::vector<uint32_t> MemoryDisk::Reads(Handle handle) const {
  std::vector<uint32_t> sizes;
  for (const Call& c : calls_) {
    if (c.handle == handle && !c.write) sizes.push_back(c.moved);
  }
  return sizes;
}

std::vector<uint32_t> MemoryDisk::Writes(Handle handle) const {
  std::vector<uint32_t> sizes;
  for (const Call& c : calls_) {
    if (c.handle == handle && c.write) sizes.push_back(c.moved);
  }
  return sizes;
}

int MemoryDisk::OpenFile(std::string_view name, OpenAction action, Access, Handle& handle) {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return err::kFileNotFound;
  if (action == OpenAction::kTruncateExisting) it->second.bytes.clear();
  handle = next_handle_++;
  OpenFileState state;
  state.name = std::string(name);
  open_[handle] = std::move(state);
  return 0;
}

int MemoryDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenFileState& state = it->second;
  const int n = ++state.reads;
  if (auto fault = read_faults_.find({handle, n}); fault != read_faults_.end()) {
    calls_.push_back({handle, false, count, 0, fault->second.error});
    return fault->second.error;
  }
  const std::string& bytes = FileOf(state).bytes;
  if (state.position < bytes.size()) {
    moved = static_cast<uint32_t>(
        std::min<size_t>({count, read_limit_, bytes.size() - state.position}));
    std::memcpy(buffer, bytes.data() + state.position, moved);
    state.position += moved;
  }
  calls_.push_back({handle, false, count, moved, 0});
  return 0;
}

int MemoryDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenFileState& state = it->second;
  const int n = ++state.writes;
  uint32_t accept = count;
  if (auto fault = write_faults_.find({handle, n}); fault != write_faults_.end()) {
    if (fault->second.error != 0) {
      calls_.push_back({handle, true, count, 0, fault->second.error});
      return fault->second.error;
    }
    accept = std::min(count, fault->second.accepted);
  }
  std::string& bytes = FileOf(state).bytes;
  if (bytes.size() < state.position + accept) bytes.resize(state.position + accept);
  if (accept > 0) std::memcpy(bytes.data() + state.position, buffer, accept);
  state.position += accept;
  moved = accept;
  calls_.push_back({handle, true, count, moved, 0});
  return 0;
}

int MemoryDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenFileState& state = it->second;
  const int64_t base = origin == SeekOrigin::kStart ? 0
                       : origin == SeekOrigin::kEnd
                           ? static_cast<int64_t>(FileOf(state).bytes.size())
                           : static_cast<int64_t>(state.position);
  const int64_t at = base + distance;
  if (at < 0) return err::kAccessDenied;
  state.position = static_cast<uint32_t>(at);
  position = state.position;
  return 0;
}

int MemoryDisk::CloseFile(Handle handle) {
  return open_.erase(handle) != 0 ? 0 : err::kInvalidHandle;
}

int MemoryDisk::GetFileAttributes(std::string_view name, uint16_t& attributes) {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return err::kFileNotFound;
  attributes = it->second.attributes;
  return 0;
}

int MemoryDisk::SetFileAttributes(std::string_view name, uint16_t attributes) {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return err::kFileNotFound;
  it->second.attributes = attributes;
  return 0;
}

int MemoryDisk::SetFileTimes(Handle handle, const FileTimes& times) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  FileOf(it->second).times = times;
  return 0;
}

int MemoryDisk::CreateReplacement(std::string_view name, Handle& handle) {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return err::kFileNotFound;
  if (it->second.attributes & attr::kReadOnly) return err::kAccessDenied;
  handle = next_handle_++;
  OpenFileState state;
  state.name = std::string(name);
  state.replacement = true;
  state.pending.attributes = it->second.attributes;
  open_[handle] = std::move(state);
  return 0;
}

int MemoryDisk::FlushFile(Handle handle) {
  if (!open_.count(handle)) return err::kInvalidHandle;
  if (auto fault = flush_faults_.find(handle); fault != flush_faults_.end()) return fault->second;
  return 0;
}

int MemoryDisk::CommitReplacement(Handle handle) {
  auto it = open_.find(handle);
  if (it == open_.end() || !it->second.replacement) return err::kInvalidHandle;
  OpenFileState state = std::move(it->second);
  open_.erase(it);
  if (auto fault = commit_faults_.find(handle); fault != commit_faults_.end()) return fault->second;
  auto file = files_.find(state.name);
  if (file == files_.end()) return err::kFileNotFound;
  state.pending.attributes = file->second.attributes;
  file->second = std::move(state.pending);
  return 0;
}

int MemoryDisk::DeleteFile(std::string_view name) {
  return files_.erase(std::string(name)) != 0 ? 0 : err::kFileNotFound;
}

Unpacked UnpackInMemory(std::string_view file) {
  MemoryDisk disk;
  disk.AddFile("SOURCE", file).AddFile("TARGET", "");
  const Handle source = disk.Open("SOURCE");
  const Handle target = disk.Open("TARGET", OpenAction::kTruncateExisting);
  HeapMemory memory;
  const uint16_t result = UnpackModule(disk, memory, source, target);
  return {result, disk.Contents("TARGET")};
}

}  // namespace vexa::testing
