// The installer's decoder over bytes already in memory, for the delivery
// tools' own questions about a module: does it decode, to what, and is what
// it decodes to itself a packed module.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vexa::tools {

struct MemoryDecode {
  uint16_t result = 0;  // as UnpackModule gives it
  uint64_t size = 0;    // bytes written
  uint32_t crc = 0;     // their CRC-32
};

// Runs UnpackModule over `staged` as the installer would over a staged file.
MemoryDecode DecodeInMemory(std::span<const uint8_t> staged);

// Whether `bytes` are a packed module: they begin with the signature and
// either unpack cleanly or carry a header that vexapack wrote (a damaged
// packed module is still one). A plain file that merely begins with the
// signature is none.
bool IsPackedModule(std::span<const uint8_t> bytes);

}  // namespace vexa::tools
