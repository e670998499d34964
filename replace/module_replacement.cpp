#include "replace/module_replacement.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "console/catalog.h"
#include "console/colours.h"
#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "log/fix_log.h"
#include "replace/inventory.h"
#include "replace/unpack_module.h"
#include "run/driver.h"

namespace vexa {

namespace {

constexpr size_t kModuleNameWidth = 12;
constexpr size_t kMaxTargetPath = 127;
constexpr int kModuleListBottom = 12;
constexpr int kPromptAreaTop = 13;
// New copies written in full wait here to be put in place together, so that
// one flush of the file system serves them all; the bound keeps the number
// of open files small.
constexpr size_t kBatchLimit = 32;

void SetTarget(Run& run, const std::string& path) {
  run.insertions[insert::kTarget] = path;
}

// What the search for a copy in one directory of the inventory leads to.
enum class CopyOutcome {
  kNextDirectory,  // on with the next directory
  kModuleEnds,     // the staged module can no longer be read
};

// The copies of one staged module on their way into the fix log, in the
// order the inventory found them. A new copy waits, written in full, until
// the batch is put in place: all are flushed, then each is renamed into
// its place and logged as replaced (or, if that failed, as not written);
// the records of the copies between them follow in their turn, so the log
// keeps the inventory's order however the work is grouped.
class CopyBatch {
 public:
  CopyBatch(Run& run, FileId source) : run_(run), source_(source) {}
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;
  ~CopyBatch() {
    // Left when the run ends in the middle: the new copies go.
    for (const Entry& entry : entries_) {
      if (const auto* copy = std::get_if<NewCopy>(&entry)) run_.disk.CloseFile(copy->handle);
    }
  }

  bool empty() const { return entries_.empty(); }
  // Whether a new copy waiting here replaces the file `old`.
  bool Replaces(FileId old) const {
    if (!old.known()) return false;
    for (const Entry& entry : entries_) {
      if (const auto* copy = std::get_if<NewCopy>(&entry); copy && copy->old == old) return true;
    }
    return false;
  }

  // A new copy written in full; the batch is put in place once it is full.
  void AddCopy(Handle handle, std::string path, FileId old, FileId fresh) {
    entries_.push_back(NewCopy{handle, std::move(path), old, fresh});
    if (++copies_ >= kBatchLimit) PutInPlace();
  }
  // A record that needs no new file, logged in its turn: of the module, or
  // of what became of a copy (`fate`), which `counts` as replaced when it
  // was reached again.
  void AddRecord(int message, std::string path, std::optional<CopyFate> fate = std::nullopt,
                 bool counts = false) {
    entries_.push_back(Record{message, std::move(path), fate, counts});
  }

  void PutInPlace() {
    std::vector<int> flushed;
    for (const Entry& entry : entries_) {
      const auto* copy = std::get_if<NewCopy>(&entry);
      flushed.push_back(copy ? run_.disk.FlushFile(copy->handle) : 0);
    }
    const std::string target = run_.insertions[insert::kTarget];
    std::vector<Entry> entries = std::move(entries_);
    entries_.clear();
    copies_ = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (const auto* record = std::get_if<Record>(&entries[i])) {
        SetTarget(run_, record->path);
        if (record->counts) IncrementReplacedCount(run_);
        LogMessage(run_, record->message);
        if (record->fate) run_.events->CopyFinished(record->path, *record->fate, record->counts);
        continue;
      }
      const NewCopy& copy = std::get<NewCopy>(entries[i]);
      const int result = flushed[i] == 0 ? run_.disk.CommitReplacement(copy.handle) : flushed[i];
      if (flushed[i] != 0) run_.disk.CloseFile(copy.handle);
      SetTarget(run_, copy.path);
      if (result == err::kDiskFull) {
        // The copies after this one are never put in place, as if the run
        // had ended before it reached them.
        for (size_t j = i + 1; j < entries.size(); ++j) {
          if (const auto* later = std::get_if<NewCopy>(&entries[j])) {
            run_.disk.CloseFile(later->handle);
          }
        }
        DiskFullEnding(run_);
      }
      if (result == 0) {
        if (copy.fresh.known()) run_.placed_copies[copy.fresh] = source_;
        IncrementReplacedCount(run_);
        LogMessage(run_, msg::kReplacedFile);
        run_.events->CopyFinished(copy.path, CopyFate::kReplaced, false);
      } else {
        run_.target_error_flag = true;
        run_.errors_logged_flag = true;
        LogMessage(run_, msg::kTargetWriteError);
        run_.events->CopyFinished(copy.path, CopyFate::kWriteFailed, false);
      }
    }
    SetTarget(run_, target);
  }

