// Runs the whole installer in-process on a TestMachine with scripted keys, a
// virtual clock and refusable memory, then lets a test read both screens,
// the exit code and the files left behind.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/host_disk.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "run/driver.h"
#include "tests/support/fault_disk.h"
#include "tests/support/scripted_keys.h"
#include "tests/support/test_machine.h"

namespace vexa::testing {

// A display that tells a test each time the terminal would be brought up
// to date.
class WatchedDisplay final : public Display {
 public:
  void Present() override {
    if (on_present) on_present();
  }
  std::function<void()> on_present;
};

class Harness {
 public:
  explicit Harness(TestMachine& machine) : keys(&screen), machine_(machine) {}

  // Runs the program once; returns its exit code. Throws ScriptExhausted
  // when the program waits for more keys than scripted.
  int Run();

  // Runs the program in a child process and kills that with SIGKILL as
  // soon as the hooks, set on the fault-injecting disk, call `ready`.
  // Fails the test if the child ends in any other way.
  void RunKilledMidway(std::function<void(FaultInjectingDisk&, std::function<void()> ready)> hooks);

  // The visible screen as UTF-8, 25 rows with trailing blanks cut, joined by
  // '\n'; comparing whole screens as strings shows a fault at a glance.
  std::string ScreenText() const;
  std::string RowText(int row) const;
  Cell At(int row, int column) const { return screen.At(row, column); }
  // The attributes of `count` cells of a row, as hex bytes "07 0D ...".
  std::string Attrs(int row, int column, int count) const;
  // A screen's text as Screen::Text() gives it (code page bytes), made
  // readable as ScreenText() is.
  static std::string Readable(const std::string& screen_text);

  Screen screen;
  ScriptedKeys keys;
  VirtualClock clock;
  RefusingMemory memory;
  WatchedDisplay display;
  // When set, used instead of a HostDisk on the machine.
  Disk* disk_override = nullptr;
  // How the HostDisk on the machine is opened.
  HostDiskOptions disk_options;
  // When set, the HostDisk is wrapped in a FaultInjectingDisk that this
  // sets up before the run.
  std::function<void(FaultInjectingDisk&)> faults;
  // When set, used instead of the code page's country answers.
  Country* country_override = nullptr;
  // When set, used instead of the scripted keys.
  KeySource* keys_override = nullptr;
  // How the run is watched and answered.
  RunOptions options;

 private:
  TestMachine& machine_;
};

}  // namespace vexa::testing
