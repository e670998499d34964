// The installer's own code on a whole drive: one complete run of the
// program, in this process, on a machine directory, with the operator's
// answers scripted (no bypass, nothing else is asked) and a virtual clock,
// so the pause after the drive costs nothing. Prints the exit code, the
// time the run took and the process's peak resident memory. The run keeps
// what it changes for an undo, as vexafix does, unless --no-keeping.
//
//   vexa_drive_bench [--no-keeping] MACHINE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "platform/clock.h"
#include "platform/host_disk.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "run/driver.h"

namespace {

// The operator's keys, one after another.
class Answers final : public vexa::KeySource {
 public:
  explicit Answers(std::string keys) : keys_(keys.begin(), keys.end()) {}
  vexa::Key WaitKey() override {
    if (keys_.empty()) return vexa::Key{27, 1};  // no answer left: Esc
    const vexa::Key key{static_cast<uint8_t>(keys_.front()), 0};
    keys_.pop_front();
    return key;
  }
  void Discard() override {}

 private:
  std::deque<char> keys_;
};

class VirtualClock final : public vexa::Clock {
 public:
  void Sleep(uint32_t milliseconds) override { now_ += milliseconds; }
  uint64_t NowMs() override { return now_; }

 private:
  uint64_t now_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool keeping = !(argc == 3 && std::string(argv[1]) == "--no-keeping");
  if (argc != 2 && keeping) {
    std::fprintf(stderr, "usage: vexa_drive_bench [--no-keeping] MACHINE\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  auto info = vexa::LoadMachineInfo(dir);
  if (!info) {
    std::fprintf(stderr, "vexa_drive_bench: %s\n", info.error().c_str());
    return 1;
  }
  vexa::HostDiskOptions options;
  options.keep_for_undo = keeping;
  auto disk = vexa::HostDisk::Open(dir, info->codepage, options);
  if (!disk) {
    std::fprintf(stderr, "vexa_drive_bench: %s\n", disk.error().c_str());
    return 1;
  }
  vexa::Screen screen;
  // The install question, the title, no bypass and sure, the completion
  // box and the final instructions.
  Answers keys("y\rny\r\r");
  vexa::NullDisplay display;
  vexa::HeapMemory memory;
  VirtualClock clock;
  vexa::CodePageCountry country(info->codepage);
  vexa::Platform platform{screen, keys, display, **disk, memory, clock, country, *info};
  const auto start = std::chrono::steady_clock::now();
  const int code = vexa::RunProgram(platform);
  (*disk)->FinishKeeping(code);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("exit %d\nseconds %.3f\npeak_rss_kb %ld\ndirectory_reads %llu\n", code, seconds,
              usage.ru_maxrss, static_cast<unsigned long long>((*disk)->DirectoryReads()));
  return code;
}