 private:
  struct NewCopy {
    Handle handle;
    std::string path;
    FileId old;
    FileId fresh;
  };
  struct Record {
    int message;
    std::string path;
    std::optional<CopyFate> fate;
    bool counts;
  };
  using Entry = std::variant<NewCopy, Record>;

  Run& run_;
  FileId source_;
  std::vector<Entry> entries_;
  size_t copies_ = 0;
};

void SourceError(Run& run, CopyBatch& batch, int message) {
  run.source_error_flag = true;
  run.errors_logged_flag = true;
  batch.AddRecord(message, run.insertions[insert::kTarget]);
}

void TargetError(Run& run, CopyBatch& batch, int message, CopyFate fate) {
  run.target_error_flag = true;
  run.errors_logged_flag = true;
  batch.AddRecord(message, run.insertions[insert::kTarget], fate);
}

enum class ReadOnlyAnswer { kKeep, kReplace };

// The target %7 is read-only: the operator says whether it is replaced. The
// copy itself is not touched either way.
ReadOnlyAnswer ReadOnlyDialogue(Run& run) {
  LogMessage(run, msg::kReadOnlyFileFound);
  for (;;) {
    ClearToBottom(run, kPromptAreaTop);
    ShowCursor(run);
    run.screen.SetCursorPosition(kPromptAreaTop, 0);
    AskReplaceReadOnly(run, kPromptAreaTop + 1);
    if (run.answer_code == kAnswerOther) continue;
    const bool replace = run.answer_code == kAnswerYes;
    // "Are you sure ?" for either answer; its "no" asks the question again.
    for (;;) {
      ClearToBottom(run, 22);
      run.screen.SetCursorPosition(21, 0);
      AskConfirmation(run, 22);
      if (run.answer_code != kAnswerOther) break;
    }
    if (run.answer_code == kAnswerNo) continue;
    HideCursor(run);
    ClearToBottom(run, kPromptAreaTop);
    run.screen.SetCursorPosition(kPromptAreaTop, 0);
    if (!replace) {
      LogMessage(run, msg::kDidNotReplaceFile);
      run.events->CopyFinished(run.insertions[insert::kTarget], CopyFate::kKept, false);
      return ReadOnlyAnswer::kKeep;
    }
    return ReadOnlyAnswer::kReplace;
  }
}

// Writes the new copy of %7 from the staged module: 0 once it waits in the
// batch, or what stopped it (a DOS error of the new file, or a result of
// the decoder).
struct NewCopyResult {
  int create = 0;       // the new file could not be made
  uint16_t unpack = 0;  // the decoder's result, unpack::kDone when written
};
NewCopyResult WriteNewCopy(Run& run, const FindRecord& module, Handle source, Consent consent,
                           FileId old, CopyBatch& batch) {
  const std::string& path = run.insertions[insert::kTarget];
  uint32_t position = 0;
  run.disk.SeekFile(source, 0, SeekOrigin::kStart, position);
  Handle copy = 0;
  FileId fresh;
  NewCopyResult result;
  result.create = run.disk.CreateReplacement(path, consent, copy, fresh);
  if (result.create != 0) return result;
  result.unpack = UnpackModule(run.disk, run.platform.memory, source, copy);
  if (result.unpack == unpack::kDone &&
      run.disk.SetFileTimes(copy, module.times) == err::kDiskFull) {
    result.unpack = unpack::kDiskFull;
  }
  if (result.unpack != unpack::kDone) {
    // The new copy goes; the old one was never touched.
    run.disk.CloseFile(copy);
    return result;
  }
  batch.AddCopy(copy, path, old, fresh);
  return result;
}

// Looks for a copy in one directory of the inventory and replaces it.
CopyOutcome ReplaceCopy(Run& run, const FindRecord& module, std::string_view target_name,
                        std::string_view directory, Handle source, CopyBatch& batch) {
  std::string path(directory);
  path += target_name;
  // No file can be named there.
  if (path.size() > kMaxTargetPath) return CopyOutcome::kNextDirectory;
  SetTarget(run, path);
  const auto find = [&](FindRecord& found) {
    SearchHandle search = kNewSearch;
    const bool exists = run.disk.FindFirst(path, search::kFiles, found, search) == 0;
    run.disk.FindClose(search);
    return exists;
  };
  FindRecord found;
  if (!find(found)) return CopyOutcome::kNextDirectory;
  if (batch.Replaces(found.id)) {
    // The file a new copy waits for, reached by another path: once that
    // copy is in place, this path shows what it then holds.
    batch.PutInPlace();
    if (!find(found)) return CopyOutcome::kNextDirectory;
  }
  const bool read_only = found.attributes != 0 && found.attributes != attr::kArchive;
  run.events->CopyFound(path, read_only, found.id);

  Consent consent = Consent::kWritableOnly;
  if (read_only) {
    // What is ready goes in place before the operator is asked.
    batch.PutInPlace();
    if (ReadOnlyDialogue(run) == ReadOnlyAnswer::kKeep) return CopyOutcome::kNextDirectory;
    consent = Consent::kReadOnlyToo;
  }
  if (const auto placed = run.placed_copies.find(found.id);
      found.id.known() && placed != run.placed_copies.end() && placed->second == module.id) {
    // This very file was replaced by this module already, through another
    // path: it is new, as a write in place would have left it.
    batch.AddRecord(msg::kReplacedFile, path, CopyFate::kReplaced, /*counts=*/true);
    return CopyOutcome::kNextDirectory;
  }

  NewCopyResult result = WriteNewCopy(run, module, source, consent, found.id, batch);
  const auto full = [&] {
    return result.create == err::kDiskFull || result.unpack == unpack::kDiskFull;
  };
  if (full() && !batch.empty()) {
    // The new copies waiting in the batch hold the room their old copies
    // will give back: once they are in place, this one is tried again.
    batch.PutInPlace();
    SetTarget(run, path);
    result = WriteNewCopy(run, module, source, consent, found.id, batch);
  }
  if (full() && run.disk.ReleaseKeptRoom(path) == 0) {
    // The old copies kept for an undo hold the room: the drive keeps no
    // more, and the copy is tried once more.
    SetTarget(run, path);
    result = WriteNewCopy(run, module, source, consent, found.id, batch);
  }
  if (full()) {
    batch.PutInPlace();
    SetTarget(run, path);
    DiskFullEnding(run);
  }
  if (result.create != 0) {
    TargetError(run, batch, msg::kTargetOpenError, CopyFate::kOpenFailed);
    return CopyOutcome::kNextDirectory;
  }
  switch (result.unpack) {
    case unpack::kDone:
      return CopyOutcome::kNextDirectory;
    case unpack::kNoWorkArea:
      SourceError(run, batch, msg::kModuleMemoryError);
      return CopyOutcome::kModuleEnds;
    case unpack::kSourceError:
      SourceError(run, batch, msg::kModuleReadError);
      return CopyOutcome::kModuleEnds;
    default:
      TargetError(run, batch, msg::kTargetWriteError, CopyFate::kWriteFailed);
      return CopyOutcome::kNextDirectory;
  }
}

}  // namespace

