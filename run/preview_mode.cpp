/*
 * Checks the preview's arguments against themselves and then against the machine, and afterwards
 * drives the real installer over a disk that writes nothing. Bad input ends in a one-line error
 * before the run starts. Otherwise the options become an Answers, from which a key source answers
 * the run, while a PreviewReport listens to its events. RunProgram then goes through the same
 * phases as an interactive run, and what was heard, joined with what the disk noted, is printed as
 * text or JSON.
 */
#include "run/preview_mode.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/host_disk.h"
#include "platform/host_names.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/preview_disk.h"
#include "platform/screen.h"
#include "run/answers.h"
#include "run/driver.h"
#include "run/modes.h"
#include "run/preview_report.h"

namespace vexa {

namespace {

// The run's pauses take no time: a preview has nobody to pause for.
class PreviewClock final : public Clock {
 public:
  // Adds the time without waiting, so code that sleeps and then reads the clock still sees it move
  // on.
  void Sleep(uint32_t milliseconds) override { now_ms_ += milliseconds; }
  uint64_t NowMs() override { return now_ms_; }

 private:
  uint64_t now_ms_ = 0;
};

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Plain ASCII ranges, whatever the locale: a byte from 0x80 up is refused as a drive letter.
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string DriveName(char letter) {
  return std::string(1, letter) + ":";
}

// --drives: letters, each perhaps with its colon, perhaps apart by blanks or
// commas ("DE", "d: e:", "D,E"); "" is no drive at all.
std::expected<std::set<char>, std::string> DriveLetters(const std::string& text) {
  // A set, so a letter named twice counts once.
  std::set<char> letters;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == ',') continue;
    if (!IsLetter(c)) {
      return std::unexpected("--drives: '" + text.substr(i, 1) + "' is no drive letter");
    }
    const char letter = Upper(c);
    // Takes the one colon that belongs to this letter: "D:E" gives D and E. In "D::" the second
    // colon reaches the letter test and is refused.
    if (i + 1 < text.size() && text[i + 1] == ':') ++i;
    if (letter == 'C') {
      return std::unexpected("--drives: drive C: is always processed; name the drives after it");
    }
    // With C handled above, A and B are what is left to refuse here.
    if (letter < 'D') {
      return std::unexpected("--drives: drive " + DriveName(letter) +
                             " is never offered (the run offers drives D: to Z:)");
    }
    letters.insert(letter);
  }
  return letters;
}

// A --bypass argument: its drive and the path as the operator would type it.
struct Bypass {
  char drive = 'C';
  std::string typed;
};

std::expected<std::vector<Bypass>, std::string> Bypasses(const std::vector<std::string>& args) {
  std::vector<Bypass> bypasses;
  for (const std::string& arg : args) {
    // The length is tested first, as the other tests index the string. Four characters are the
    // least: "D:\" alone has three and names no subdirectory.
    if (arg.size() < 4 || !IsLetter(arg[0]) || arg[1] != ':' || arg[2] != '\\') {
      return std::unexpected("--bypass: '" + arg + "' is not X:\\PATH, a subdirectory of a drive");
    }
    const char drive = Upper(arg[0]);
    for (const Bypass& earlier : bypasses) {
      // Compared after upper-casing, so "d:\ONE" and "D:\TWO" clash.
      if (earlier.drive == drive) {
        return std::unexpected("--bypass: drive " + DriveName(drive) +
                               " is given twice (one subdirectory for each drive)");
      }
    }
    bypasses.push_back(Bypass{drive, arg});
  }
  return bypasses;
}

// The drives the run offers after C:, in order: each present one, up to
// the first letter without a drive or a medium, where the offers end.
std::vector<char> OfferedDrives(Disk& disk, char& first_missing) {
  std::vector<char> offered;
  // Stays 0 when D: to Z: are all present.
  first_missing = 0;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    PathFacts facts;
    if (disk.ExaminePath(DriveName(letter) + "\\", facts) != 0 || !facts.directory) {
      first_missing = letter;
      break;
    }
    offered.push_back(letter);
  }
  return offered;
}

}  // namespace

