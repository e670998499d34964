// The services one run of the installer is given. main() wires the real
// Linux ones; tests wire doubles.
#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/disk.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/screen.h"

namespace vexa {

struct Platform {
  Screen& screen;
  KeySource& keys;
  Display& display;
  Disk& disk;
  Memory& memory;
  Clock& clock;
  Country& country;
  MachineInfo machine;
};

// The operating system's own text for message 112, the full disk.
std::string SystemDiskFullText();

}  // namespace vexa
