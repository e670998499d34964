/*
 * Collects what a preview run does and turns it into a report, in plain text or JSON. During the
 * run the event methods append to a tree of drives, modules and copies, each event going to the
 * entry started last, so the order of events gives the nesting. Finish then takes the tree, adds
 * what the PreviewDisk noted about removals and replacements, links paths that reach one file, and
 * settles the exit code. Text stays in the machine's code page until a report is written, where it
 * becomes UTF-8.
 */
#include "run/preview_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "console/catalog.h"
#include "console/message_names.h"
#include "platform/host_names.h"
#include "platform/machine.h"

namespace vexa {

namespace {

// Decides where a stop is reported: one of these clears startup_passed in Finish and is shown with
// the start-up checks, while a StopsLater message is shown at the end. A message in neither list
// is not recorded as a stop.
bool StopsStartUp(int message) {
  switch (message) {
    case msg::kKernelDateUnreadable:
    case msg::kIncorrectVersion:
    case msg::kStartupCmdBox:
    case msg::kConfigSysBox:
    case msg::kRpdNotFound:
    case msg::kRpdUnreadable:
    case msg::kSysLevelFixNotFound:
      return true;
    default:
      return false;
  }
}

bool StopsLater(int message) {
  switch (message) {
    case msg::kDirectoryLimit:
    case msg::kInventoryMemoryBox:
    case msg::kSysLevelUnreadable:
    case msg::kSysLevelNotUpdated:
    case msg::kSystemDiskFull:
      return true;
    default:
      return false;
  }
}

// A message on one line: the catalog's boxes, rules and line breaks go,
// runs of blanks become one; the insertions stay exactly as they are.
std::string OneLine(std::string_view text, const InsertedSpans& inserted) {
  // Works through the text in pieces, catalog part and insertion by turns. The spans must be in
  // rising order without overlap, or the length start - at would wrap around.
  std::string line;
  bool blank = true;  // drops blanks at the start
  const auto put_catalog = [&](std::string_view part) {
    for (const char c : part) {
      const auto b = static_cast<uint8_t>(c);
      // Skipped without touching blank, so a frame byte between two blanks does not split them:
      // blank, frame, blank comes out as one blank.
      if (b >= 0x80) continue;  // box drawing
      // Line breaks are below 0x20 and so become blanks too; words on two lines of a box do not
      // run together.
      if (b <= 0x20 || b == 0x7F) {
        if (!blank) line += ' ';
        blank = true;
      } else {
        line += c;
        blank = false;
      }
    }
  };
  size_t at = 0;
  for (const auto& [start, length] : inserted) {
    put_catalog(text.substr(at, start - at));
    line += text.substr(start, length);
    // An insertion counts as text, so the catalog blank after it is kept: "Drive ", "D:" and " is
    // full" give "Drive D: is full".
    blank = false;
    at = start + length;
  }
  // What follows the last insertion, or the whole text when there is none.
  put_catalog(text.substr(at));
  while (!line.empty() && line.back() == ' ' && blank) line.pop_back();
  return line;
}

// A name of nothing but blanks comes out empty, and both reports leave the fix log out when its
// name is empty.
std::string TrimmedName(std::string name) {
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// Code page text as UTF-8; a byte or a pair the code page has no character
// for becomes U+FFFD.
class Utf8Text {
 public:
  explicit Utf8Text(uint16_t codepage) : rules_(codepage) {
    convert_.Open("UTF-8", codepage == 932 ? "CP932" : "IBM437");
  }
  std::string operator()(std::string_view text) const {
    // The usual case. One character that cannot be converted fails the whole text, and just then
    // is it redone piece by piece, to lose no more than that character.
    if (auto whole = convert_(text)) return *whole;
    std::string out;
    for (size_t i = 0; i < text.size();) {
      // A lead byte takes its partner along, since half a pair would not convert. A lead byte at
      // the very end has none and goes alone.
      const size_t length =
          rules_.IsLead(static_cast<uint8_t>(text[i])) && i + 1 < text.size() ? 2 : 1;
      const auto one = convert_(text.substr(i, length));
      out += one ? *one : "\xEF\xBF\xBD";
      i += length;
    }
    return out;
  }

 private:
  host::NameRules rules_;
  host::Converter convert_;
};

// Zero takes the plural: "0 copies", "1 copy", "2 copies".
std::string Plural(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// 1234567 as "1,234,567".
std::string Grouped(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1234567 before the second
    // digit (6 left) and the fifth (3 left). The test on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// These words go into the plain report and also into the JSON as "why", so rewording one changes
// what a program reading the JSON sees.
const char* LeftOutWhy(LeftOut why) {
  switch (why) {
    case LeftOut::kStagingArea:
      return "the staging area";
    case LeftOut::kBypassedTree:
      return "the bypassed tree";
    case LeftOut::kWorkbench:
      return "the workbench";
    case LeftOut::kPathTooLong:
      return "its path is too long";
    case LeftOut::kListedAlready:
      return "a link to a directory listed already";
    case LeftOut::kInExcludedTree:
      return "a link into a tree left out";
  }
  return "";
}

// The JSON gives every fate in these words. The plain report names a fate just when it is not
// "replaced", which a listed copy is otherwise taken to be.
const char* FateOf(CopyFate fate) {
  switch (fate) {
    case CopyFate::kReplaced:
      return "replaced";
    case CopyFate::kKept:
      return "kept";
    case CopyFate::kOpenFailed:
      return "cannot be opened";
    case CopyFate::kWriteFailed:
      return "cannot be written";
  }
  return "";
}

const char* RefusalOf(PreviewDisk::Refusal why) {
  switch (why) {
    case PreviewDisk::Refusal::kNone:
      return "";
    case PreviewDisk::Refusal::kReadOnly:
      return "read-only";
    case PreviewDisk::Refusal::kNotEmpty:
      return "not empty";
    case PreviewDisk::Refusal::kCurrentDirectory:
      return "the current directory";
    case PreviewDisk::Refusal::kDirectory:
      return "a directory";
  }
  return "";
}

// Both reports take their total from here, so it agrees with the amounts they list by drive.
uint64_t KeepingTotal(const PreviewFindings& findings) {
  uint64_t total = 0;
  for (const auto& [drive, bytes] : findings.keeping) total += bytes;
  return total;
}

}  // namespace

// --- watching the run ---------------------------------------------------------

void PreviewReport::MessageShown(int message, std::string_view text, InsertedTextSpans) {
  // Noted but not a stop: the run goes on without a log, and the report says that nothing would be
  // logged.
  if (message == msg::kFixLogCannotBeOpened) findings_.fix_log_opens = false;
  // The drive is read off the run at the moment of the offer. Finish compares these letters with
  // the drives really started to find those declined.
  if (message == msg::kDriveOffer && run_ != nullptr) offered_.push_back(run_->current_drive);
  if (message == msg::kInsertDisketteBox) diskette_asked_ = true;
  if (!StopsStartUp(message) && !StopsLater(message)) return;
  PreviewStop stop;
  stop.message = message;
  // Other stops are fetched from the catalog again, because OneLine needs to know where the
  // insertions lie. This has to happen now, while the run still holds the values the message was
  // shown with. The disk-full message, or one shown with no run attached, uses the text as passed,
  // all of it treated as catalog text.
  if (run_ != nullptr && message != msg::kSystemDiskFull) {
    InsertedSpans inserted;
    const std::string full =
        GetMessage(run_->insertions, kMessageBufferSize, message, kCatalogName, &inserted);
    stop.text = OneLine(full, inserted);
    // The target is copied for the reports, which give the level file's path apart from the
    // message.
    if (message == msg::kSysLevelUnreadable || message == msg::kSysLevelNotUpdated) {
      stop.path = run_->insertions[insert::kTarget];
    }
  } else {
    stop.text = OneLine(text, {});
  }
  // A later stop message replaces an earlier one, so the last one shown is reported.
  findings_.stop = std::move(stop);
}

void PreviewReport::DriveStarted(char drive, std::string_view bypass) {
  // The log's name is taken when the first drive starts. A run stopped before that has no name
  // here, and the reports then leave the log out.
  if (findings_.drives.empty() && run_ != nullptr) {
    findings_.fix_log = TrimmedName(run_->fix_log_name);
  }
  PreviewDrive started;
  started.letter = drive;
  started.bypass = std::string(bypass);
  findings_.drives.push_back(std::move(started));
}

void PreviewReport::ModuleStarted(std::string_view module, std::string_view shown_as, char drive) {
  // A module that comes before any drive gets one made for it, so back() below has an entry to
  // return.
  if (findings_.drives.empty()) DriveStarted(drive, "");
  PreviewModule started;
  started.module = std::string(module);
  started.shown_as = std::string(shown_as);
  findings_.drives.back().modules.push_back(std::move(started));
}

void PreviewReport::CopyFound(std::string_view path, bool read_only, FileId id) {
  // Without a module there is nowhere to put a copy, and back() on an empty vector is undefined;
  // the event is dropped. The methods below guard themselves the same way.
  if (findings_.drives.empty() || findings_.drives.back().modules.empty()) return;
  PreviewCopy copy;
  copy.path = std::string(path);
  copy.read_only = read_only;
  copy.id = id;
  findings_.drives.back().modules.back().copies.push_back(std::move(copy));
}

void PreviewReport::CopyFinished(std::string_view path, CopyFate fate, bool reached_again) {
  if (findings_.drives.empty() || findings_.drives.back().modules.empty()) return;
  auto& copies = findings_.drives.back().modules.back().copies;
  // The new copies of a module are put in place together, after later
  // ones were found: the first of that path still without its fate.
  for (PreviewCopy& copy : copies) {
    // A path found twice gets its fates in order: the first call fills the earlier entry, the
    // second, finding that one taken, the later.
    if (copy.path == path && !copy.fate) {
      copy.fate = fate;
      copy.reached_again = reached_again;
      return;
    }
  }
}

// Keeps just whether the module completed. The number replaced is not stored: the reports count it
// from the fates of the copies.
void PreviewReport::ModuleFinished(std::string_view /*module*/, std::string_view /*shown_as*/,
                                   char /*drive*/, bool completed, int /*replaced*/) {
  if (findings_.drives.empty() || findings_.drives.back().modules.empty()) return;
  findings_.drives.back().modules.back().completed = completed;
}

void PreviewReport::DirectoryLeftOut(std::string_view directory, LeftOut why) {
  if (findings_.drives.empty()) return;
  findings_.drives.back().left_out.emplace_back(std::string(directory), why);
}

void PreviewReport::LevelStamped(std::string_view path, std::string_view before,
                                 std::string_view after) {
  findings_.levels.push_back(
      PreviewLevel{std::string(path), std::string(before), std::string(after)});
}

PreviewFindings PreviewReport::Finish(int code, const std::string& stopped_because,
                                      const PreviewDisk& disk) {
  // Moves the tree out and leaves an empty one behind, so Finish is for the end of the run, after
  // the last event.
  PreviewFindings findings = std::move(findings_);
  findings_ = {};
  // No stop at all counts as passed, as does a stop from the later list.
  findings.startup_passed = !findings.stop || !StopsStartUp(findings.stop->message);
  if (code == 0) {
    // The run found the delivery's diskette and ended.
    findings.handed_off = true;
    findings.diskette_in_a = true;
    // Exit code 0 outweighs a stop message noted on the way.
    findings.stop.reset();
    findings.exit_code = 0;
  } else if (diskette_asked_ && !findings.stop) {
    // It asks for the diskette, which is as far as a preview goes.
    findings.handed_off = true;
    findings.diskette_in_a = false;
    findings.exit_code = 0;
  } else {
    // The key source's reason is kept just when no stop message explains the end.
    if (!findings.stop) findings.stopped_because = stopped_because;
    findings.exit_code = 1;
  }
  for (const char letter : offered_) {
    // With D:, E: and F: offered and C: and D: started, E: and F: come out as declined.
    const bool processed = std::any_of(findings.drives.begin(), findings.drives.end(),
                                       [&](const PreviewDrive& d) { return d.letter == letter; });
    if (!processed) findings.declined.push_back(letter);
  }
  findings.clean_up = disk.removals();
  for (const PreviewDisk::Replacement& replaced : disk.replacements()) {
    // Adds up the old copies' allocated sizes under the first character of the path, the drive
    // letter; '?' stands in where the path is empty and has no first character.
    findings.keeping[replaced.path.empty() ? '?' : replaced.path[0]] += replaced.old_allocated;
  }
  // Paths of a module that reach one file: a link to a copy replaced
  // already, or another name of a hard-linked one.
  std::map<FileId, std::string> placed_at;
  for (const PreviewDisk::Replacement& replaced : disk.replacements()) {
    // Keyed by the new file's id, because a link followed after the replacement leads to the new
    // file and no longer to the old one.
    placed_at[replaced.new_file] = replaced.path;
  }
  for (PreviewDrive& drive : findings.drives) {
    for (PreviewModule& module : drive.modules) {
      for (PreviewCopy& copy : module.copies) {
        // Say A was replaced and B is a link to it: B's id is that of A's new file, so B gets
        // replaced_at = A, and A gets B in reached_as. An id without a match leaves replaced_at
        // empty, and the plain report then writes no such note.
        if (copy.reached_again) {
          const auto placed = placed_at.find(copy.id);
          if (placed == placed_at.end()) continue;
          copy.replaced_at = placed->second;
          for (PreviewCopy& first : module.copies) {
            // Skips entries that were themselves reached again, so the note lands on the copy that
            // was replaced.
            if (first.path == copy.replaced_at && !first.reached_again) {
              first.reached_as.push_back(copy.path);
            }
          }
          continue;
        }
        // An unknown id cannot show that two paths are one file.
        if (!copy.id.known()) continue;
        for (const PreviewCopy& other : module.copies) {
          // The addresses are compared to leave out the copy itself. The relation goes both ways:
          // of three hard-linked names, each lists the other two. The search stays within one
          // module on one drive.
          if (&other != &copy && !other.reached_again && other.id == copy.id) {
            copy.other_names.push_back(other.path);
          }
        }
      }
    }
  }
  return findings;
}

// Works from the finished findings, so both reports end with the same numbers. A module found on
// C: and on D: counts once, as its name goes into a set, while its copies count one by one.
PreviewCounts CountsOf(const PreviewFindings& findings) {
  PreviewCounts counts;
  std::set<std::string> modules;
  for (const PreviewDrive& drive : findings.drives) {
    for (const PreviewModule& module : drive.modules) {
      // Entered before the copies are looked at, so a module without a copy counts as well.
      modules.insert(module.module);
      for (const PreviewCopy& copy : module.copies) {
        // A copy that has no fate yet also compares unequal, and is left out of both counts.
        if (copy.fate != CopyFate::kReplaced) continue;
        ++counts.copies;
        if (copy.read_only) ++counts.read_only;
      }
    }
  }
  counts.modules = modules.size();
  counts.level_files = findings.levels.size();
  return counts;
}

// --- plain text ---------------------------------------------------------------

std::string PlainReport(const PreviewFindings& findings) {
  const Utf8Text utf8(findings.codepage);
  // Converts first and makes control characters visible second, so that a name from the disk
  // cannot send a control sequence to the terminal.
  const auto shown = [&](std::string_view text) { return ShowableText(utf8(text)); };
  std::string out;
  const auto line = [&](const std::string& text) { out += text + "\n"; };
  const auto stop_text = [&](const PreviewStop& stop) { return shown(stop.text); };

  // The machine directory was typed on the command line and is not code page text, so it skips the
  // conversion.
  line("Preview of a run on " + ShowableText(findings.machine) + "; nothing on it is changed.");
  if (!findings.startup_passed) {
    // stop can be dereferenced here: Finish clears startup_passed just when there is one.
    line("Start-up checks: the run would stop with " + stop_text(*findings.stop));
  } else {
    line("Start-up checks: passed; the run would go on.");
  }
  if (!findings.fix_log.empty()) {
    line("Fix log: " + shown(findings.fix_log) +
         (findings.fix_log_opens ? "" : " cannot be opened; nothing would be logged"));
  }
  for (const PreviewDrive& drive : findings.drives) {
    line(std::string("Drive ") + drive.letter + ":" +
         (drive.bypass.empty() ? "" : ", bypassing " + shown(drive.bypass)));
    for (const PreviewModule& module : drive.modules) {
      size_t replaced = 0;
      // Adds 1 for each copy whose fate is kReplaced; one kept, failed or without a fate adds 0.
      for (const PreviewCopy& copy : module.copies) replaced += copy.fate == CopyFate::kReplaced;
      std::string head = "  " + shown(module.module);
      if (module.shown_as != module.module) head += " as " + shown(module.shown_as);
      head += ": " + (replaced == 0 ? std::string("no copy") : Plural(replaced, "copy", "copies"));
      // Independent of the count: a module can have copies replaced and still end in an error.
      if (!module.completed) head += "; the run would show ...Error";
      line(head);
      for (const PreviewCopy& copy : module.copies) {
        std::string text = "    " + shown(copy.path);
        std::vector<std::string> notes;
        // A copy without a fate gets no note here, while the JSON calls it "unknown".
        if (copy.fate && *copy.fate != CopyFate::kReplaced) {
          notes.push_back(std::string(FateOf(*copy.fate)));
        }
        if (copy.read_only) notes.emplace_back("read-only: the run will ask");
        if (copy.reached_again && !copy.replaced_at.empty()) {
          notes.push_back("the new file of " + shown(copy.replaced_at) + ", replaced once");
        }
        for (const std::string& other : copy.reached_as) {
          notes.push_back("also reached as " + shown(other));
        }
        for (const std::string& other : copy.other_names) {
          notes.push_back("another name of the file at " + shown(other) +
                          ", given a new file of its own");
        }
        // The first note opens the bracket and later ones follow a semicolon: two notes give "PATH
        // (one; two)", and none leaves the bare path.
        for (size_t i = 0; i < notes.size(); ++i) text += (i ? "; " : " (") + notes[i];
        if (!notes.empty()) text += ")";
        line(text);
      }
    }
    for (const auto& [directory, why] : drive.left_out) {
      line("  left out: " + shown(directory) + " (" + LeftOutWhy(why) + ")");
    }
  }
  for (const char letter : findings.declined) {
    line(std::string("Drive ") + letter + ": is offered and declined (not named with --drives)");
  }
  // The heading is also needed with no level stamped, when the update would stop at the very first
  // file.
  if (!findings.levels.empty() ||
      (findings.stop && findings.stop->message == msg::kSysLevelNotUpdated)) {
    line("Service levels:");
    for (const PreviewLevel& level : findings.levels) {
      line("  " + shown(level.path) + ": " + shown(level.now) + " now, " + shown(level.after) +
           " after");
    }
    if (findings.stop && findings.stop->message == msg::kSysLevelNotUpdated) {
      line("  " + shown(findings.stop->path) + ": the update would stop here");
    }
  }
  if (!findings.clean_up.empty()) {
    // Two passes over one list, so that what goes and what stays stand apart. The first notes
    // whether anything stays, and the second heading is written just then.
    bool any_left = false;
    line("Clean-up removes:");
    for (const PreviewDisk::Removal& removal : findings.clean_up) {
      if (removal.error != 0) {
        any_left = true;
        continue;
      }
      // The closing backslash marks a directory.
      line("  " + shown(removal.path) + (removal.directory ? "\\" : ""));
    }
    if (any_left) {
      line("Clean-up leaves:");
      for (const PreviewDisk::Removal& removal : findings.clean_up) {
        if (removal.error == 0) continue;
        line("  " + shown(removal.path) + (removal.directory ? "\\" : "") + " (" +
             RefusalOf(removal.why) + ")");
      }
    }
  }
  if (!findings.keeping.empty()) {
    // With 1500 bytes on C: and 500 on D: the line ends in "2,000 bytes (C: 1,500, D: 500)".
    std::string keeping =
        "Keeping the old copies for --undo: " + Grouped(KeepingTotal(findings)) + " bytes (";
    bool first = true;
    for (const auto& [drive, bytes] : findings.keeping) {
      keeping += (first ? "" : ", ") + std::string(1, drive) + ": " + Grouped(bytes);
      first = false;
    }
    line(keeping + ")");
  }
  if (!findings.levels.empty()) {
    line("Keeping " + Plural(findings.levels.size(), "service level file", "service level files") +
         " for --undo: a few bytes" + (findings.levels.size() == 1 ? "" : " each"));
  }
  if (findings.handed_off) {
    line(findings.diskette_in_a
             ? "Hand-off: the delivery's first diskette is in drive A:; the run would end there."
             : "Hand-off: the delivery's first diskette is not in drive A:; the run would ask "
               "for it.");
  }
  if (findings.exit_code == 0) {
    // A start-up stop is not repeated here, since the report gave it near the top; it sets an exit
    // code of 1 all the same.
    line("The run would go through.");
  } else if (findings.stop && findings.startup_passed) {
    line("The run would stop with " + stop_text(*findings.stop));
  } else if (!findings.stopped_because.empty()) {
    // This reason comes from the key source and not from the machine, so it is not converted from
    // the code page.
    line("The run would stop: " + ShowableText(findings.stopped_because));
  }
  // The closing line is written for a stopped run too, and then counts what was done up to the
  // stop.
  const PreviewCounts counts = CountsOf(findings);
  line(Plural(counts.modules, "module", "modules") + ", " +
       Plural(counts.copies, "copy", "copies") + ", " +
       Plural(counts.read_only, "read-only copy", "read-only copies") + ", " +
       Plural(counts.level_files, "level file", "level files"));
  return out;
}

// --- JSON -----------------------------------------------------------------------

std::string JsonReport(const PreviewFindings& findings) {
  using json = nlohmann::ordered_json;
  const Utf8Text utf8(findings.codepage);
  const auto stop_of = [&](const PreviewStop& stop) {
    // Gives the message number next to its text, so a reader can tell stops apart without
    // comparing wording. The path is present just for stops that carry one.
    json out = {{"message", stop.message}, {"text", utf8(stop.text)}};
    if (!stop.path.empty()) out["path"] = utf8(stop.path);
    return out;
  };
  // An ordered object keeps its keys in the order they are added, so the assignments below set the
  // order in the output.
  json report;
  report["machine"] = findings.machine;
  report["startup"] = findings.startup_passed
                          ? json{{"passed", true}}
                          : json{{"passed", false}, {"stop", stop_of(*findings.stop)}};
  if (!findings.fix_log.empty()) {
    report["fix_log"] = {{"path", utf8(findings.fix_log)}, {"opens", findings.fix_log_opens}};
  }
  json drives = json::array();
  for (const PreviewDrive& drive : findings.drives) {
    json modules = json::array();
    for (const PreviewModule& module : drive.modules) {
      json copies = json::array();
      for (const PreviewCopy& copy : module.copies) {
        // Gives an array even for an empty list, so these keys have one type in every copy.
        const auto paths = [&](const std::vector<std::string>& list) {
          json out = json::array();
          for (const std::string& path : list) out.push_back(utf8(path));
          return out;
        };
        // Unlike the plain report, writes every key for every copy, with null or "unknown" where
        // nothing was found out.
        copies.push_back({{"path", utf8(copy.path)},
                          {"read_only", copy.read_only},
                          {"fate", copy.fate ? FateOf(*copy.fate) : "unknown"},
                          {"reached_again", copy.reached_again},
                          {"replaced_at",
                           copy.replaced_at.empty() ? json(nullptr) : json(utf8(copy.replaced_at))},
                          {"also_reached_as", paths(copy.reached_as)},
                          {"other_names", paths(copy.other_names)}});
      }
      modules.push_back({{"module", utf8(module.module)},
                         {"shown_as", utf8(module.shown_as)},
                         {"completed", module.completed},
                         {"copies", copies}});
    }
    json left_out = json::array();
    for (const auto& [directory, why] : drive.left_out) {
      left_out.push_back({{"directory", utf8(directory)}, {"why", LeftOutWhy(why)}});
    }
    drives.push_back({{"drive", std::string(1, drive.letter) + ":"},
                      {"bypass", drive.bypass.empty() ? json(nullptr) : json(utf8(drive.bypass))},
                      {"modules", modules},
                      {"left_out", left_out}});
  }
  report["drives"] = drives;
  json declined = json::array();
  for (const char letter : findings.declined) declined.push_back(std::string(1, letter) + ":");
  report["declined"] = declined;
  json levels = json::array();
  for (const PreviewLevel& level : findings.levels) {
    levels.push_back(
        {{"path", utf8(level.path)}, {"now", utf8(level.now)}, {"after", utf8(level.after)}});
  }
  report["levels"] = levels;
  json removes = json::array();
  json leaves = json::array();
  for (const PreviewDisk::Removal& removal : findings.clean_up) {
    json entry = {{"path", utf8(removal.path)}, {"directory", removal.directory}};
    // Error 0 means the removal would succeed. The reason is added to an entry that stays, so
    // "why" is missing from those under "removes".
    if (removal.error == 0) {
      removes.push_back(entry);
    } else {
      entry["why"] = RefusalOf(removal.why);
      leaves.push_back(entry);
    }
  }
  report["clean_up"] = {{"removes", removes}, {"leaves", leaves}};
  // Made an object at once: left as it was declared it would print as null, and not as {}, when
  // nothing is kept.
  json by_drive = json::object();
  for (const auto& [drive, bytes] : findings.keeping) by_drive[std::string(1, drive) + ":"] = bytes;
  report["undo_keeping"] = {{"bytes", KeepingTotal(findings)},
                            {"by_drive", by_drive},
                            {"level_files", findings.levels.size()}};
  report["handed_off"] = findings.handed_off;
  report["diskette_in_a"] = findings.diskette_in_a;
  // Null also when the start-up checks stopped the run: that stop is found under "startup".
  report["stop"] =
      findings.stop && findings.startup_passed ? stop_of(*findings.stop) : json(nullptr);
  report["stopped_because"] =
      findings.stopped_because.empty() ? json(nullptr) : json(findings.stopped_because);
  const PreviewCounts counts = CountsOf(findings);
  report["counts"] = {{"modules", counts.modules},
                      {"copies", counts.copies},
                      {"read_only_copies", counts.read_only},
                      {"level_files", counts.level_files}};
  // Derived from the exit code, so the two cannot disagree.
  report["goes_through"] = findings.exit_code == 0;
  report["exit_code"] = findings.exit_code;
  // The machine directory came from the command line, in whatever bytes.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vexa