// Each check returns through refuse, which leaves the report empty and sets the error;
// RunPreviewMode tells the two outcomes apart by that error.
PreviewOutput RunPreview(const CommandLine& line) {
  PreviewOutput output;
  const auto refuse = [&](std::string reason) {
    output.code = 1;
    output.error = std::move(reason);
    return output;
  };
  // What the arguments say on their own, before the machine is looked at.
  std::set<char> named;
  if (line.drives_given) {
    // An empty text gives an empty set, which together with drives_given means that C: alone is
    // processed.
    auto letters = DriveLetters(line.drives);
    if (!letters) return refuse(letters.error());
    named = std::move(*letters);
  }
  auto bypasses = Bypasses(line.bypasses);
  if (!bypasses) return refuse(bypasses.error());

  auto machine = LoadMachineInfo(line.machine_dir);
  if (!machine) return refuse(machine.error());
  auto opened = HostDisk::Open(line.machine_dir, machine->codepage);
  if (!opened) return refuse(opened.error());
  HostDisk& host = **opened;

  // The drives, as the run would offer them.
  char first_missing = 0;
  const std::vector<char> offered = OfferedDrives(host, first_missing);
  for (const char letter : named) {
    // Say D:, E: and G: exist and F: does not. Naming F: is answered with "has no drive"; naming
    // G:, which can be examined, with "no drive after E:, as the machine has no F:".
    if (std::find(offered.begin(), offered.end(), letter) != offered.end()) continue;
    PathFacts facts;
    const int rc = host.ExaminePath(DriveName(letter) + "\\", facts);
    // The first test also catches a root that could be examined but is no directory, where rc is
    // 0.
    if (letter == first_missing || rc != 0) {
      return refuse("--drives: the machine has no drive " + DriveName(letter) +
                    (rc == err::kNotReady ? " with a medium in it" : ""));
    }
    // first_missing cannot be 0 here: that would mean D: to Z: were all offered, and the letter
    // would have been found above.
    return refuse("--drives: drive " + DriveName(letter) +
                  " is never offered (the run offers no drive after " +
                  DriveName(static_cast<char>(first_missing - 1)) + ", as the machine has no " +
                  DriveName(first_missing) + ")");
  }
  const std::set<char> processed =
      line.drives_given ? named : std::set<char>(offered.begin(), offered.end());

  // Each bypass as the bypass dialogue takes it: typed in the machine's
  // code page, upper-cased, a directory of its drive.
  const host::NameRules rules(machine->codepage);
  host::Converter to_page;
  if (!to_page.Open(machine->codepage == 932 ? "CP932" : "IBM437", "UTF-8")) {
    return refuse("the C library cannot convert UTF-8 to code page " +
                  std::to_string(machine->codepage));
  }
  Answers answers;
  answers.install = true;
  answers.install_given = true;
  answers.title_continue = true;
  answers.drives = processed;
  answers.read_only_replace = true;  // listed, as the run will ask
  answers.diskette_wait_seconds = 0;
  for (const Bypass& bypass : *bypasses) {
    // C: is not in the processed set, which starts at D:, so it is let through by name.
    if (bypass.drive != 'C' && !processed.count(bypass.drive)) {
      return refuse("--bypass: drive " + DriveName(bypass.drive) +
                    " is not processed (C: is, and " +
                    (line.drives_given ? std::string("the drives named with --drives")
                                       : std::string("the drives the run offers after it")) +
                    ")");
    }
    const auto in_page = to_page(bypass.typed);
    if (!in_page) {
      return refuse("--bypass: '" + bypass.typed + "' cannot be typed in code page " +
                    std::to_string(machine->codepage));
    }
    // NameRules, not the local Upper: in code page 932 the second byte of a pair can equal a
    // lower-case ASCII letter, and changing it would make another character.
    const std::string path = rules.Upper(*in_page);
    // The cast matters where char is signed: there a byte from 0x80 up is negative and would count
    // as below 0x20.
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7F; })) {
      return refuse("--bypass: '" + bypass.typed + "' holds a control character");
    }
    // Measured after the conversion, so it counts bytes in the machine's code page, two for a
    // double-byte character, and not the UTF-8 bytes typed.
    if (path.size() > host::kMaxPath) {
      return refuse("--bypass: '" + bypass.typed + "' is longer than " +
                    std::to_string(host::kMaxPath) + " characters");
    }
    if (path[3] == ' ') {
      // The dialogue refuses it: "Subdirectory must start with C:\subdirectory".
      return refuse("--bypass: '" + bypass.typed + "' has a blank where its subdirectory starts");
    }
    PathFacts facts;
    if (host.ExaminePath(path, facts) != 0 || !facts.directory) {
      return refuse("--bypass: '" + bypass.typed + "' is not a directory of drive " +
                    DriveName(bypass.drive));
    }
    if (facts.lineage.empty()) {
      return refuse("--bypass: '" + bypass.typed + "' is the drive's root, not a subdirectory");
    }
    // Nothing is overwritten here, as Bypasses lets through one path for each drive.
    answers.bypass[bypass.drive] = path;
  }

  // The run itself, on the real drives through a disk that writes nothing.
  PreviewDisk disk(host, machine->codepage, [&host](std::string_view dir, size_t& entries) {
    return host.CountEntries(dir, entries);
  });
  Screen screen;
  PreviewClock clock;
  AnswerKeys keys(answers, clock);
  NullDisplay display;
  HeapMemory memory;
  CodePageCountry country(machine->codepage);
  Platform platform{screen, keys, display, disk, memory, clock, country, *machine};
  PreviewReport report;
  std::string stopped_because;
  RunOptions options;
  options.events = &report;
  // Both need the Run itself: the report reads the current drive and the message insertions from
  // it as events arrive.
  options.attach = [&](Run& run) {
    keys.Attach(run);
    report.Attach(run);
  };
  options.stopped_because = &stopped_because;
  const int code = RunProgram(platform, options);

  // The Run was local to RunProgram and is gone by now, so Finish works from what was copied
  // during the events and from the disk.
  PreviewFindings findings = report.Finish(code, stopped_because, disk);
  findings.machine = line.machine_dir;
  findings.codepage = machine->codepage;
  // Not the run's own code: a run that ends at the request for the diskette returns 1, yet Finish
  // counts it as going through and gives 0.
  output.code = findings.exit_code;
  output.report = line.json ? JsonReport(findings) : PlainReport(findings);
  return output;
}

int RunPreviewMode(const CommandLine& line) {
  const PreviewOutput output = RunPreview(line);
  // A run that would stop has no error: its report still goes to standard output, with exit code
  // 1.
  if (!output.error.empty()) return FailLine(output.error);
  std::fputs(output.report.c_str(), stdout);
  std::fflush(stdout);
  return output.code;
}

}  // namespace vexa
