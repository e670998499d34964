// The packed module decoder: unpacks a staged module that begins with the
// PackedModule signature into its target, or copies any other file as it is.
#pragma once

#include <cstdint>

#include "platform/disk.h"
#include "platform/memory.h"

namespace vexa {

// The two signature bytes at offset 0 (the little-endian value 0x96A5) and
// the offset of the code stream after the header.
inline constexpr uint8_t kPackedSignature0 = 0xA5;
inline constexpr uint8_t kPackedSignature1 = 0x96;
inline constexpr uint32_t kPackedHeaderSize = 23;

// Results; each is also the number of the message that reports it.
namespace unpack {
inline constexpr uint16_t kDone = 0;
inline constexpr uint16_t kNoWorkArea = 53;
inline constexpr uint16_t kSourceError = 54;  // a read failed, or the stream is corrupt
inline constexpr uint16_t kTargetError = 56;
inline constexpr uint16_t kDiskFull = 112;
}  // namespace unpack

// Moves the whole of `source` (open for reading, at its start) into `target`
// (open for writing, empty). Neither file is seeked or closed. The dictionary
// and both buffers live in one block of `memory` for the length of the call.
uint16_t UnpackModule(Disk& disk, Memory& memory, Handle source, Handle target);

}  // namespace vexa
