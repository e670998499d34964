// Names and paths as the program sees them on its drives: the code page
// conversion at the host boundary, upper-casing, which host names are
// visible, wildcard matching, and drive paths taken apart.
#pragma once

#include <iconv.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

inline constexpr size_t kMaxPath = 127;
inline constexpr size_t kMaxName = 12;

// The program's own new files, beside the files they are to replace, have
// names with this prefix (see host_replacement.h), and no search or lookup
// shows them.
inline constexpr std::string_view kReplacementPrefix = ".vexafix-";

// One direction of iconv between UTF-8 and the code page.
class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter();
  bool Open(const char* to, const char* from);
  // nullopt when a character has no place in the target encoding.
  std::optional<std::string> operator()(std::string_view text) const;

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// The code page's rules for names: its case map and lead bytes.
class NameRules {
 public:
  // Builds the rules of code page 437 or 932.
  explicit NameRules(uint16_t codepage);

  bool IsLead(uint8_t b) const { return lead_[b]; }
  std::string Upper(std::string_view name) const;
  // A name the program can see and use: it fits the 13-byte name field of a
  // FindRecord, and nothing in it would change the meaning of a path built
  // from it (a separator, a wildcard, a trailing blank or dot, which
  // lookups drop).
  bool Visible(std::string_view name) const;
  bool HasWildcard(std::string_view name) const;
  // Both upper-cased. As on long-name file systems, a final ".*" also
  // matches a name without a dot: "*.*" is every name, "XR*.*" takes XRABC.
  // A final "." asks for a name without one: "*." takes XRABC and ".." but
  // not XRDATA.001.
  bool Matches(std::string_view pattern, std::string_view name) const;

 private:
  // Characters of a name, a double-byte character as one.
  std::vector<uint16_t> Characters(std::string_view name) const;
  static bool Glob(const std::vector<uint16_t>& pattern, const std::vector<uint16_t>& name);

  uint8_t case_map_[256] = {};
  bool lead_[256] = {};
};

// A drive path taken apart: the drive (1 = A:) and the directory names from
// its root, upper-cased, with "." and ".." already applied.
struct DosPath {
  int drive = 0;
  std::vector<std::string> names;
};

// Each drive's current directory, by drive number.
using CurrentDirectories = std::array<std::vector<std::string>, 27>;

// Takes a drive path apart, relative ones against the current drive and its
// current directory; `missing` is returned for a path that is too long,
// which fails as if it were not there. Trailing blanks and dots are no part
// of a name ("TRAIL." is TRAIL), but stay in a name with wildcards. With
// `keep_final_dots`, a final "." or ".." stays a name, as a search of it
// asks for that entry.
std::expected<DosPath, int> ParseDosPath(const NameRules& rules, std::string_view text,
                                         int current_drive, const CurrentDirectories& current,
                                         int missing, bool keep_final_dots = false);

}  // namespace vexa::host
