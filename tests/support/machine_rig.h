// One run's state over a HostDisk on a TestMachine, for calling a phase's
// operations directly: the machine's drives are real, the rest are doubles.
#pragma once

#include <memory>
#include <stdexcept>

#include "platform/host_disk.h"
#include "platform/platform.h"
#include "run/run.h"
#include "tests/support/fake_country.h"
#include "tests/support/scripted_keys.h"
#include "tests/support/test_machine.h"

namespace vexa::testing {

struct MachineRig {
  explicit MachineRig(TestMachine& m, HostDiskOptions options = {})
      : machine(m), host(OpenHost(m, options)) {}

  static std::unique_ptr<HostDisk> OpenHost(TestMachine& m, HostDiskOptions options) {
    auto opened = HostDisk::Open(m.dir(), 437, options);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  TestMachine& machine;
  std::unique_ptr<HostDisk> host;
  Screen screen;
  ScriptedKeys keys{&screen};
  NullDisplay display;
  RefusingMemory memory;
  VirtualClock clock;
  FakeCountry country = FakeCountry::SingleByte();
  Platform platform{screen, keys, display, *host, memory, clock, country, MachineInfo{}};
  Run run{platform};
};

}  // namespace vexa::testing
