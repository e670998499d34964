// vexafix: the fix installer, started by the operator in a terminal.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host_disk.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "run/driver.h"

namespace {

constexpr char kUsage[] =
    "Usage: vexafix [--machine DIR]\n"
    "\n"
    "The ZOR Vexa Platform Line Remedial Patchwork Facility: checks the machine,\n"
    "replaces every copy of every staged fix module on its drives, keeps the fix\n"
    "log, updates service levels, cleans up and hands off.\n"
    "\n"
    "The machine is a directory (default: the current one) whose drives are\n"
    "DIR/dosdevices/c:, DIR/dosdevices/a: and so on, each a directory or a\n"
    "symlink to one; DIR/machine.conf may give the display, machine and code\n"
    "page codes. It runs full screen in a terminal of at least 80x25.\n"
    "\n"
    "Options:\n"
    "  --machine DIR  the machine directory\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit codes: 0 the run completed, 1 cancelled or ended by an error,\n"
    "2 the operator said that no fix is being installed.\n";

int Fail(const std::string& reason) {
  // The reason may carry a typed argument or a path: nothing in it may
  // reach the terminal as a control sequence.
  std::fprintf(stderr, "vexafix: %s\n", vexa::ShowableText(reason).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string machine_dir = ".";
  bool machine_given = false;
  bool help = false;
  bool version = false;
  // Every argument is checked before any is acted on, so a typo is never
  // hidden behind --help.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--machine" || arg.starts_with("--machine=")) {
      // Which of two machines was meant cannot be guessed.
      if (machine_given) return Fail("--machine is given twice (see vexafix --help)");
      machine_given = true;
      if (arg != "--machine") {
        machine_dir = arg.substr(std::strlen("--machine="));
      } else if (i + 1 < argc) {
        machine_dir = argv[++i];
      } else {
        return Fail("--machine needs a directory (see vexafix --help)");
      }
    } else {
      return Fail("unknown argument '" + vexa::ShowableText(arg, 40) + "' (see vexafix --help)");
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::puts("vexafix 1.10");
    return 0;
  }
  if (machine_dir.empty()) return Fail("--machine needs a directory (see vexafix --help)");

  auto machine = vexa::LoadMachineInfo(machine_dir);
  if (!machine) return Fail(machine.error());
  auto disk = vexa::HostDisk::Open(machine_dir, machine->codepage);
  if (!disk) return Fail(disk.error());

  vexa::Screen screen;
  auto terminal = vexa::Terminal::Open(screen, machine->codepage);
  if (!terminal) return Fail(terminal.error());

  vexa::HeapMemory memory;
  vexa::CodePageCountry country(machine->codepage);
  // The terminal times the pauses too, so a resize during one is redrawn
  // at once.
  vexa::Terminal& tty = **terminal;
  vexa::Platform platform{screen, tty, tty, **disk, memory, tty, country, *machine};
  const int code = vexa::RunProgram(platform);
  terminal->reset();  // gives the terminal back before the process ends
  return code;
}
