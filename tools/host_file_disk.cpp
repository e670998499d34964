/*
 * Serves the Disk interface from POSIX descriptors, each kept in a map entry under a handle number
 * of its own. A handle comes from OpenFile or Adopt with tracking and gathering off; TrackReads,
 * TrackWrites and GatherWrites turn them on and should come before the traffic they are to cover.
 * ReadFile and WriteFile then keep the counts, CRCs and errno values in that entry. CloseFile
 * discards the entry, so a caller flushes and collects those results first.
 */
#include "tools/host_file_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "tools/pack_module.h"

namespace vexa::tools {
namespace {

// The fallback names the operation that failed, so an errno without a case here, such as EIO,
// becomes a read fault from ReadFile but a write fault from WriteFile.
int ErrorFromErrno(int e, int fallback) {
  switch (e) {
    case ENOENT:
      return err::kFileNotFound;
    case ENOTDIR:
      return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return err::kAccessDenied;
    case EMFILE:
    case ENFILE:
      return err::kTooManyOpenFiles;
    case ENAMETOOLONG:
      return err::kFilenameTooLong;
    default:
      return fallback;
  }
}

}  // namespace

HostFileDisk::~HostFileDisk() {
  // Only closes what is still open: bytes gathered but not flushed are dropped, as in CloseFile.
  for (auto& [handle, file] : open_) ::close(file.fd);
}

// Numbers only count up and are not reused after a close, so a stale handle is reported as invalid
// instead of reaching another file.
Handle HostFileDisk::Adopt(int fd) {
  const Handle handle = next_++;
  open_[handle].fd = fd;
  return handle;
}

void HostFileDisk::TrackWrites(Handle handle) {
  auto it = open_.find(handle);
  if (it != open_.end()) it->second.track = true;
}

uint64_t HostFileDisk::written(Handle handle) const {
  auto it = open_.find(handle);
  return it == open_.end() ? 0 : it->second.written;
}

uint32_t HostFileDisk::written_crc(Handle handle) const {
  auto it = open_.find(handle);
  return it == open_.end() ? 0 : it->second.crc;
}

void HostFileDisk::TrackReads(Handle handle, size_t head_size) {
  auto it = open_.find(handle);
  if (it == open_.end()) return;
  it->second.track_reads = true;
  it->second.head_size = head_size;
}

// The reference points into the map entry: opening other files leaves it valid, closing this
// handle does not. An unknown handle gets a shared empty record.
const HostFileDisk::Reads& HostFileDisk::reads(Handle handle) const {
  static const Reads kNone;
  auto it = open_.find(handle);
  return it == open_.end() ? kNone : it->second.reads;
}

void HostFileDisk::GatherWrites(Handle handle, size_t size) {
  auto it = open_.find(handle);
  // A gather size of 0 is how WriteFile recognises direct writing, so a request for 0 changes
  // nothing.
  if (it == open_.end() || size == 0) return;
  it->second.gather_size = size;
  it->second.gathered.reserve(size);
}

int HostFileDisk::WriteOut(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file takes less than asked only when it is full.
    if (n == 0) return ENOSPC;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

int HostFileDisk::FlushWrites(Handle handle) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenHandle& file = it->second;
  // The first error sticks: after a failure nothing more is written here, and each later flush
  // returns the same error.
  if (file.write_errno == 0 && !file.gathered.empty()) {
    file.write_errno = WriteOut(file.fd, file.gathered.data(), file.gathered.size());
    file.gathered.clear();
  }
  return file.write_errno == 0 ? 0 : ErrorFromErrno(file.write_errno, err::kWriteFault);
}

int HostFileDisk::write_error(Handle handle) const {
  auto it = open_.find(handle);
  return it == open_.end() ? 0 : it->second.write_errno;
}

int HostFileDisk::OpenFile(std::string_view name, OpenAction action, Access access,
                           Handle& handle) {
  int flags = O_CLOEXEC;
  flags |= access == Access::kReadDenyAll ? O_RDONLY : O_RDWR;
  if (action == OpenAction::kTruncateExisting) flags |= O_TRUNC;
  // Without O_CREAT a missing file is an error, even when the action is to truncate.
  const int fd = ::open(std::string(name).c_str(), flags);
  if (fd < 0) return ErrorFromErrno(errno, err::kFileNotFound);
  handle = Adopt(fd);
  return 0;
}

int HostFileDisk::ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenHandle& file = it->second;
  // A pipe or a terminal may deliver less than asked before its end; the
  // installer takes a short block as the end of the file.
  auto* at = static_cast<uint8_t*>(buffer);
  while (moved < count) {
    const ssize_t n = ::read(file.fd, at + moved, count - moved);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (file.track_reads) file.reads.error = errno;
      return ErrorFromErrno(errno, err::kReadFault);
    }
    if (n == 0) break;
    moved += static_cast<uint32_t>(n);
  }
  if (file.track_reads) {
    Reads& reads = file.reads;
    // The head fills first and the rest goes to the CRC. With a head size of 64, a first read of
    // 100 bytes puts 64 in the head and 36 in the count and CRC; later reads add nothing to the
    // head.
    const size_t to_head = std::min<size_t>(moved, file.head_size - reads.head.size());
    reads.head.insert(reads.head.end(), at, at + to_head);
    reads.after_head += moved - to_head;
    reads.crc = pack::Crc32({at + to_head, moved - to_head}, reads.crc);
  }
  return 0;
}

