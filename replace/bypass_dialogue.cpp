#include "replace/bypass_dialogue.h"

#include <string>

#include "console/colours.h"
#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "run/driver.h"
#include "text/text_tables.h"

namespace vexa {

namespace {

constexpr size_t kTypedLineSize = 128;

enum class Step {
  kQuestion,
  kNoBypass,
  kPathEntry,
  kFirstConfirmation,
  kSecondConfirmation,
  kDone
};

// The typed line up to its carriage return; a carriage return that is the
// trail byte of a double-byte character does not end it.
std::string CopyTypedLine(Run& run, const std::string& typed_line) {
  std::string path;
  bool trail_pending = false;
  for (size_t i = 0; i < typed_line.size() && i < kTypedLineSize; ++i) {
    const auto byte = static_cast<uint8_t>(typed_line[i]);
    if (trail_pending) {
      trail_pending = false;
    } else if (IsLeadByte(run, byte)) {
      trail_pending = true;
    } else if (byte == '\r') {
      break;
    }
    path.push_back(static_cast<char>(byte));
  }
  return path;
}

// Shows a rejection box (message 40 or 41) until the operator presses Enter.
void Reject(Run& run, int message) {
  HideCursor(run);
  run.screen.SetCursorPosition(11, 0);
  ShowMessage(run, message);
  HighlightBox(run, run.scheme.warning_box, 12, 9);
  WaitForEnter(run);
  ShowCursor(run);
}

// Reads and checks a path; true when it names a directory of the drive,
// which is then in `BypassPath` with one backslash at its end.
bool EnterPath(Run& run, bool& empty) {
  empty = false;
  ClearToBottom(run, 3);
  run.screen.SetCursorPosition(5, 0);
  ShowMessage(run, msg::kBypassPathEntry);
  CursorPosition field = run.screen.GetCursorPosition();
  field.row -= 1;
  field.column -= 49;
  run.screen.WriteTty(kBrightWhiteOnBlack);
  run.screen.SetCursorPosition(field.row, field.column);
  AlertTone(run);
  run.console.FlushKeyboard();
  const std::string typed_line = run.console.ReadLine(kTypedLineSize);
  run.screen.WriteTty(kCyanOnBlack);
  const uint8_t bracket = run.scheme.monochrome ? 0x0F : 0x0D;
  run.screen.WriteCellRun(Cell{'[', bracket}, 1, 9, 0);
  run.screen.WriteAttributeRun(bracket, 1, 10, 49);

  run.events->LineTyped(msg::kBypassPathEntry, typed_line.substr(0, typed_line.size() - 1));
  run.bypass_path = CopyTypedLine(run, typed_line);
  if (run.bypass_path.empty()) {
    empty = true;
    return false;
  }
  UpperCaseText(run, run.bypass_path);
  const std::string& root = run.drive_root;
  const std::string& path = run.bypass_path;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] == ' ') {
    Reject(run, msg::kBypassMustStartWithRoot);
    return false;
  }
  // The directory is kept as the disk itself spells it, however it was
  // typed (another case, "/" for "\\", "." and "..", trailing dots and
  // blanks), since the inventory and the service level update compare it
  // byte for byte with the paths the disk gives; and by its identity, which
  // no link can hide from them.
  PathFacts facts;
  if (run.disk.ExaminePath(path, facts) != 0 || !facts.directory) {
    Reject(run, msg::kBypassNotFound);
    return false;
  }
  if (facts.lineage.empty()) {
    // The drive's root itself: no subdirectory at all.
    Reject(run, msg::kBypassMustStartWithRoot);
    return false;
  }
  if (run.disk.ChangeDirectory(facts.true_name) != 0) {
    Reject(run, msg::kBypassNotFound);
    return false;
  }
  run.bypass_path = facts.true_name + "\\";
  run.bypass_id = facts.id;
  run.insertions[insert::kBypass] = run.bypass_path;
  ClearToBottom(run, 3);
  run.screen.SetCursorPosition(6, 0);
  ShowMessage(run, msg::kBypassingSubdirectory);
  return true;
}

}  // namespace

void RunBypassDialogue(Run& run) {
  Step step = Step::kQuestion;
  while (step != Step::kDone) {
    switch (step) {
      case Step::kQuestion:
        ClearToBottom(run, 3);
        ShowCursor(run);
        run.screen.SetCursorPosition(5, 0);
        AskYesNo(run, msg::kBypassQuestion);
        if (run.answer_code == kAnswerYes) step = Step::kPathEntry;
        if (run.answer_code == kAnswerNo) step = Step::kNoBypass;
        break;
      case Step::kNoBypass:
        ClearToBottom(run, 8);
        run.screen.SetCursorPosition(8, 0);
        AskConfirmation(run, 9);
        if (run.answer_code == kAnswerNo) step = Step::kQuestion;
        if (run.answer_code == kAnswerYes) {
          run.bypass_path.clear();
          run.bypass_id = FileId{};
          run.insertions[insert::kBypass].clear();
          HideCursor(run);
          ClearToBottom(run, 3);
          run.screen.SetCursorPosition(13, 0);
          run.module_region_top = 6;
          step = Step::kDone;
        }
        break;
      case Step::kPathEntry: {
        bool empty = false;
        if (EnterPath(run, empty)) {
          step = Step::kFirstConfirmation;
        } else if (empty) {
          step = Step::kQuestion;
        }
        break;
      }
      case Step::kFirstConfirmation:
        ClearToBottom(run, 7);
        run.screen.SetCursorPosition(8, 0);
        AskYesNo(run, msg::kBypassConfirmQuestion);
        if (run.answer_code == kAnswerNo) step = Step::kPathEntry;
        if (run.answer_code == kAnswerYes) step = Step::kSecondConfirmation;
        break;
      case Step::kSecondConfirmation:
        ClearToBottom(run, 9);
        run.screen.SetCursorPosition(9, 0);
        AskConfirmation(run, 10);
        if (run.answer_code == kAnswerNo) step = Step::kPathEntry;
        if (run.answer_code == kAnswerYes) {
          HideCursor(run);
          LogMessage(run, msg::kBypassingSubdirectory);
          ClearToBottom(run, 7);
          run.screen.SetCursorPosition(13, 0);
          run.module_row = 8;
          run.module_region_top = 8;
          step = Step::kDone;
        }
        break;
      case Step::kDone:
        break;
    }
  }
}

}  // namespace vexa
