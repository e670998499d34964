// vexafix's command line: the machine directory and the ways of running the
// same installer (interactive, preview, undo, unattended with answers).
// Every argument is checked before any is acted on, so a typo is never
// hidden behind another option.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vexa {

enum class RunMode {
  kInteractive,  // the installer at a terminal
  kPreview,      // what a run would do, writing nothing
  kUndo,         // put back what the last run changed
  kAnswers,      // unattended, every answer from a file
  kHelp,
  kVersion,
};

struct CommandLine {
  RunMode mode = RunMode::kInteractive;
  std::string machine_dir = ".";
  // --answers FILE
  std::string answers_file;
  // Output without a terminal: plain text lines, or JSON.
  bool plain = false;
  bool json = false;
  // --undo --force: put back also what changed since the run.
  bool force = false;
  // --preview: the drives to process after C: ("" for none), when given,
  // and the directories to bypass, as typed (X:\PATH).
  bool drives_given = false;
  std::string drives;
  std::vector<std::string> bypasses;
};

// The usage text of --help.
extern const char kUsage[];

// Parses argv[1..]; the error is one line, ending in "(see vexafix --help)".
std::expected<CommandLine, std::string> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vexa
