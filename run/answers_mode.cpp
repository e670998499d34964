// --answers: the installer run unattended, every answer taken from a file
// and typed into the same dialogue an operator answers. At a terminal the
// screen is drawn as it always is; without one, or when asked, the run is
// written as lines (plain text or JSON) as it happens.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/host_disk.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/settings.h"
#include "platform/terminal.h"
#include "platform/terminal_kind.h"
#include "run/answers.h"
#include "run/driver.h"
#include "run/modes.h"
#include "run/transcript.h"

namespace vexa {

namespace {

enum class Output { kScreen, kPlain, kJson };

// The screen needs a terminal on both sides that can place its cursor;
// anything else gets the lines.
Output ChooseOutput(const CommandLine& line, const TerminalKind& kind) {
  if (line.json) return Output::kJson;
  if (line.plain) return Output::kPlain;
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1 || !kind.cursor_addressing) {
    return Output::kPlain;
  }
  return Output::kScreen;
}

// The machine's drives, for the check of the answers and for the run: the
// one place they are opened, and so the one place to say how.
std::expected<std::unique_ptr<HostDisk>, std::string> OpenMachineDisk(const CommandLine& line,
                                                                      const MachineInfo& machine) {
  // An unattended run keeps what it changes for an undo, as a run at the
  // keyboard does.
  HostDiskOptions options;
  options.keep_for_undo = true;
  return HostDisk::Open(line.machine_dir, machine.codepage, options);
}

// Each line goes out whole as soon as it is there, so whoever reads the
// output sees the run's progress.
void WriteLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int RunAnswersMode(const CommandLine& line) {
  auto machine = LoadMachineInfo(line.machine_dir);
  if (!machine) return FailLine(machine.error());
  auto text = ReadSettingsFile(line.answers_file);
  if (!text) return FailLine(text.error());
  if (!*text) return FailLine("the answers file " + line.answers_file + " does not exist");
  auto parsed = ParseAnswers(line.answers_file, **text, machine->codepage);
  if (!parsed) return FailLine(parsed.error());
  auto disk = OpenMachineDisk(line, *machine);
  if (!disk) return FailLine(disk.error());
  auto answers = CheckAnswers(*parsed, **disk);
  if (!answers) return FailLine(line.answers_file + ": " + answers.error());

  const TerminalKind kind = DescribeTerminal(std::getenv("TERM"), std::getenv("NO_COLOR"));
  const Output output = ChooseOutput(line, kind);
  Screen screen;
  HeapMemory memory;
  CodePageCountry country(machine->codepage);
  std::string stopped_because;
  int code = 1;
  if (output == Output::kScreen) {
    auto terminal = Terminal::Open(screen, machine->codepage, kind);
    // As in a run typed at the keyboard (a terminal too small, say); the
    // lines would do without it.
    if (!terminal) return FailLine(terminal.error() + "; --plain writes the run as lines instead");
    Terminal& tty = **terminal;
    AnswerKeys keys(std::move(*answers), tty);
    Platform platform{screen, keys, tty, **disk, memory, tty, country, *machine};
    code = RunProgram(platform, {.attach = [&keys](Run& run) { keys.Attach(run); },
                                 .stopped_because = &stopped_because});
    terminal->reset();  // gives the terminal back before the reason is written
  } else {
    // A reader that goes away (a pipe closed early) does not stop the
    // run half way: what it writes then is lost, and the run goes on.
    ::signal(SIGPIPE, SIG_IGN);
    PlainTranscript plain(machine->codepage, WriteLine);
    JsonTranscript json(machine->codepage, WriteLine, &stopped_because);
    RunEvents& events = output == Output::kJson ? static_cast<RunEvents&>(json) : plain;
    RealClock clock;
    NullDisplay display;
    AnswerKeys keys(std::move(*answers), clock);
    Platform platform{screen, keys, display, **disk, memory, clock, country, *machine};
    code = RunProgram(platform, {.events = &events,
                                 .attach = [&keys](Run& run) { keys.Attach(run); },
                                 .stopped_because = &stopped_because});
  }
  (*disk)->FinishKeeping(code);
  if (!stopped_because.empty()) FailLine(stopped_because);
  return code;
}

}  // namespace vexa
