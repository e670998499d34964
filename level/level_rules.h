// The formats of SYSLEVEL.FIX and of the service level files, and the rules
// by which a table, a record or an RPD file's name is accepted. The
// installer and the delivery tools share them, so a delivery the tools pass
// is one the installer takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::level {

// SYSLEVEL.FIX: records of 131 bytes and nothing else.
inline constexpr uint32_t kTableRecordSize = 131;
// A table of this size or more has no place in a 16-bit size.
inline constexpr uint32_t kTableSizeLimit = 65536;
inline constexpr uint32_t kMaxTableRecords = (kTableSizeLimit - 1) / kTableRecordSize;
inline constexpr size_t kKindOffset = 0;
inline constexpr size_t kMarkOffset = 2;
inline constexpr size_t kPathOffset = 3;
inline constexpr size_t kPathFieldSize = 128;
inline constexpr size_t kMaxPathLength = kPathFieldSize - 1;
inline constexpr uint8_t kUnusedMark = 0xFF;
inline constexpr uint16_t kKindT = 0x1010;
inline constexpr uint16_t kKindL = 0x5010;

// A service level file: a header whose bytes 33 to 36 give the offset of
// the level record.
inline constexpr size_t kHeaderSize = 37;
inline constexpr size_t kRecordOffsetField = 33;
inline constexpr size_t kLevelRecordSize = 132;

// Level record offsets: the current level's first character (kept), the
// new level's characters from the next one on, the previous level from
// offset 15, bounded by the first '_' from offset 16.
inline constexpr size_t kCurrentLevelFirst = 7;
inline constexpr size_t kNewLevelStart = 8;
inline constexpr size_t kPreviousLevelStart = 15;
inline constexpr size_t kPreviousLevelEndSearch = 16;
// In an RPD file's name the new level is the characters from index 1 up to
// the first '_' from index 2, which must come by index 7 so that the level
// fits record offsets 8 to 14.
inline constexpr size_t kNewLevelEndFirst = 2;
inline constexpr size_t kNewLevelEndLast = 7;

// A size of SYSLEVEL.FIX the walk can end on: 1 to 500 whole records.
bool TableSizeAccepted(uint64_t size);

struct TableRecord {
  uint16_t kind = 0;
  bool in_use = false;
  // The whole path field as stored, and the path up to its terminator, or
  // nothing when the field holds no terminator.
  std::string_view field;
  std::optional<std::string_view> path;
};
TableRecord ReadTableRecord(std::span<const char, kTableRecordSize> bytes);

// Whether a record of this kind applies to a delivery of this ServiceKind:
// 'T' takes only kind 0x1010, 'L' only 0x5010, any other kind every record.
bool KindApplies(char service_kind, uint16_t kind);

// The index of the '_' that ends the new level in an RPD file's name, or
// nothing when the name carries no level the record can take.
std::optional<size_t> NewLevelEnd(std::string_view rpd_name);
// The offset of the '_' that ends the previous level in a level record, or
// nothing when there is none.
std::optional<size_t> PreviousLevelEnd(std::span<const char, kLevelRecordSize> record);

// The update of one level record: the current level becomes the previous
// one, the RPD file's level the current one. False, with the record as it
// was, when the name or the record has no level end.
bool ApplyLevelUpdate(std::span<char, kLevelRecordSize> record, std::string_view rpd_name);

// The run of bytes from the first to the last that differ between two
// level records: what an update in place writes.
struct ByteRun {
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t size() const { return count; }
};
ByteRun ChangedBytes(std::span<const char, kLevelRecordSize> before,
                     std::span<const char, kLevelRecordSize> after);

// A record as a delivery tool writes it: in use, the path terminated and
// the rest of the field zero. The path must pass PathProblem.
std::string EncodeTableRecord(uint16_t kind, std::string_view path);

// What is wrong with a path for a record, or nothing. Beyond what the
// installer refuses (no room for the terminator), a delivery tool also
// wants a full drive path without wildcards or control characters, in upper
// case: the installer compares the drive letter and the bypassed tree byte
// for byte with upper-cased texts, so a lower-case path would never be
// skipped.
std::optional<std::string> PathProblem(std::string_view path);

}  // namespace vexa::level
