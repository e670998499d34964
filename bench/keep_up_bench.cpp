// What keeping the terminal up to date while the program works costs: a
// disk call straight to the disk and through the run's ProgressDisk, with
// the screen unchanged; a screen write with and without a console watching
// it. The display does nothing, so only the bookkeeping is timed.
//
//   vexa_keep_up_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/progress_disk.h"
#include "platform/screen.h"

namespace {

using namespace vexa;

// Answers every call at once, as cheaply as a disk can.
class InstantDisk final : public Disk {
 public:
  int OpenFile(std::string_view, OpenAction, Access, Handle&) override { return 0; }
  int ReadFile(Handle, void*, uint32_t, uint32_t& moved) override {
    moved = 0;
    return 0;
  }
  int WriteFile(Handle, const void*, uint32_t count, uint32_t& moved) override {
    moved = count;
    return 0;
  }
  int SeekFile(Handle, int32_t, SeekOrigin, uint32_t& position) override {
    position = 0;
    return 0;
  }
  int CloseFile(Handle) override { return 0; }
  int GetFileAttributes(std::string_view, uint16_t& attributes) override {
    attributes = 0;
    return 0;
  }
  int SetFileAttributes(std::string_view, uint16_t) override { return 0; }
  int SetFileTimes(Handle, const FileTimes&) override { return 0; }
  int DeleteFile(std::string_view) override { return 0; }
  int RemoveDirectory(std::string_view) override { return 0; }
  int ChangeDirectory(std::string_view) override { return 0; }
  int SelectDrive(int) override { return 0; }
  int FindFirst(std::string_view, uint16_t, FindRecord&, SearchHandle& search) override {
    search = 1;
    return 0;
  }
  int FindNext(SearchHandle, FindRecord&) override { return 0; }
  int FindClose(SearchHandle) override { return 0; }
  int ExaminePath(std::string_view, PathFacts&) override { return 0; }
  int CreateReplacement(std::string_view, Consent, Handle& handle, FileId&) override {
    handle = 1;
    return 0;
  }
  int FlushFile(Handle) override { return 0; }
  int CommitReplacement(Handle) override { return 0; }
  int ReleaseKeptRoom(std::string_view) override { return err::kDiskFull; }
};

class NoKeys final : public KeySource {
 public:
  Key WaitKey() override { return Key{}; }
  void Discard() override {}
};

struct Rig {
  Screen screen;
  NoKeys keys;
  NullDisplay display;
  RealClock clock;
  InstantDisk disk;
  Console console{screen, keys, display, clock, [](uint8_t) { return false; }};
  ProgressDisk progress{disk, console};
};

void BM_DiskCallDirect(benchmark::State& state) {
  Rig rig;
  Disk* disk = &rig.disk;
  // A call through the interface, as the program makes it.
  benchmark::DoNotOptimize(disk);
  char buffer[16];
  uint32_t moved = 0;
  for (auto _ : state) benchmark::DoNotOptimize(disk->ReadFile(1, buffer, sizeof buffer, moved));
}
BENCHMARK(BM_DiskCallDirect);

void BM_DiskCallKeepingUpScreenUnchanged(benchmark::State& state) {
  Rig rig;
  rig.console.Present();
  Disk* disk = &rig.progress;
  benchmark::DoNotOptimize(disk);
  char buffer[16];
  uint32_t moved = 0;
  for (auto _ : state) benchmark::DoNotOptimize(disk->ReadFile(1, buffer, sizeof buffer, moved));
}
BENCHMARK(BM_DiskCallKeepingUpScreenUnchanged);

// A module line's worth of text, written where nobody watches...
void BM_ModuleLineUnwatched(benchmark::State& state) {
  Screen screen;
  for (auto _ : state) {
    screen.SetCursorPosition(6, 0);
    screen.WriteTty("Replacing MODULE01.DLL to drive C: ");
  }
}
BENCHMARK(BM_ModuleLineUnwatched);

// ... and with the console asking the clock at each change.
void BM_ModuleLineWatched(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.screen.SetCursorPosition(6, 0);
    rig.screen.WriteTty("Replacing MODULE01.DLL to drive C: ");
  }
}
BENCHMARK(BM_ModuleLineWatched);

}  // namespace

BENCHMARK_MAIN();
