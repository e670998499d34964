#include "level/service_levels.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "level/level_rules.h"
#include "replace/staging_subdirectories.h"
#include "run/driver.h"

namespace vexa {

namespace {

// Both failures end on the normal screen, below the title rows.
[[noreturn]] void LevelFailure(Run& run, int message) {
  run.console.FlushKeyboard();
  run.screen.EndPopUp();
  ClearToBottom(run, 3);
  run.screen.SetCursorPosition(6, 0);
  ShowMessage(run, message);
  run.screen.SetCursorPosition(9, 0);
  AlertTone(run);
  CommonExit(run);
}

// The block that holds SYSLEVEL.FIX, given back however the walk ends.
class TableBlock {
 public:
  TableBlock(Memory& memory, uint32_t size) : memory_(memory), block_(memory.AllocateBlock(size)) {}
  ~TableBlock() {
    if (block_ != nullptr) memory_.FreeBlock(block_);
  }
  TableBlock(const TableBlock&) = delete;
  TableBlock& operator=(const TableBlock&) = delete;
  char* data() const { return reinterpret_cast<char*>(block_); }

 private:
  Memory& memory_;
  std::byte* block_;
};

// Opens SYSLEVEL.FIX and checks its size; the table has no end marker, so
// a size the records cannot fill exactly is refused before anything is
// changed.
Handle OpenLevelTable(Run& run, uint32_t& size) {
  run.insertions[insert::kTarget] = std::string(kLevelTablePath);
  Handle file = 0;
  if (run.disk.OpenFile(kLevelTablePath, OpenAction::kOpenExisting, Access::kReadDenyAll, file) !=
      0) {
    LevelFailure(run, msg::kSysLevelUnreadable);
  }
  uint32_t position = 0;
  size = 0;
  const bool sized = run.disk.SeekFile(file, 0, SeekOrigin::kEnd, size) == 0 &&
                     run.disk.SeekFile(file, 0, SeekOrigin::kStart, position) == 0;
  if (!sized || !level::TableSizeAccepted(size)) {
    run.disk.CloseFile(file);
    LevelFailure(run, msg::kSysLevelUnreadable);
  }
  return file;
}

void ReadLevelTable(Run& run, Handle file, const TableBlock& block, uint32_t size) {
  if (block.data() == nullptr) {
    run.disk.CloseFile(file);
    LevelFailure(run, msg::kSysLevelUnreadable);
  }
  uint32_t moved = 0;
  const int read = run.disk.ReadFile(file, block.data(), size, moved);
  run.disk.CloseFile(file);
  // A short read would leave the end of the block unread, to be taken for
  // records.
  if (read != 0 || moved != size) LevelFailure(run, msg::kSysLevelUnreadable);
}

bool SeekTo(Run& run, Handle file, uint32_t offset) {
  // The offset is unsigned and the seek's distance signed: an offset of
  // 2 GiB or more cannot be reached, and the record would be read and
  // written wherever the file pointer happened to stand.
  if (offset > INT32_MAX) return false;
  uint32_t position = 0;
  return run.disk.SeekFile(file, static_cast<int32_t>(offset), SeekOrigin::kStart, position) == 0 &&
         position == offset;
}

bool ReadExactly(Run& run, Handle file, char* buffer, uint32_t count) {
  uint32_t moved = 0;
  return run.disk.ReadFile(file, buffer, count, moved) == 0 && moved == count;
}

// Updates the level record of one service level file in place: the bytes
// that change, and nothing else, in one write, flushed to the disk. A file
// that holds other names (hard links) keeps them, a sparse one stays
// sparse, and a full drive has room for it. The file's attributes never
// change on the way: a read-only file is written as it is, so whatever
// ends the run leaves it read-only; the update leaves it read-only and
// nothing else.
void UpdateLevelFile(Run& run, std::string_view path, std::string_view rpd_name) {
  Handle file = 0;
  bool open = false;
  const auto fail = [&] {
    if (open) run.disk.CloseFile(file);
    LevelFailure(run, msg::kSysLevelNotUpdated);
  };
  // Checked before the file is touched: a name without a level would leave
  // nothing sensible to write.
  if (!level::NewLevelEnd(rpd_name)) fail();

  if (run.disk.OpenFile(path, OpenAction::kOpenExisting, Access::kUpdateInPlace, file) != 0) {
    fail();
  }
  open = true;
  std::array<char, level::kHeaderSize> header{};
  if (!ReadExactly(run, file, header.data(), header.size())) fail();
  uint32_t offset = 0;
  for (int i = 3; i >= 0; --i) {
    offset = offset << 8 | static_cast<uint8_t>(header[level::kRecordOffsetField + i]);
  }
  std::array<char, level::kLevelRecordSize> record{};
  if (!SeekTo(run, file, offset) || !ReadExactly(run, file, record.data(), record.size())) fail();
  std::array<char, level::kLevelRecordSize> updated = record;
  if (!level::ApplyLevelUpdate(updated, rpd_name)) fail();
  // The levels as a reader sees them: the current one from offset 7, the
  // previous one up to its '_'.
  const auto levels = [](const std::array<char, level::kLevelRecordSize>& r) {
    const size_t end = level::PreviousLevelEnd(r).value_or(level::kPreviousLevelStart);
    return std::string(r.data() + level::kCurrentLevelFirst, end + 1 - level::kCurrentLevelFirst);
  };
  const auto changed = level::ChangedBytes(record, updated);
  if (changed.size() > 0) {
    // The record lies within 132 bytes, so these few bytes reach at most
    // two blocks of the disk, written by one call.
    uint32_t put = 0;
    if (offset > UINT32_MAX - changed.first || !SeekTo(run, file, offset + changed.first) ||
        run.disk.WriteFile(file, updated.data() + changed.first, changed.size(), put) != 0 ||
        put != changed.size() || run.disk.FlushFile(file) != 0) {
      fail();
    }
  }
  run.disk.CloseFile(file);
  open = false;
  run.disk.SetFileAttributes(path, attr::kReadOnly);
  run.events->LevelStamped(path, levels(record), levels(updated));
}

// Whether a record's file lies in the bypassed tree however its path
// reaches it, through a link too.
bool InBypassedTree(Run& run, std::string_view path) {
  if (run.bypass_path.empty() || !run.bypass_id.known()) return false;
  PathFacts facts;
  if (run.disk.ExaminePath(path, facts) != 0) return false;
  for (const FileId& holder : facts.lineage) {
    if (holder == run.bypass_id) return true;
  }
  return facts.id == run.bypass_id;
}

void ExamineRecord(Run& run, std::span<const char, level::kTableRecordSize> bytes,
                   std::string_view rpd_name) {
  const level::TableRecord record = level::ReadTableRecord(bytes);
  if (!record.in_use) return;
  const char service_kind = run.service_tag.empty() ? '\0' : run.service_tag[0];
  if (!level::KindApplies(service_kind, record.kind)) return;
  const char drive = record.field[0];
  if (drive != '\0' && run.declined_drives.find(drive) != std::string::npos) return;
  // A path without its terminator is shown as far as its field goes.
  const std::string_view path = record.path.value_or(record.field);
  run.insertions[insert::kTarget] = std::string(path);
  const std::string& bypass = run.bypass_path;
  if (!bypass.empty() && record.field.starts_with(bypass)) return;
  if (!record.path) LevelFailure(run, msg::kSysLevelNotUpdated);
  if (InBypassedTree(run, path)) return;
  UpdateLevelFile(run, path, rpd_name);
}

}  // namespace

void UpdateServiceLevels(Run& run) {
  // The RPD file's name carries the new level. Found again here: hidden
  // and system files count, as for its deletion later.
  FindRecord rpd;
  SearchHandle search = kNewSearch;
  std::string rpd_name;
  if (run.disk.FindFirst(run.rpd_file_pattern, search::kAllFiles, rpd, search) == 0) {
    rpd_name = std::string(rpd.Name());
    run.disk.FindClose(search);
  }

  uint32_t size = 0;
  const Handle file = OpenLevelTable(run, size);
  const TableBlock block(run.platform.memory, size);
  ReadLevelTable(run, file, block, size);

  for (uint32_t offset = 0; offset < size; offset += level::kTableRecordSize) {
    ExamineRecord(run,
                  std::span<const char, level::kTableRecordSize>(block.data() + offset,
                                                                 level::kTableRecordSize),
                  rpd_name);
  }
}

}  // namespace vexa
