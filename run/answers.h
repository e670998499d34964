// Answers given beforehand, for runs without an operator at the keyboard:
// the answers file of an unattended run, or the choices of a preview. They
// are typed into the very dialogue an operator would answer, one key at a
// time, by a key source that looks at what the run asks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/keyboard.h"
#include "run/run.h"

namespace vexa {

struct Answers {
  // The install question: yes, or no (exit code 2).
  bool install = false;
  bool install_given = false;
  // The title screen: Enter, or Esc (exit code 1).
  bool title_continue = true;
  // The subdirectory to bypass on each drive, as typed ("\OLD\BACKUP" or
  // "C:\OLD\BACKUP"); a drive without one bypasses nothing.
  std::map<char, std::string> bypass;
  // The drives after C: to accept when offered; every one when `all`.
  std::set<char> drives;
  bool all_drives = false;
  // Read-only copies: replaced or kept, by default and by path (DOS paths
  // as the disk spells them).
  bool read_only_replace = false;
  std::set<std::string> read_only_replace_paths;
  std::set<std::string> read_only_keep_paths;
  // How long the hand-off waits for the delivery's diskette in drive A:.
  uint32_t diskette_wait_seconds = 0;
  // The code page the paths are in.
  uint16_t codepage = 437;
};

// Parses an answers file (`key = value` lines, `#` comments): install,
// title, bypass.X, drives, read_only, read_only.replace, read_only.keep,
// diskette_wait. An unknown key or a bad value is one line naming the
// file's line; install must be given. Paths, UTF-8 in the file, are taken
// into `codepage` and upper-cased by its rules.
std::expected<Answers, std::string> ParseAnswers(std::string_view name, const std::string& text,
                                                 uint16_t codepage);

// Checks the answers against the machine before the run reads or writes
// anything: every drive named must be there, and one the run offers (every
// drive before it is there too); a bypassed directory must be a
// subdirectory of its drive that the bypass dialogue takes; a read-only
// copy named must be a file. Returns the answers with those copies' paths
// spelled as the disk spells them, which is how the run names them; or
// one line naming the key and what is wrong.
std::expected<Answers, std::string> CheckAnswers(const Answers& answers, Disk& disk);

// What a run waits for that answers cannot give; the run stops with this
// line and exit code 1.
struct AnswersExhausted {
  std::string reason;
};

// Types the answers into the run: each time the run waits for a key, the
// key that answers what it last showed (the question on the screen), and
// the characters of a bypass path one by one into its field. `Attach`
// gives it the run to look at before the first key.
class AnswerKeys final : public KeySource {
 public:
  AnswerKeys(Answers answers, Clock& clock) : answers_(std::move(answers)), clock_(clock) {}
  void Attach(const Run& run) { run_ = &run; }
  // Throws AnswersExhausted when the run waits for the delivery's diskette
  // longer than the answers allow, or the dialogue refused a path.
  Key WaitKey() override;
  void Discard() override { typed_.clear(); }

 private:
  // The keys that answer the question now on the screen.
  std::string Answer();

  Answers answers_;
  Clock& clock_;
  const Run* run_ = nullptr;
  std::string typed_;  // keys of a line still to be typed
  uint64_t diskette_asked_ms_ = 0;
  bool diskette_asked_ = false;
};

}  // namespace vexa