void DiskFullEnding(Run& run) {
  // What the ending writes to the log cannot end the run again.
  run.fix_log_full = true;
  LogMessage(run, msg::kTargetWriteError);
  run.screen.EndPopUp();
  if (run.module_in_progress) {
    run.screen.SetCursorPosition(run.module_line_position.row, 0);
    ShowMessage(run, msg::kReplacingModule);
    run.screen.SetCursorPosition(run.module_line_position.row, run.module_line_position.column);
    ShowMessage(run, msg::kModuleError);
  } else {
    run.screen.SetCursorPosition(5, 0);
  }
  run.message_buffer =
      GetMessage(run.insertions, kMessageBufferSize, msg::kSystemDiskFull, kSystemMessageFile);
  PutConsole(run, run.message_buffer);
  run.last_message = msg::kSystemDiskFull;
  run.events->MessageShown(msg::kSystemDiskFull, run.message_buffer, {});
  PutLog(run, run.message_buffer);
  if (run.fix_log_open) {
    uint32_t position = 0;
    run.disk.SeekFile(run.fix_log_handle, 0, SeekOrigin::kStart, position);
  }
  LogMessage(run, msg::kErrorsLogged);
  CloseFixLog(run);
  CommonExit(run);
}

void PadModuleName(Run& run, std::string_view name) {
  std::string padded(name);
  if (padded.size() < kModuleNameWidth) padded.resize(kModuleNameWidth, ' ');
  run.insertions[insert::kModule] = padded;
}

