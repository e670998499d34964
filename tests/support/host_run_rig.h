// One run's state over the real disk of a TestMachine, for calling a late
// phase directly with what the earlier phases would have left behind (the
// patterns and the ServiceTag of the start-up checks, declined drives, a
// bypass path) and the pop-up screen the run works in. Every disk call goes
// through a FaultInjectingDisk, so a test can fail or watch any of them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "console/colours.h"
#include "platform/host_disk.h"
#include "platform/platform.h"
#include "run/run.h"
#include "tests/support/fake_country.h"
#include "tests/support/fault_disk.h"
#include "tests/support/scripted_keys.h"
#include "tests/support/test_machine.h"

namespace vexa::testing {

struct HostRunRig {
  explicit HostRunRig(const TestMachine& machine, std::string_view tag = "L10",
                      uint16_t display_type = 4)
      : host(OpenHost(machine)) {
    run.display.display_type = display_type;
    run.scheme = ChooseColourScheme(display_type);
    run.rpd_file_pattern = "C:\\ZORTEMP\\XR*.*";
    run.rpd_diskette_pattern = "A:\\XR*.001";
    run.service_tag = std::string(tag);
    run.insertions[4] = std::string(tag);
    screen.BeginPopUp();
  }

  // Runs the phase; the exit code it ended the program with, or -1 when it
  // returned.
  template <typename Phase>
  int Call(Phase phase) {
    try {
      phase(run);
    } catch (const ProgramExit& exit) {
      return exit.code;
    }
    return -1;
  }

  static std::unique_ptr<HostDisk> OpenHost(const TestMachine& machine) {
    auto opened = HostDisk::Open(machine.dir(), 437);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  Screen screen;
  ScriptedKeys keys{&screen};
  NullDisplay display;
  std::unique_ptr<HostDisk> host;
  FaultInjectingDisk disk{*host};
  RefusingMemory memory;
  VirtualClock clock;
  FakeCountry country = FakeCountry::SingleByte();
  Platform platform{screen, keys, display, disk, memory, clock, country, MachineInfo{}};
  Run run{platform};
};

}  // namespace vexa::testing