int HostFileDisk::WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) {
  moved = 0;
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  OpenHandle& file = it->second;
  const auto* at = static_cast<const uint8_t*>(buffer);
  // A full disk is a write that took fewer bytes, as the installer expects
  // it; anything else is a failed write.
  const auto full = [](int e) { return e == ENOSPC || e == EDQUOT; };
  if (file.gather_size == 0) {
    while (moved < count) {
      const ssize_t n = ::write(file.fd, at + moved, count - moved);
      if (n < 0) {
        if (errno == EINTR) continue;
        file.write_errno = errno;
        if (full(errno)) break;
        return ErrorFromErrno(errno, err::kWriteFault);
      }
      moved += static_cast<uint32_t>(n);
    }
  } else {
    // Older bytes must go out before newer ones to keep file order. With a gather size of 4096 and
    // 4000 bytes held, a write of 200 sends the 4000 and then holds the 200; a write of 5000 sends
    // the 4000 and then goes straight out itself.
    if (file.write_errno == 0 && file.gathered.size() + count > file.gather_size) {
      file.write_errno = WriteOut(file.fd, file.gathered.data(), file.gathered.size());
      file.gathered.clear();
    }
    if (file.write_errno == 0 && count >= file.gather_size) {
      file.write_errno = WriteOut(file.fd, at, count);
    } else if (file.write_errno == 0) {
      file.gathered.insert(file.gathered.end(), at, at + count);
    }
    if (file.write_errno != 0 && !full(file.write_errno)) {
      return ErrorFromErrno(file.write_errno, err::kWriteFault);
    }
    // On a full disk moved stays 0 and the call still returns 0, which is the short write the
    // caller looks for.
    if (file.write_errno == 0) moved = count;
  }
  // Covers only the bytes reported as moved. When gathering, that includes bytes still held in
  // memory, so the totals describe the file only once FlushWrites has succeeded.
  if (file.track) {
    file.written += moved;
    file.crc = pack::Crc32({at, moved}, file.crc);
  }
  return 0;
}

int HostFileDisk::SeekFile(Handle handle, int32_t distance, SeekOrigin origin, uint32_t& position) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  const int whence = origin == SeekOrigin::kStart ? SEEK_SET
                     : origin == SeekOrigin::kEnd ? SEEK_END
                                                  : SEEK_CUR;
  const off_t at = ::lseek(it->second.fd, distance, whence);
  if (at < 0) return err::kAccessDenied;
  position = static_cast<uint32_t>(at);
  return 0;
}

int HostFileDisk::CloseFile(Handle handle) {
  auto it = open_.find(handle);
  if (it == open_.end()) return err::kInvalidHandle;
  const int rc = ::close(it->second.fd);
  // The entry goes even when close fails, so the handle cannot be closed twice.
  open_.erase(it);
  return rc == 0 ? 0 : err::kWriteFault;
}

}  // namespace vexa::tools
