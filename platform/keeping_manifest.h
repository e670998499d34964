// The manifest of what the last run changed, which --undo reads to put it
// back. It lives in the machine directory, one line per entry, each line
// appended and ended by a line feed before the change it describes is made:
// a run killed at any moment leaves a record of everything it changed, and
// at most a last line cut short, which a reader leaves aside.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::host::keeping {

// In the machine directory; the next manifest is written beside it and
// renamed over it.
inline constexpr const char* kManifestName = ".vexafix-undo";
inline constexpr const char* kManifestBeside = ".vexafix-undo.new";

struct Stamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A directory of a drive, by its host path below the drive's root ("" for
// the root), which has no link on the way.
struct Place {
  char drive = 'C';
  std::string dir;
  friend bool operator==(const Place&, const Place&) = default;
};

// A directory the run changed, with its last access and last write before
// the first change.
struct DirectoryTimes {
  Place place;
  uint64_t inode = 0;
  Stamp access;
  Stamp write;
};

// A kept file of the run before, which this run drops.
struct Dropped {
  Place place;
  std::string keep;
};

// A copy replaced by a new file: the old file stays under the hidden name
// `keep` beside it until the next run, unless it could not be kept.
struct CopyChange {
  uint32_t number = 0;
  Place place;
  std::string name;      // the host name of the copy in its directory
  std::string dos_path;  // as the program named it, in the code page
  std::string keep;      // empty: the old file was not kept
  uint64_t old_size = 0;
  std::optional<uint32_t> old_crc;  // none where the old file could not be read
  uint64_t new_size = 0;
  uint32_t new_crc = 0;
};

// Bytes of a service level file written in place: what stood there, and
// the attributes, mode and times the file had before the run touched it.
struct LevelChange {
  uint32_t number = 0;
  Place place;
  std::string name;
  std::string dos_path;
  uint64_t offset = 0;
  std::string old_bytes;
  std::string new_bytes;
  uint64_t old_size = 0;
  uint32_t old_crc = 0;
  uint64_t new_size = 0;
  uint32_t new_crc = 0;
  // user.DOSATTRIB as it was, byte for byte; none when there was none.
  std::optional<std::string> dos_attrib;
  // The attributes FAT keeps itself, where the kernel shows them.
  std::optional<uint16_t> fat_attributes;
  uint32_t mode = 0;
  Stamp access;
  Stamp write;
};

using Change = std::variant<CopyChange, LevelChange>;

// Why a copy cannot be put back.
enum class Unkept : uint8_t {
  kRoom,   // its drive needed the room for the new copies
  kError,  // its old file could not be kept
};

struct Manifest {
  int64_t started = 0;  // seconds since the epoch
  std::string token;    // in the kept files' names, unique to the run
  std::vector<DirectoryTimes> directories;
  std::vector<Dropped> dropped;
  std::vector<Change> changes;  // in the order of the run
  // Copies whose new file never took the place of the old one.
  std::set<uint32_t> withdrawn;
  // Copies whose old file is not kept, by the number of their change.
  std::vector<std::pair<uint32_t, Unkept>> unkept;
  // The run's exit code; none when it did not end.
  std::optional<int> end_code;
  // The last line is cut short or cannot be read: what follows it is not
  // known.
  bool cut_short = false;
};

// The first lines of a manifest.
std::string StartLines(int64_t started, std::string_view token);
std::string Line(const DirectoryTimes& directory);
std::string Line(const Dropped& dropped);
std::string Line(const CopyChange& change);
std::string Line(const LevelChange& change);
std::string WithdrawnLine(uint32_t number);
std::string UnkeptLine(uint32_t number, Unkept why);
std::string EndLine(int code);

// The whole manifest as lines, as a rewrite of it gives it.
std::string ManifestText(const Manifest& manifest);

// nullopt when the text is not a manifest at all.
std::optional<Manifest> ParseManifest(std::string_view text);

// The hidden name the old file of a copy `host_name` is kept under.
std::string KeepName(std::string_view host_name, std::string_view token, uint32_t number);

}  // namespace vexa::host::keeping
