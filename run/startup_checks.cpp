#include "run/startup_checks.h"

namespace vexa {

void DetectDisplay(Run& run) {
  const MachineInfo& machine = run.platform.machine;
  DisplayCodes& codes = run.display;
  codes.adapter_type = machine.adapter_type;
  codes.display_type = machine.display_type;
  codes.adapter_memory = machine.adapter_memory;
  codes.machine_model = machine.machine_model;
  codes.machine_submodel = machine.machine_model == 0xFC ? machine.machine_submodel : 0;
}

// Not built yet: every check passes.
void StartUpChecks(Run& run) { (void)run; }

}  // namespace vexa
