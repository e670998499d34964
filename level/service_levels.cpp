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

constexpr uint16_t kFilesHiddenSystem = attr::kReadOnly | attr::kHidden | attr::kSystem;
constexpr int kPathInsertion = 6;  // %7

// Both failures end on the normal screen, below the title rows.
[[noreturn]] void LevelFailure(Run& run, int message) {
  run.console.FlushKeyboard();
  run.screen.EndPopUp();
  run.screen.ClearRegion(3, 0, 24, 79, 22, kBlankCell);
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
  run.insertions[kPathInsertion] = std::string(kLevelTablePath);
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

// Writes the new file beside the old one: the old bytes with the updated
// record at its offset, the old creation stamp, flushed, then renamed over
// the old file. False, with the new file thrown away, on any failure.
// While the new file is written the old one has its `attributes` back, so
// that a run ending then leaves it as it was; it is made writable again
// only for the rename.
bool WriteBeside(Run& run, std::string_view path, Handle old, uint32_t offset,
                 const std::array<char, level::kLevelRecordSize>& record,
                 std::optional<uint16_t> attributes) {
  FindRecord found;
  SearchHandle search = kNewSearch;
  const bool stamped = run.disk.FindFirst(path, kFilesHiddenSystem, found, search) == 0;
  run.disk.FindClose(search);
  Handle fresh = 0;
  if (run.disk.CreateReplacement(path, fresh) != 0) return false;
  if (attributes) run.disk.SetFileAttributes(path, *attributes);
  const auto discard = [&] {
    run.disk.CloseFile(fresh);
    return false;
  };
  if (!SeekTo(run, old, 0)) return discard();
  std::array<char, 8192> block;
  for (;;) {
    uint32_t got = 0;
    if (run.disk.ReadFile(old, block.data(), block.size(), got) != 0) return discard();
    if (got == 0) break;
    uint32_t put = 0;
    if (run.disk.WriteFile(fresh, block.data(), got, put) != 0 || put != got) return discard();
  }
  uint32_t put = 0;
  if (!SeekTo(run, fresh, offset) ||
      run.disk.WriteFile(fresh, record.data(), record.size(), put) != 0 || put != record.size()) {
    return discard();
  }
  if (stamped) {
    // The file is still the one it was: only its last write is new.
    FileTimes times;
    times.creation_date = found.times.creation_date;
    times.creation_time = found.times.creation_time;
    run.disk.SetFileTimes(fresh, times);
  }
  if (run.disk.FlushFile(fresh) != 0) return discard();
  run.disk.SetFileAttributes(path, 0);
  return run.disk.CommitReplacement(fresh) == 0;
}

// Rewrites the level record of one service level file. The file is never
// written in place: the new one goes beside it and takes its place whole,
// so a failure or the end of the process leaves the old one as it was. On
// any failure the file gets its attributes back before message 84.
void UpdateLevelFile(Run& run, std::string_view path, std::string_view rpd_name) {
  uint16_t saved = 0;
  const bool had_attributes = run.disk.GetFileAttributes(path, saved) == 0;
  Handle file = 0;
  bool open = false;
  const auto fail = [&] {
    if (open) run.disk.CloseFile(file);
    if (had_attributes) run.disk.SetFileAttributes(path, saved);
    LevelFailure(run, msg::kSysLevelNotUpdated);
  };
  // Checked before the file is touched: a name without a level would leave
  // nothing sensible to write.
  if (!level::NewLevelEnd(rpd_name)) fail();

  run.disk.SetFileAttributes(path, 0);
  if (run.disk.OpenFile(path, OpenAction::kOpenExisting, Access::kReadWriteShared, file) != 0) {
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
  if (!level::ApplyLevelUpdate(record, rpd_name)) fail();
  if (!WriteBeside(run, path, file, offset, record,
                   had_attributes ? std::optional<uint16_t>(saved) : std::nullopt)) {
    fail();
  }
  run.disk.CloseFile(file);
  open = false;
  run.disk.SetFileAttributes(path, attr::kReadOnly);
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
  run.insertions[kPathInsertion] = std::string(path);
  const std::string& bypass = run.bypass_path;
  if (!bypass.empty() && record.field.starts_with(bypass)) return;
  if (!record.path) LevelFailure(run, msg::kSysLevelNotUpdated);
  UpdateLevelFile(run, path, rpd_name);
}

}  // namespace

void UpdateServiceLevels(Run& run) {
  // The RPD file's name carries the new level. Found again here: hidden
  // and system files count, as for its deletion later.
  FindRecord rpd;
  SearchHandle search = kNewSearch;
  std::string rpd_name;
  if (run.disk.FindFirst(run.rpd_file_pattern, kFilesHiddenSystem, rpd, search) == 0) {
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
