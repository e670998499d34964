// The bodies of the two fuzz targets, shared by the libFuzzer mains and by
// the ordinary test that replays the saved corpus and crash inputs. Each
// aborts (through Check) on a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::fuzz {

// What UnpackModule must leave, worked out the slow and obvious way from the
// rules of the format: explicit strings, a list for the leaf queue.
struct ModelOutcome {
  uint16_t result = 0;
  std::string written;
};
ModelOutcome ModelUnpack(std::string_view file);

// Feeds the bytes to UnpackModule as a source file (the first byte chooses
// whether a header is put in front) and compares with ModelUnpack.
void UnpackOne(const uint8_t* data, size_t size);

// Packs an input made from the bytes (the first byte chooses plain, runs or
// repetition, so that short inputs still fill and recycle the dictionary)
// and unpacks it again; the result must be the input.
void RoundTripOne(const uint8_t* data, size_t size);

}  // namespace vexa::fuzz
