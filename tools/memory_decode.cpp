/*
 * Runs the installer's decoder over a byte span and keeps only the result code, length and CRC-32
 * of the output, not the output itself. UnpackModule reads and writes through a BufferDisk, which
 * serves the span on one handle and folds each write to the other into its totals. The
 * packed-module test falls back on such a run when the header does not settle the question.
 */
#include "tools/memory_decode.h"

#include <algorithm>
#include <cstring>

#include "platform/forwarding_disk.h"
#include "platform/memory.h"
#include "replace/unpack_module.h"
#include "tools/host_file_disk.h"
#include "tools/pack_module.h"

namespace vexa::tools {
namespace {

// Two handles of its own: one reads `source`, one counts what is written.
// Every other call goes to a disk that holds no files.
class BufferDisk final : public ForwardingDisk {
 public:
  static constexpr Handle kSource = 0xFFF1;
  static constexpr Handle kTarget = 0xFFF2;
  BufferDisk(Disk& none, std::span<const uint8_t> source) : ForwardingDisk(none), source_(source) {}
  MemoryDecode decoded;

  int ReadFile(Handle h, void* buffer, uint32_t count, uint32_t& moved) override {
    if (h != kSource) return ForwardingDisk::ReadFile(h, buffer, count, moved);
    // A read past the end is cut short and still succeeds: of 10 bytes, reads of 8 move 8, 2, then
    // 0.
    moved = static_cast<uint32_t>(std::min<size_t>(count, source_.size() - at_));
    std::memcpy(buffer, source_.data() + at_, moved);
    at_ += moved;
    return 0;
  }
  int WriteFile(Handle h, const void* buffer, uint32_t count, uint32_t& moved) override {
    if (h != kTarget) return ForwardingDisk::WriteFile(h, buffer, count, moved);
    decoded.size += count;
    // Continuing from the previous value makes the CRC independent of how the output is split into
    // writes.
    decoded.crc = pack::Crc32({static_cast<const uint8_t*>(buffer), count}, decoded.crc);
    moved = count;
    return 0;
  }

 private:
  std::span<const uint8_t> source_;
  size_t at_ = 0;
};

}  // namespace

MemoryDecode DecodeInMemory(std::span<const uint8_t> staged) {
  HostFileDisk none;
  BufferDisk disk(none, staged);
  HeapMemory memory;
  disk.decoded.result = UnpackModule(disk, memory, BufferDisk::kSource, BufferDisk::kTarget);
  return disk.decoded;
}

bool IsPackedModule(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != kPackedSignature0 || bytes[1] != kPackedSignature1) {
    return false;
  }
  return pack::ReadHeader(bytes).has_value() || DecodeInMemory(bytes).result == unpack::kDone;
}

}  // namespace vexa::tools
