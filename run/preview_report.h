// What a preview found: the run, watched as it happens on a disk that
// writes nothing, told as plain text or as one JSON object. Texts are kept
// as the run has them (code page bytes) and converted to UTF-8 only when
// the report is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/preview_disk.h"
#include "run/run.h"
#include "run/run_events.h"

namespace vexa {

struct PreviewCopy {
  std::string path;
  bool read_only = false;
  FileId id;
  std::optional<CopyFate> fate;
  // Reached again through another path (a link to a copy replaced
  // already): the path whose replacement it is.
  bool reached_again = false;
  std::string replaced_at;
  // The paths that reach this copy's new file again.
  std::vector<std::string> reached_as;
  // Other names of the same file (hard links), each given a new file.
  std::vector<std::string> other_names;
};

struct PreviewModule {
  std::string module;
  std::string shown_as;  // DISPLAY.DLL in the display pass
  bool completed = true;
  std::vector<PreviewCopy> copies;
};

struct PreviewDrive {
  char letter = 'C';
  std::string bypass;
  std::vector<PreviewModule> modules;
  std::vector<std::pair<std::string, LeftOut>> left_out;
};

// A catalog message that ends the run: its number, its text on one line
// (boxes and line breaks gone) and, for the service level messages, the
// path they name.
struct PreviewStop {
  int message = 0;
  std::string text;
  std::string path;
};

struct PreviewLevel {
  std::string path;
  std::string now;
  std::string after;
};

struct PreviewFindings {
  std::string machine;  // the machine directory, as given
  uint16_t codepage = 437;
  // The start-up checks passed; otherwise `stop` says what stopped them.
  bool startup_passed = false;
  std::string fix_log;
  bool fix_log_opens = true;
  std::vector<PreviewDrive> drives;
  // Drives offered after C: and declined.
  std::vector<char> declined;
  std::vector<PreviewLevel> levels;
  // What the clean-up deletes and removes, and what it would be refused.
  std::vector<PreviewDisk::Removal> clean_up;
  // The room the old copies take, by drive.
  std::map<char, uint64_t> keeping;
  // The run got to the wait for the delivery's diskette, or past it.
  bool handed_off = false;
  bool diskette_in_a = false;
  std::optional<PreviewStop> stop;
  // Why the run stopped otherwise (an answer it could not be given).
  std::string stopped_because;
  // 0 when the run would go through.
  int exit_code = 1;
};

// Watches the run of a preview and gathers what it would do.
class PreviewReport final : public RunEvents {
 public:
  // The run, to read the insertions of a message as it is shown.
  void Attach(const Run& run) { run_ = &run; }

  void MessageShown(int message, std::string_view text, InsertedTextSpans inserted) override;
  void DriveStarted(char drive, std::string_view bypass) override;
  void ModuleStarted(std::string_view module, std::string_view shown_as, char drive) override;
  void CopyFound(std::string_view path, bool read_only, FileId id) override;
  void CopyFinished(std::string_view path, CopyFate fate, bool reached_again) override;
  void ModuleFinished(std::string_view module, std::string_view shown_as, char drive,
                      bool completed, int replaced) override;
  void DirectoryLeftOut(std::string_view directory, LeftOut why) override;
  void LevelStamped(std::string_view path, std::string_view before,
                    std::string_view after) override;

  // Once the run has ended with `code`: what the disk kept, and the
  // findings whole.
  PreviewFindings Finish(int code, const std::string& stopped_because, const PreviewDisk& disk);

 private:
  const Run* run_ = nullptr;
  PreviewFindings findings_;
  std::vector<char> offered_;
  bool diskette_asked_ = false;
};

// The last line's counts: staged modules installed (each once, however
// many drives and passes), copies replaced (every path the fix log would
// record as replaced), the read-only ones among them, service level files
// stamped.
struct PreviewCounts {
  size_t modules = 0;
  size_t copies = 0;
  size_t read_only = 0;
  size_t level_files = 0;
};
PreviewCounts CountsOf(const PreviewFindings& findings);

// The report as plain text lines, in UTF-8, control bytes shown escaped.
std::string PlainReport(const PreviewFindings& findings);
// The report as one JSON object, strings in UTF-8.
std::string JsonReport(const PreviewFindings& findings);

}  // namespace vexa
