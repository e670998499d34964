// The libFuzzer entry point of one target; the build names its body.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::VEXA_FUZZ_BODY(data, size);
  return 0;
}
