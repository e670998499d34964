/*
 * Turns the text of an answers file into checked answers, then types them as keys into a running
 * dialogue. ParseAnswers judges the text alone and touches no disk; CheckAnswers takes its result,
 * compares it with the drives and files found, and returns a copy whose read-only paths carry the
 * disk's own spelling. AnswerKeys holds those answers and derives its keys from the attached run's
 * last message and insertions, so Attach has to come before the first WaitKey. Paths are in the
 * run's code page from parsing onwards and are looked up byte for byte.
 */
#include "run/answers.h"

#include <charconv>
#include <sstream>

#include "console/message_names.h"
#include "platform/host_names.h"
#include "platform/page_text.h"
#include "platform/settings.h"

namespace vexa {

namespace {

// 86400 seconds, and that value itself is still accepted.
constexpr uint32_t kMaxDisketteWaitSeconds = 24 * 60 * 60;

// Splits on runs of whitespace, so blank text gives an empty list and no word is ever empty. A
// path in such a list therefore cannot contain a space.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A full DOS path as it is written in answers: "X:\..." with a drive
// letter, in the code page and upper-cased by its rules.
std::optional<std::string> FullPath(const host::NameRules& rules, const host::Converter& to_page,
                                    std::string_view text) {
  // The size test comes first because it makes the three indexes valid. "C:\" is the shortest text
  // that passes; "C:X", relative to a current directory, does not.
  if (text.size() < 3 || !IsDriveLetter(text[0]) || text[1] != ':' || text[2] != '\\') {
    return std::nullopt;
  }
  const auto in_page = to_page(text);
  // The limit is applied after conversion, since a character may take a different number of bytes
  // in UTF-8 and in the code page.
  if (!in_page || in_page->size() > host::kMaxPath) return std::nullopt;
  return rules.Upper(*in_page);
}

}  // namespace

std::expected<Answers, std::string> ParseAnswers(std::string_view name, const std::string& text,
                                                 uint16_t codepage) {
  const host::NameRules rules(codepage);
  host::Converter to_page;
  // Opened before any line is read, so a missing conversion is reported even if the file names no
  // path.
  if (!to_page.Open(codepage == 932 ? "CP932" : "IBM437", "UTF-8")) {
    return std::unexpected("the C library cannot convert UTF-8 to code page " +
                           std::to_string(codepage));
  }
  Answers answers;
  answers.codepage = codepage;
  // For each setting the callback returns nullopt to accept it or the complaint as text; accepted
  // values go straight into `answers`.
  auto read = ReadSettings(name, text, [&](const Setting& s) -> std::optional<std::string> {
    const std::string key(s.key);
    const std::string value(s.value);
    const auto bad = [&](std::string_view expected) {
      return QuotedSetting(s.value) + " is no value for " + key + " (" + std::string(expected) +
             ")";
    };
    if (key == "install") {
      if (value != "yes" && value != "no") return bad("yes or no");
      answers.install = value == "yes";
      // Tells "install = no" from a file without the key, which the check after the reading
      // refuses.
      answers.install_given = true;
    } else if (key == "title") {
      if (value != "continue" && value != "cancel") return bad("continue or cancel");
      answers.title_continue = value == "continue";
    } else if (key.size() == 8 && key.starts_with("bypass.") && IsDriveLetter(key[7])) {
      // The key is eight characters long and "bypass." takes seven, so key[7] is the drive letter.
      const char drive = Upper(key[7]);
      if (drive < 'C')
        return "bypass." + std::string(1, drive) + ": drive " + drive + ": is never processed";
      std::string path = value;
      // "\OLD\BACKUP" is on the drive the key names; a drive letter, if
      // given, must be that one.
      if (path.starts_with('\\')) path = std::string(1, drive) + ":" + path;
      const auto full = FullPath(rules, to_page, path);
      // Under bypass.d, "\OLD\BACKUP" has become "D:\OLD\BACKUP" and passes, while "C:\OLD" is
      // refused here for its letter.
      if (!full || Upper((*full)[0]) != drive) {
        return bad("a directory of drive " + std::string(1, drive) + ":, such as \\OLD\\BACKUP");
      }
      if (full->size() <= 3) return bad("a subdirectory, not the drive's root");
      answers.bypass[drive] = *full;
    } else if (key == "drives") {
      // Both fields are reset first, so "none" needs no branch of its own: it is simply an empty
      // set with all_drives false.
      answers.drives.clear();
      answers.all_drives = false;
      if (value == "all") {
        answers.all_drives = true;
      } else if (value != "none") {
        for (std::string word : Words(value)) {
          // "D:" is taken as "D". The loop variable is a copy, so the colon can be cut off it.
          if (word.size() == 2 && word[1] == ':') word.pop_back();
          if (word.size() != 1 || !IsDriveLetter(word[0]) || Upper(word[0]) < 'D') {
            return bad("letters D to Z, all or none");
          }
          answers.drives.insert(Upper(word[0]));
        }
        // An empty value gets here without a single word; accepting no drive has to be written as
        // "none".
        if (answers.drives.empty()) return bad("letters D to Z, all or none");
      }
    } else if (key == "read_only") {
      if (value != "replace" && value != "keep") return bad("replace or keep");
      answers.read_only_replace = value == "replace";
    } else if (key == "read_only.replace" || key == "read_only.keep") {
      auto& paths = key == "read_only.replace" ? answers.read_only_replace_paths
                                               : answers.read_only_keep_paths;
      const auto words = Words(value);
      if (words.empty()) return bad("full paths, such as C:\\VEXA\\BIN\\MODB.EXE");
      for (const std::string& word : words) {
        const auto full = FullPath(rules, to_page, word);
        if (!full) return QuotedSetting(word) + " is no full path for " + key;
        paths.insert(*full);
      }
    } else if (key == "diskette_wait") {
      uint32_t seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // Testing `end` refuses trailing text: "30s" parses as 30 but stops before the "s". Empty
      // text, a sign or a number too large for 32 bits already sets `ec`.
      if (ec != std::errc() || end != value.data() + value.size() ||
          seconds > kMaxDisketteWaitSeconds) {
        return bad("seconds, at most " + std::to_string(kMaxDisketteWaitSeconds));
      }
      answers.diskette_wait_seconds = seconds;
    } else {
      return "unknown key " + QuotedSetting(s.key);
    }
    return std::nullopt;
  });
  if (!read) return std::unexpected(read.error());
  if (!answers.install_given) {
    return std::unexpected(std::string(name) + ": install = yes is missing");
  }
  // Compares the paths as typed. Two spellings of one file can only be matched by CheckAnswers,
  // which asks the disk for the name.
  for (const std::string& path : answers.read_only_replace_paths) {
    if (answers.read_only_keep_paths.count(path)) {
      return std::unexpected(std::string(name) + ": " + ShownSetting(path) +
                             " is both replaced and kept");
    }
  }
  return answers;
}

namespace {

std::string Letter(char drive) {
  return std::string(1, drive) + ":";
}

}  // namespace

std::expected<Answers, std::string> CheckAnswers(const Answers& given, Disk& disk) {
  Answers answers = given;
  const PageText page(answers.codepage);
  const auto shown = [&](std::string_view path) { return page(path, /*control_glyphs=*/false); };
  const auto present = [&](char drive) {
    PathFacts facts;
    return disk.ExaminePath(Letter(drive) + "\\", facts) == 0 && facts.directory;
  };
  // The run offers the drives after C: in turn, up to the first letter
  // without one; an answer for a drive beyond it would never be given.
  const auto reached = [&](const std::string& key, char drive) -> std::optional<std::string> {
    if (!present(drive)) return key + ": the machine has no drive " + Letter(drive);
    // With D: and F: but no E:, naming F: is refused because of E:. For C: the loop has no turn,
    // so only its presence counts.
    for (char before = 'D'; before < drive; ++before) {
      if (!present(before)) {
        return key + ": drive " + Letter(drive) +
               " is never offered, as the machine has no drive " + Letter(before);
      }
    }
    return std::nullopt;
  };
  for (const char drive : answers.drives) {
    if (auto wrong = reached("drives", drive)) return std::unexpected(*wrong);
  }
  for (const auto& [drive, path] : answers.bypass) {
    const std::string key = "bypass." + std::string(1, drive);
    if (auto wrong = reached(key, drive)) return std::unexpected(*wrong);
    // What the dialogue refuses: a path that does not go on from the
    // drive's root with a name, one that reaches no directory, the root.
    PathFacts facts;
    // The length test must stay first, as it makes path[3] readable.
    if (path.size() <= 3 || path[3] == ' ') {
      return std::unexpected(key + ": " + shown(path) + " does not start with a subdirectory of " +
                             Letter(drive) + "\\");
    }
    if (disk.ExaminePath(path, facts) != 0 || !facts.directory) {
      return std::unexpected(key + ": " + shown(path) + " is no directory of drive " +
                             Letter(drive));
    }
    // The length test saw only the text. This one goes by what the disk found, where an empty
    // lineage counts as the root.
    if (facts.lineage.empty()) {
      return std::unexpected(key + ": " + shown(path) + " is the root of drive " + Letter(drive) +
                             ", not a subdirectory");
    }
  }
  for (auto* paths : {&answers.read_only_replace_paths, &answers.read_only_keep_paths}) {
    const std::string key =
        paths == &answers.read_only_replace_paths ? "read_only.replace" : "read_only.keep";
    // Collected in a second set because the elements of a set cannot be changed in place. Two
    // spellings of one file fall together here.
    std::set<std::string> spelled;
    for (const std::string& path : *paths) {
      if (!present(path[0]))
        return std::unexpected(key + ": the machine has no drive " + Letter(path[0]));
      PathFacts facts;
      if (disk.ExaminePath(path, facts) != 0 || facts.directory) {
        return std::unexpected(key + ": " + shown(path) + " is no file of the machine");
      }
      spelled.insert(facts.true_name);
    }
    *paths = std::move(spelled);
  }
  // Paths that differed as typed may now be the same true_name, so the parser's comparison is
  // repeated on the disk's spelling.
  for (const std::string& path : answers.read_only_replace_paths) {
    if (answers.read_only_keep_paths.count(path)) {
      return std::unexpected("read_only.replace and read_only.keep both name " + shown(path));
    }
  }
  return answers;
}

// Chooses the keys by the message shown last. Every branch returns at least one character or
// throws, which WaitKey relies on when it takes the front of the string.
std::string AnswerKeys::Answer() {
  const std::string& drive = run_->insertions[insert::kDrive];
  // An empty drive insertion is read as C:.
  const char letter = drive.empty() ? 'C' : drive[0];
  switch (run_->last_message) {
    case msg::kInstallQuestion:
      return answers_.install ? "y" : "n";
    case msg::kTitleScreen:
      return answers_.title_continue ? "\r" : "\x1b";
    case msg::kBypassQuestion:
      return answers_.bypass.count(letter) ? "y" : "n";
    case msg::kBypassPathEntry: {
      const auto it = answers_.bypass.find(letter);
      // The path and its Enter are queued together: "D:\OLD" makes seven keys, handed out over
      // seven calls of WaitKey.
      return (it == answers_.bypass.end() ? std::string() : it->second) + "\r";
    }
    case msg::kBypassMustStartWithRoot:
    case msg::kBypassNotFound:
      // The dialogue would ask for the path again, and the answers have
      // no other: a path the machine had when the answers were checked is
      // gone.
      throw AnswersExhausted{
          "the bypass path for drive " + std::string(1, letter) + ": was refused: " +
          (run_->last_message == msg::kBypassNotFound
               ? "Subdirectory not found."
               : "Subdirectory must start with " + std::string(1, letter) + ":\\subdirectory")};
    // The answers file has no key for confirmations, so both get yes.
    case msg::kAreYouSure:
    case msg::kBypassConfirmQuestion:
      return "y";
    case msg::kDriveOffer:
      return answers_.all_drives || answers_.drives.count(letter) ? "y" : "n";
    case msg::kReadOnlyQuestion: {
      const std::string& path = run_->insertions[insert::kTarget];
      // A path named in the answers goes before the default. The lookup needs the exact spelling
      // the run shows, which is why CheckAnswers replaced the typed one.
      if (answers_.read_only_replace_paths.count(path)) return "y";
      if (answers_.read_only_keep_paths.count(path)) return "n";
      return answers_.read_only_replace ? "y" : "n";
    }
    case msg::kInsertDisketteBox: {
      // The diskette is looked for again after each Enter; the answers say
      // for how long.
      const uint64_t now = clock_.NowMs();
      // The first request starts the time; later ones are measured against it.
      if (!diskette_asked_) {
        diskette_asked_ = true;
        diskette_asked_ms_ = now;
      }
      // With a wait of 0 the first request already throws, since 0 >= 0, and no Enter is sent.
      // With 30, the first request at 30000 ms or later throws.
      if (now - diskette_asked_ms_ >= uint64_t{answers_.diskette_wait_seconds} * 1000) {
        throw AnswersExhausted{
            "the run's work is complete, but the delivery's first diskette (A:\\XR*.001) was "
            "not in drive A: within diskette_wait (" +
            std::to_string(answers_.diskette_wait_seconds) + " seconds)"};
      }
      // Sleeping before the Enter keeps the run from asking again and again without a pause.
      clock_.Sleep(1000);
      return "\r";
    }
    default:
      // The completion box, the final instructions, a notice: Enter.
      return "\r";
  }
}

// The run's message is looked at only when no typed key is left, so a path is finished before the
// next question is considered. After Discard the next call derives its keys afresh.
Key AnswerKeys::WaitKey() {
  if (run_ == nullptr) throw AnswersExhausted{"the answers were given no run to answer"};
  if (typed_.empty()) typed_ = Answer();
  // The cast keeps bytes above 127 from turning negative where char is signed. A double-byte
  // character goes out as two keys.
  const auto ch = static_cast<uint8_t>(typed_.front());
  typed_.erase(0, 1);
  return Key{ch, 0};
}

}  // namespace vexa
