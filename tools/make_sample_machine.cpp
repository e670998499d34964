// make_sample_machine DIR: writes a complete sample machine for trying the
// installer into DIR, which must be missing, empty or an earlier sample
// machine.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "tools/sample_machine.h"

namespace {

constexpr char kUsage[] =
    "usage: make_sample_machine DIR   write a sample machine to DIR, which must be missing,\n"
    "                                 empty or an earlier sample machine (replaced whole)\n";

int Fail(const std::string& why) {
  // The whole message passes through ShowableText here, so paths and exception texts need no
  // treatment of their own by the callers.
  std::fprintf(stderr, "make_sample_machine: %s\n", vexa::ShowableText(why).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is read only when exactly one argument was given. Otherwise arg stays empty, so "-h
  // extra" prints the usage to stderr and returns 1.
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "-h" || arg == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A leading dash is refused so that a mistyped option never becomes a directory name; "./-x"
  // still reaches such a directory.
  if (argc != 2 || arg.empty() || arg.starts_with("-")) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  try {
    vexa::WriteSampleMachine(argv[1]);
  } catch (const vexa::NotASampleMachine& e) {
    // Handlers are tried in order, so this one stands before the more general ones to keep its own
    // message.
    return Fail(e.path1().string() +
                " is not empty and holds no sample machine; it is never replaced (give a new or "
                "empty directory)");
  } catch (const std::filesystem::filesystem_error& e) {
    return Fail("cannot write " + e.path1().string() + ": " + e.code().message());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}
