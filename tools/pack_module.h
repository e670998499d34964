// The packer of delivery modules: the inverse of UnpackModule, and the
// header fields that let a person check a packed file without the installer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::pack {

// CRC-32 as zip and PNG use it (reflected polynomial 0xEDB88320); pass the
// previous value to continue over another piece.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The 21 header bytes after the signature, as this packer writes them. The
// installer never reads them.
struct PackHeader {
  uint32_t original_size = 0;
  uint32_t original_crc = 0;
  uint32_t stream_size = 0;
  uint32_t stream_crc = 0;
};

inline constexpr uint8_t kHeaderTag0 = 'V';
inline constexpr uint8_t kHeaderTag1 = 'X';
inline constexpr uint8_t kHeaderVersion = 1;
// The largest file that fits the installer's 32-bit sizes.
inline constexpr uint64_t kLargestModule = 0xFFFFFFFFu;

// How the input is divided into entries of the dictionary. Every division
// into entries that the decoder holds at that moment decodes to the same
// bytes; the number of codes differs.
enum class Parse {
  // The longest entry at every step.
  kGreedy,
  // The fewest codes over a few dozen bytes ahead, planned afresh as the
  // dictionary changes.
  kPlanned,
  // Both, keeping the shorter stream: never longer than kGreedy's.
  kShorter,
};

// Only the code stream: the codes and the end code, grouped two to three
// bytes, with the final group cut to two bytes when the end code opens it.
std::vector<uint8_t> PackStream(std::span<const uint8_t> data, Parse parse = Parse::kShorter);

// A whole packed module: signature, header, code stream. `data` must be
// smaller than kLargestModule.
std::vector<uint8_t> PackModule(std::span<const uint8_t> data, Parse parse = Parse::kShorter);

// The header of a packed module written by this packer, or nothing when the
// file is not packed or its header came from elsewhere (its own check sum
// does not match).
std::optional<PackHeader> ReadHeader(std::span<const uint8_t> file);

// What is wrong with a packed module against the header this packer wrote
// (`start` is at least its first 23 bytes), given its code stream's length
// and CRC-32 and what the stream decoded to; nothing when all agree or the
// header came from elsewhere.
std::optional<std::string> HeaderMismatch(std::span<const uint8_t> start, uint64_t stream_size,
                                          uint32_t stream_crc, uint64_t decoded_size,
                                          uint32_t decoded_crc);

}  // namespace vexa::pack
