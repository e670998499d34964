// make_sample_machine DIR: writes a complete sample machine for trying the
// installer, replacing whatever DIR held.
#include <cstdio>
#include <exception>
#include <string_view>

#include "tools/sample_machine.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
    std::fprintf(stderr, "usage: make_sample_machine DIR\n");
    return 1;
  }
  try {
    vexa::WriteSampleMachine(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_machine: %s\n", e.what());
    return 1;
  }
  return 0;
}