std::string ReplacedCountText(const Run& run) {
  std::string text;
  for (size_t i = run.replaced_count.size(); i-- > 0;) {
    if (text.empty() && run.replaced_count[i] == '0') continue;
    text.push_back(run.replaced_count[i]);
  }
  return text;
}

void IncrementReplacedCount(Run& run) {
  auto& digits = run.replaced_count;
  if (digits == std::array<char, 4>{'9', '9', '9', '9'}) return;
  for (char& digit : digits) {
    if (digit != '9') {
      ++digit;
      return;
    }
    digit = '0';
  }
}

void ReplaceModule(Run& run, const FindRecord& module, std::string_view target_name) {
  const std::string_view name = module.Name();
  PadModuleName(run, name);
  if (run.module_row == kModuleListBottom + 1) {
    run.screen.ClearRegion(run.module_region_top, 0, kModuleListBottom, 79, 1, kBlankCell);
    run.module_row = kModuleListBottom;
  }
  WriteModuleLine(run, run.insertions[insert::kModule]);
  // The display pass names the generic driver on screen, the driver file in
  // the log.
  PadModuleName(run, target_name);
  run.screen.SetCursorPosition(run.module_row, 0);
  ShowMessage(run, msg::kReplacingModule);
  PadModuleName(run, name);
  run.module_line_position = run.screen.GetCursorPosition();
  run.module_in_progress = true;
  ++run.module_row;
  run.events->ModuleStarted(name, target_name, run.current_drive);

  Handle source = 0;
  if (run.disk.OpenFile(name, OpenAction::kOpenExisting, Access::kReadDenyAll, source) != 0) {
    run.source_error_flag = true;
    run.errors_logged_flag = true;
    LogMessage(run, msg::kModuleOpenError);
  } else {
    CopyBatch batch(run, module.id);
    for (uint32_t slot = 0; slot < run.read_cursor; ++slot) {
      if (ReplaceCopy(run, module, target_name, SlotDirectory(run, slot), source, batch) ==
          CopyOutcome::kModuleEnds) {
        break;
      }
    }
    batch.PutInPlace();
    run.disk.CloseFile(source);
  }

  run.screen.SetCursorPosition(run.module_line_position.row, run.module_line_position.column);
  const bool failed = run.source_error_flag || run.target_error_flag;
  ShowMessage(run, failed ? msg::kModuleError : msg::kModuleCompleted);
  run.events->ModuleFinished(
      name, target_name, run.current_drive, !failed,
      std::stoi(ReplacedCountText(run).empty() ? "0" : ReplacedCountText(run)));
  run.source_error_flag = false;
  run.target_error_flag = false;
  // The count says how many copies really were replaced, also when the
  // staged module failed part way.
  if (run.replaced_count == std::array<char, 4>{'0', '0', '0', '0'}) {
    LogMessage(run, msg::kNoFilesReplaced);
  } else {
    run.insertions[insert::kCount] = ReplacedCountText(run);
    LogMessage(run, msg::kFilesReplaced);
  }
  run.replaced_count = {'0', '0', '0', '0'};
  run.module_in_progress = false;
}

}  // namespace vexa
