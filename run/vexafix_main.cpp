// vexafix: the fix installer, started by the operator in a terminal, or
// run otherwise (a preview, an undo, unattended) through the same code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host_disk.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "platform/terminal_kind.h"
#include "run/command_line.h"
#include "run/driver.h"
#include "run/modes.h"

namespace {

int RunInteractive(const vexa::CommandLine& line) {
  auto machine = vexa::LoadMachineInfo(line.machine_dir);
  if (!machine) return vexa::FailLine(machine.error());
  // What the run changes is kept, so that --undo can put it back.
  vexa::HostDiskOptions options;
  options.keep_for_undo = true;
  auto disk = vexa::HostDisk::Open(line.machine_dir, machine->codepage, options);
  if (!disk) return vexa::FailLine(disk.error());

  // The environment the installer reads: what the terminal is (its
  // terminfo entry found the way every terminal program finds it), and
  // whether the operator wants its colours.
  const vexa::TerminalKind kind =
      vexa::DescribeTerminal(std::getenv("TERM"), std::getenv("NO_COLOR"));
  vexa::Screen screen;
  auto terminal = vexa::Terminal::Open(screen, machine->codepage, kind);
  if (!terminal) return vexa::FailLine(terminal.error());

  vexa::HeapMemory memory;
  vexa::CodePageCountry country(machine->codepage);
  // The terminal times the pauses too, so a resize during one is redrawn
  // at once.
  vexa::Terminal& tty = **terminal;
  vexa::Platform platform{screen, tty, tty, **disk, memory, tty, country, *machine};
  const int code = vexa::RunProgram(platform);
  (*disk)->FinishKeeping(code);
  terminal->reset();  // gives the terminal back before the process ends
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto line = vexa::ParseCommandLine(args);
  if (!line) return vexa::FailLine(line.error());
  switch (line->mode) {
    case vexa::RunMode::kHelp:
      std::fputs(vexa::kUsage, stdout);
      return 0;
    case vexa::RunMode::kVersion:
      std::puts("vexafix 1.10");
      return 0;
    case vexa::RunMode::kPreview:
      return vexa::RunPreviewMode(*line);
    case vexa::RunMode::kUndo:
      return vexa::RunUndoMode(*line);
    case vexa::RunMode::kAnswers:
      return vexa::RunAnswersMode(*line);
    case vexa::RunMode::kInteractive:
      break;
  }
  return RunInteractive(*line);
}
