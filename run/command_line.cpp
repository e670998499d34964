/*
 * Holds the help text and turns the argument list into a CommandLine. ParseCommandLine first takes
 * the arguments in any order, then applies the rules between options, which can only be judged
 * once all have been seen. It opens no file and does not examine the directory, drive letters or
 * paths it is given; they are passed on as text. The first refusal ends the parsing, and its
 * message closes with the pointer to --help.
 */
#include "run/command_line.h"

#include "platform/machine.h"

namespace vexa {

// The adjacent literals join into one string, so each needs its own "\n". The text states the same
// option rules that ParseCommandLine enforces, and a change to one needs the other.
const char kUsage[] =
    "Usage: vexafix [--machine DIR]\n"
    "       vexafix --preview [--machine DIR] [--drives LETTERS]\n"
    "                         [--bypass X:\\PATH ...] [--json]\n"
    "       vexafix --undo [--machine DIR] [--force]\n"
    "       vexafix --answers FILE [--machine DIR] [--plain | --json]\n"
    "\n"
    "The ZOR Vexa Platform Line Remedial Patchwork Facility: checks the machine,\n"
    "replaces every copy of every staged fix module on its drives, keeps the fix\n"
    "log, updates service levels, cleans up and hands off.\n"
    "\n"
    "The machine is a directory (default: the current one) whose drives are\n"
    "DIR/dosdevices/c:, DIR/dosdevices/a: and so on, each a directory or a\n"
    "symlink to one; DIR/machine.conf may give the display, machine and code\n"
    "page codes. It runs full screen in a terminal of at least 80x25; with\n"
    "--answers it needs none.\n"
    "\n"
    "Options:\n"
    "  --machine DIR      the machine directory\n"
    "  --preview          print what a run would do, and change nothing at all\n"
    "  --drives LETTERS   with --preview: the drives after C: the run would process\n"
    "                     (default: every drive it would offer; \"\" for none)\n"
    "  --bypass X:\\PATH   with --preview: the subdirectory to bypass on drive X:\n"
    "                     (once for each drive)\n"
    "  --undo             put back every file the last run changed, from what it\n"
    "                     kept (each replaced copy's old file, each service level\n"
    "                     file's bytes, in DIR/.vexafix-undo and hidden beside the\n"
    "                     copies until the next run); the fix log and the removed\n"
    "                     staging area stay as they are\n"
    "  --force            with --undo: put back also files changed since that run\n"
    "  --answers FILE     run unattended, every answer taken from FILE: install,\n"
    "                     title, bypass.X, drives, read_only, read_only.replace,\n"
    "                     read_only.keep, diskette_wait (key = value lines)\n"
    "  --plain            with --answers: write each line of the run as plain text\n"
    "                     as it comes, without drawing the screen (the default\n"
    "                     without a terminal, or on one that cannot show it)\n"
    "  --json             with --answers or --preview: write a JSON object a line\n"
    "                     instead\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n"
    "\n"
    "Exit codes: 0 the run completed, 1 cancelled or ended by an error,\n"
    "2 the operator said that no fix is being installed. With --preview: 0 the\n"
    "run would go through, 1 it would stop (the reason is printed). With --undo:\n"
    "0 when everything the last run changed was put back, 1 otherwise.\n";

namespace {

// Begins with a space because it is appended directly to the reason.
constexpr const char* kSeeHelp = " (see vexafix --help)";

}  // namespace

// `args` must not include the program's name: the loop starts at index 0 and refuses any word it
// does not know.
std::expected<CommandLine, std::string> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  // These flags serve only the checks here; the mode is set from them after the loop.
  bool machine_given = false;
  bool help = false;
  bool version = false;
  bool preview = false;
  bool undo = false;
  bool answers = false;
  const auto fail = [](const std::string& why) { return std::unexpected(why + kSeeHelp); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--option VALUE" or "--option=VALUE".
    const auto value_of = [&](std::string_view option, std::string& value) -> bool {
      // A separate value is the next argument, whatever it looks like, and moving `i` keeps the
      // loop from reading it as an option. False means that nothing follows.
      if (arg == option) {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
        return true;
      }
      // For "--drives=DE" the option has 8 characters, so the value starts at index 9. "--drives="
      // gives an empty string, which each caller judges for itself.
      value = arg.substr(option.size() + 1);
      return true;
    };
    const auto is = [&](std::string_view option) {
      // The character after the name must be "=", so "--machinery" is not taken for --machine. The
      // size test guards that index.
      return arg == option ||
             (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
    };
    if (arg == "--help" || arg == "-h") {
      // Only noted, so an unknown argument later in the list is still refused.
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (is("--machine")) {
      // Which of two machines was meant cannot be guessed.
      if (machine_given) return fail("--machine is given twice");
      machine_given = true;
      // value_of has to run first, as it fills the string that is then tested for being empty.
      if (!value_of("--machine", line.machine_dir) || line.machine_dir.empty()) {
        return fail("--machine needs a directory");
      }
    } else if (arg == "--preview") {
      preview = true;
    } else if (arg == "--undo") {
      undo = true;
    } else if (arg == "--force") {
      line.force = true;
    } else if (arg == "--plain") {
      line.plain = true;
    } else if (arg == "--json") {
      line.json = true;
    } else if (is("--answers")) {
      if (answers) return fail("--answers is given twice");
      answers = true;
      if (!value_of("--answers", line.answers_file) || line.answers_file.empty()) {
        return fail("--answers needs a file");
      }
    } else if (is("--drives")) {
      if (line.drives_given) return fail("--drives is given twice");
      line.drives_given = true;
      // Unlike the other options with a value, this one accepts an empty string, which stands for
      // no drives. drives_given tells that from an absent option.
      if (!value_of("--drives", line.drives)) return fail("--drives needs drive letters");
    } else if (is("--bypass")) {
      std::string path;
      if (!value_of("--bypass", path) || path.empty()) return fail("--bypass needs X:\\PATH");
      line.bypasses.push_back(path);
    } else {
      return fail("unknown argument '" + ShowableText(arg, 40) + "'");
    }
  }
  // Help goes before version, and both return ahead of the rules below, so "--help --force" shows
  // the help.
  if (help) {
    line.mode = RunMode::kHelp;
    return line;
  }
  if (version) {
    line.mode = RunMode::kVersion;
    return line;
  }
  // Each bool adds 0 or 1, so a sum of 2 or 3 means conflicting modes. With a sum of 0 the mode
  // keeps the default of CommandLine.
  if (preview + undo + answers > 1) {
    return fail("--preview, --undo and --answers are ways of running that exclude each other");
  }
  if (preview) line.mode = RunMode::kPreview;
  if (undo) line.mode = RunMode::kUndo;
  if (answers) line.mode = RunMode::kAnswers;
  // When both options are given without --preview, the message names --drives.
  if ((line.drives_given || !line.bypasses.empty()) && !preview) {
    return fail(std::string(line.drives_given ? "--drives" : "--bypass") + " goes with --preview");
  }
  if (line.force && !undo) return fail("--force goes with --undo");
  if (line.plain && !answers) return fail("--plain goes with --answers");
  if (line.json && !answers && !preview) return fail("--json goes with --answers or --preview");
  // Only a run with --answers gets this far with --plain set, as the check on --plain has refused
  // the others.
  if (line.plain && line.json) return fail("--plain and --json exclude each other");
  return line;
}

}  // namespace vexa
