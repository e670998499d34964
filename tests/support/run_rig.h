// One run's state over test doubles, for calling a phase's operations
// directly without a whole program run: the screen, scripted keys watched at
// every wait, a disk that has nothing, a country double.
#pragma once

#include <vector>

#include "console/colours.h"
#include "platform/disk.h"
#include "platform/platform.h"
#include "run/run.h"
#include "tests/support/fake_country.h"
#include "tests/support/scripted_keys.h"

namespace vexa::testing {

// A disk without files: every operation fails as on an empty drive.
class NullDisk final : public Disk {
 public:
  int OpenFile(std::string_view, OpenAction, Access, Handle&) override {
    return err::kFileNotFound;
  }
  int ReadFile(Handle, void*, uint32_t, uint32_t& moved) override {
    moved = 0;
    return err::kInvalidHandle;
  }
  int WriteFile(Handle, const void*, uint32_t, uint32_t& moved) override {
    moved = 0;
    return err::kInvalidHandle;
  }
  int SeekFile(Handle, int32_t, SeekOrigin, uint32_t&) override { return err::kInvalidHandle; }
  int CloseFile(Handle) override { return err::kInvalidHandle; }
  int GetFileAttributes(std::string_view, uint16_t&) override { return err::kFileNotFound; }
  int SetFileAttributes(std::string_view, uint16_t) override { return err::kFileNotFound; }
  int SetFileTimes(Handle, const FileTimes&) override { return err::kInvalidHandle; }
  int DeleteFile(std::string_view) override { return err::kFileNotFound; }
  int RemoveDirectory(std::string_view) override { return err::kPathNotFound; }
  int ChangeDirectory(std::string_view) override { return err::kPathNotFound; }
  int SelectDrive(int) override { return err::kInvalidDrive; }
  int FindFirst(std::string_view, uint16_t, FindRecord&, SearchHandle&) override {
    return err::kNoMoreFiles;
  }
  int FindNext(SearchHandle, FindRecord&) override { return err::kNoMoreFiles; }
  int FindClose(SearchHandle) override { return err::kInvalidHandle; }
  int ExaminePath(std::string_view, PathFacts&) override { return err::kFileNotFound; }
  int CreateReplacement(std::string_view, Consent, Handle&, FileId&) override {
    return err::kFileNotFound;
  }
  int FlushFile(Handle) override { return err::kInvalidHandle; }
  int CommitReplacement(Handle) override { return err::kInvalidHandle; }
  int ReleaseKeptRoom(std::string_view) override { return err::kDiskFull; }
};

// Passes keys on from a script and keeps a copy of the screen and its
// cursor as they stood at each wait: what the operator saw while the
// program waited.
class WatchedKeys final : public KeySource {
 public:
  WatchedKeys(ScriptedKeys& script, const Screen& screen) : script_(script), screen_(screen) {}
  Key WaitKey() override {
    grids.push_back(screen_.visible());
    cursors.push_back(screen_.visible_cursor());
    return script_.WaitKey();
  }
  void Discard() override { script_.Discard(); }

  std::vector<CellGrid> grids;
  std::vector<CursorPosition> cursors;

 private:
  ScriptedKeys& script_;
  const Screen& screen_;
};

struct RunRig {
  explicit RunRig(uint16_t display_type = 4, FakeCountry c = FakeCountry::SingleByte())
      : country(std::move(c)) {
    run.display.display_type = display_type;
    run.scheme = ChooseColourScheme(display_type);
  }

  Screen screen;
  ScriptedKeys keys{&screen};
  WatchedKeys watched{keys, screen};
  NullDisplay display;
  NullDisk disk;
  RefusingMemory memory;
  VirtualClock clock;
  FakeCountry country;
  Platform platform{screen, watched, display, disk, memory, clock, country, MachineInfo{}};
  Run run{platform};
};

}  // namespace vexa::testing
