/*
 * Hands each libFuzzer input to UnpackOne, which aborts on a finding.
 */
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::UnpackOne(data, size);
  return 0;
}
