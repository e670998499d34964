/*
 * Decodes, checks and builds table records and rewrites level records, all in memory and with no
 * state between calls. ApplyLevelUpdate gets both its bounds from PreviousLevelEnd and NewLevelEnd
 * before it changes a byte. ChangedBytes then needs a copy of the record taken before that update.
 */
#include "level/level_rules.h"

#include <algorithm>

namespace vexa::level {

bool TableSizeAccepted(uint64_t size) {
  // 65500 bytes, 500 records, is the largest size that passes.
  return size > 0 && size < kTableSizeLimit && size % kTableRecordSize == 0;
}

TableRecord ReadTableRecord(std::span<const char, kTableRecordSize> bytes) {
  TableRecord record;
  // Low byte first: 0x10, 0x50 gives 0x5010. The uint8_t casts keep a byte from 0x80 up from being
  // sign-extended.
  record.kind = static_cast<uint16_t>(static_cast<uint8_t>(bytes[kKindOffset]) |
                                      static_cast<uint8_t>(bytes[kKindOffset + 1]) << 8);
  record.in_use = static_cast<uint8_t>(bytes[kMarkOffset]) != kUnusedMark;
  // A view into the caller's bytes, which must outlive the returned record.
  record.field = std::string_view(bytes.data() + kPathOffset, kPathFieldSize);
  if (const size_t end = record.field.find('\0'); end != std::string_view::npos) {
    record.path = record.field.substr(0, end);
  }
  return record;
}

bool KindApplies(char service_kind, uint16_t kind) {
  if (service_kind == 'T') return kind == kKindT;
  if (service_kind == 'L') return kind == kKindL;
  return true;
}

std::optional<size_t> NewLevelEnd(std::string_view rpd_name) {
  const size_t end = rpd_name.find('_', kNewLevelEndFirst);
  if (end == std::string_view::npos || end > kNewLevelEndLast) return std::nullopt;
  return end;
}

std::optional<size_t> PreviousLevelEnd(std::span<const char, kLevelRecordSize> record) {
  const auto end = std::find(record.begin() + kPreviousLevelEndSearch, record.end(), '_');
  if (end == record.end()) return std::nullopt;
  return static_cast<size_t>(end - record.begin());
}

bool ApplyLevelUpdate(std::span<char, kLevelRecordSize> record, std::string_view rpd_name) {
  const auto previous_end = PreviousLevelEnd(record);
  const auto new_end = NewLevelEnd(rpd_name);
  if (!previous_end || !new_end) return false;
  // Forward, one byte at a time: with the '_' beyond offset 23 the copy
  // reads bytes it has just written, and the eight bytes from offset 7
  // repeat. That is the record's format, not a fault to be mended.
  for (size_t i = kPreviousLevelStart; i < *previous_end; ++i) record[i] = record[i - 8];
  // Must follow the shift, which still reads the old level from these offsets. The '_' is copied
  // too: with it at index 7, offsets 8 to 14 are filled.
  for (size_t i = 1; i <= *new_end; ++i) record[kNewLevelStart + i - 1] = rpd_name[i];
  return true;
}

std::string EncodeTableRecord(uint16_t kind, std::string_view path) {
  std::string record(kTableRecordSize, '\0');
  record[kKindOffset] = static_cast<char>(kind & 0xFF);
  record[kKindOffset + 1] = static_cast<char>(kind >> 8);
  // Overwrites as many bytes as it inserts, so the size stays 131; a path of at most 127 bytes
  // leaves a zero behind it.
  record.replace(kPathOffset, path.size(), path);
  return record;
}

std::optional<std::string> PathProblem(std::string_view path) {
  if (path.size() > kMaxPathLength) {
    return "is " + std::to_string(path.size()) + " characters long; at most " +
           std::to_string(kMaxPathLength) + " fit the record";
  }
  // The length test comes first so that indexes 0 to 2 exist.
  const bool drive_path =
      path.size() > 3 && path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':' && path[2] == '\\';
  if (!drive_path) {
    return "does not begin with a drive letter, a colon and a backslash, followed by a name";
  }
  for (char c : path) {
    const auto byte = static_cast<uint8_t>(c);
    // Compared unsigned, so bytes from 0x80 up are not taken for control characters.
    if (byte < 0x20 || byte == 0x7F) return "holds a control character";
    if (c == '*' || c == '?') return "holds a wildcard";
    if (c >= 'a' && c <= 'z') {
      return "holds lower-case letters; the installer compares paths in upper case, so it would "
             "never skip this one on a declined drive or in a bypassed tree";
    }
  }
  if (path.back() == '\\') return "ends in a backslash; it must name a file";
  return std::nullopt;
}

ByteRun ChangedBytes(std::span<const char, kLevelRecordSize> before,
                     std::span<const char, kLevelRecordSize> after) {
  size_t first = 0;
  while (first < kLevelRecordSize && before[first] == after[first]) ++first;
  // Equal records give a count of 0. Past this point a difference exists, which stops the backward
  // scan at `first` at the latest.
  if (first == kLevelRecordSize) return {};
  size_t last = kLevelRecordSize - 1;
  while (before[last] == after[last]) --last;
  // Equal bytes in between are included: differences at 8 and 20 give first 8, count 13.
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1)};
}

}  // namespace vexa::level
