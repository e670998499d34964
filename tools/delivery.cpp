/*
 * Builds the two control files of a delivery, the RPD file and SYSLEVEL.FIX, and checks a staged
 * delivery directory for what would make the installer stop, skip or leave something. The builders
 * return bytes or a refusal and write nothing to disk. The check mounts the directory as drive C:
 * of a temporary machine and looks at it through the installer's own disk layer and rules, then
 * goes over the host names that this layer cannot show. Findings gather in one DeliveryReport; an
 * error return means the check itself could not be set up.
 */
#include "tools/delivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "level/level_rules.h"
#include "platform/codepage.h"
#include "platform/forwarding_disk.h"
#include "platform/host_disk.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "replace/staging_subdirectories.h"
#include "replace/unpack_module.h"
#include "run/startup_checks.h"
#include "tools/memory_decode.h"
#include "tools/pack_module.h"

namespace vexa::tools {

namespace {

namespace fs = std::filesystem;

// The search mask for files that are neither hidden nor system. Searching again with
// search::kAllFiles shows what this one passes over, and CheckRpdFile relies on that contrast.
constexpr uint16_t kFiles = attr::kReadOnly;
constexpr uint16_t kEverything = search::kAllFiles | attr::kDirectory;

// A carriage return is dropped at the end only, which lets a list with CR LF line ends be read
// like one with plain LF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Takes T, L or 0x with one to four hexadecimal digits, so the value always fits 16 bits: "0x1010"
// leaves "1010" and gives 0x1010. The prefix is cut off because from_chars does not accept it.
// Comparing the end pointer refuses trailing text such as "0x12G", and a lower-case t or l is no
// kind.
std::optional<uint16_t> ParseKind(std::string_view text) {
  if (text == "T") return level::kKindT;
  if (text == "L") return level::kKindL;
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  uint16_t kind = 0;
  const std::string_view digits = text.substr(2);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), kind, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return kind;
}

std::string Hex16(uint16_t value) {
  // Room for "0x", four digits and the final zero.
  char text[7];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// The code page's own upper-casing, as the installer applies it to what is
// typed, so that byte-exact comparisons with the table's paths hold.
std::string UpperCp437(std::string text) {
  // Entry b holds byte b before the query turns the table into the upper-case map, the same start
  // that the installer's text tables use.
  uint8_t map[256];
  for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
  CodePageCountry(437).QueryCaseMap(map);
  for (char& c : text) c = static_cast<char>(map[static_cast<uint8_t>(c)]);
  return text;
}

// ---------------------------------------------------------------------------
// The staged delivery as drive C: of a machine of its own, so that it is
// seen through the installer's own disk: upper-cased names, attributes,
// hidden and system files, names the code page cannot hold.

class DeliveryMachine {
 public:
  // Makes a temporary folder whose dosdevices/c: is a link to the delivery, then opens it as a
  // machine with code page 437. The caller owns the result and must keep it for as long as it uses
  // disk(), since the destructor takes the folder away.
  static std::expected<std::unique_ptr<DeliveryMachine>, std::string> Open(const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      return std::unexpected(dir +
                             (fs::exists(dir, ec) ? " is not a directory" : " does not exist"));
    }
    auto machine = std::unique_ptr<DeliveryMachine>(new DeliveryMachine);
    // mkdtemp writes the final name over the X's in this string, so it has to be a modifiable copy
    // that is stored afterwards.
    std::string templ = (fs::temp_directory_path() / "vexapack-delivery-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return std::unexpected("cannot make a temporary directory: " +
                             std::error_code(errno, std::generic_category()).message());
    }
    // From here on the destructor removes whatever the next steps have made, so the early returns
    // below need no clean-up of their own.
    machine->temp_ = templ;
    fs::create_directory(machine->temp_ / "dosdevices", ec);
    // A relative target would be resolved from the dosdevices directory and not from the caller's
    // working directory, hence the absolute path.
    if (!ec) fs::create_directory_symlink(fs::absolute(dir), machine->temp_ / "dosdevices/c:", ec);
    if (ec) return std::unexpected("cannot prepare the check: " + ec.message());
    auto disk = HostDisk::Open(machine->temp_.string(), 437);
    if (!disk) return std::unexpected(disk.error());
    machine->disk_ = std::move(*disk);
    return machine;
  }
  // Goes from the inside out, because remove deletes a directory only when it is empty. Errors are
  // dropped, as a destructor must not throw.
  ~DeliveryMachine() {
    std::error_code ec;
    // The symlink goes; what it points to stays.
    fs::remove(temp_ / "dosdevices/c:", ec);
    fs::remove(temp_ / "dosdevices", ec);
    fs::remove(temp_, ec);
  }
  Disk& disk() { return *disk_; }

 private:
  DeliveryMachine() = default;
  fs::path temp_;
  std::unique_ptr<HostDisk> disk_;
};

// The installer's staging path of a table row, on the delivery's own drive:
// "C:\ZORTEMP\PELIX\MO2" is "C:\PELIX\MO2" there and "PELIX\MO2" to a
// person.
std::string OnDrive(std::string_view staging_path) {
  // The path must begin with the staging area, which is cut off by length without a look at its
  // text. The staging area itself becomes "C:\", the one result that ends in a backslash.
  const std::string_view rest = staging_path.substr(kStagingArea.size());
  return "C:" + std::string(rest.empty() ? "\\" : rest);
}
std::string Shown(std::string_view staging_path) {
  // The extra one skips the backslash after the staging area. The staging area itself is shorter
  // than that, and the minimum makes it an empty string where substr would throw.
  return std::string(staging_path.substr(std::min(staging_path.size(), kStagingArea.size() + 1)));
}

// Returns the matches in the order the disk gives them, without the two dot entries. A search that
// fails looks the same as one that finds nothing. The handle is closed only after FindFirst has
// opened it.
std::vector<FindRecord> Search(Disk& disk, const std::string& pattern, uint16_t mask) {
  std::vector<FindRecord> found;
  FindRecord record;
  SearchHandle search = kNewSearch;
  if (disk.FindFirst(pattern, mask, record, search) != 0) return found;
  do {
    if (record.Name() != "." && record.Name() != "..") found.push_back(record);
  } while (disk.FindNext(search, record) == 0);
  disk.FindClose(search);
  return found;
}

// The first match in the disk's order, which stands for the file the installer would take when
// several fit the pattern.
std::optional<FindRecord> Find(Disk& disk, const std::string& pattern, uint16_t mask) {
  auto found = Search(disk, pattern, mask);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// A disk whose one extra handle swallows what is written to it, counting
// the bytes and their CRC-32: where a module is decoded to for its check.
// What begins with the packed signature is kept, to see whether the module
// was packed twice.
class SinkDisk final : public ForwardingDisk {
 public:
  // Must not be a number the inner disk gives to an open file, or writes to that file would end up
  // here.
  static constexpr Handle kSink = 0xFFF0;
  explicit SinkDisk(Disk& inner) : ForwardingDisk(inner) {}
  uint64_t written = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> kept;

  // Keeps bytes for as long as they can still be the start of a packed module. Each of the first
  // two bytes is tested as soon as it is there, so a first write of one byte works too. On a
  // mismatch the buffer is freed and stays empty; a match keeps the whole output in memory. Count
  // and CRC run on in either case.
  int WriteFile(Handle h, const void* buffer, uint32_t count, uint32_t& moved) override {
    if (h != kSink) return ForwardingDisk::WriteFile(h, buffer, count, moved);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (keeping_) {
      kept.insert(kept.end(), bytes, bytes + count);
      if ((kept.size() >= 1 && kept[0] != kPackedSignature0) ||
          (kept.size() >= 2 && kept[1] != kPackedSignature1)) {
        keeping_ = false;
        kept.clear();
        kept.shrink_to_fit();
      }
    }
    written += count;
    crc = pack::Crc32({bytes, count}, crc);
    moved = count;
    return 0;
  }

 private:
  bool keeping_ = true;
};

struct ModuleCheck {
  bool packed = false;
  uint64_t size = 0;  // as installed: unpacked, or as it is
  // A phrase that continues the module's path, such as "cannot be opened"; empty when nothing was
  // found.
  std::optional<std::string> problem;
  bool packed_twice = false;  // it unpacks to a packed module
};

// Reads a module as the installer will, decoding it when it is packed, and
// holds a vexapack header to what it promises.
ModuleCheck CheckModule(Disk& disk, const std::string& name) {
  ModuleCheck check;
  Handle file = 0;
  if (disk.OpenFile(name, OpenAction::kOpenExisting, Access::kReadDenyAll, file) != 0) {
    check.problem = "cannot be opened";
    return check;
  }
  std::array<uint8_t, kPackedHeaderSize> start{};
  uint32_t moved = 0;
  disk.ReadFile(file, start.data(), start.size(), moved);
  // The count is tested as well, so a file of fewer than two bytes is not packed.
  check.packed = moved >= 2 && start[0] == kPackedSignature0 && start[1] == kPackedSignature1;
  // Size and CRC of what follows the header, gathered apart from the total, because HeaderMismatch
  // compares them with the header's own figures.
  uint64_t stream_size = 0;
  uint32_t stream_crc = 0;
  std::vector<uint8_t> chunk(65536);
  uint64_t total = moved;
  // An unpacked module is read to its end too: that gives its size and brings out read errors.
  for (;;) {
    uint32_t got = 0;
    if (disk.ReadFile(file, chunk.data(), static_cast<uint32_t>(chunk.size()), got) != 0) {
      check.problem = "cannot be read";
      disk.CloseFile(file);
      return check;
    }
    if (got == 0) break;
    total += got;
    stream_size += got;
    stream_crc = pack::Crc32({chunk.data(), got}, stream_crc);
  }
  if (!check.packed) {
    check.size = total;
    disk.CloseFile(file);
    return check;
  }
  // The first pass left the file at its end, and the decoder gets the same handle, so it has to be
  // wound back.
  uint32_t position = 0;
  if (disk.SeekFile(file, 0, SeekOrigin::kStart, position) != 0) {
    check.problem = "cannot be read";
    disk.CloseFile(file);
    return check;
  }
  // Reads of the source pass through the sink to the real disk; only writes to kSink stay in it.
  // Nothing is unpacked onto the delivery.
  SinkDisk sink(disk);
  HeapMemory memory;
  const uint16_t result = UnpackModule(sink, memory, file, SinkDisk::kSink);
  disk.CloseFile(file);
  check.size = sink.written;
  if (result == unpack::kSourceError) {
    check.problem =
        "is packed but its stream is corrupt: the installer would stop at it with "
        "message 54";
  } else if (result != unpack::kDone) {
    check.problem = "cannot be decoded (result " + std::to_string(result) + ")";
  } else {
    // The header is compared only after a full decode, when the sink's size and CRC are known, and
    // only if the file was long enough to hold a whole header.
    if (moved == start.size()) {
      check.problem = pack::HeaderMismatch(start, stream_size, stream_crc, sink.written, sink.crc);
    }
    check.packed_twice = IsPackedModule(sink.kept);
  }
  return check;
}

// Runs the checks in a fixed order and collects their lines. CheckRpdFile comes first because it
// sets the service kind by which CheckLevelTable picks the records that apply. Both references and
// the directory must outlive the object.
class Checker {
 public:
  explicit Checker(Disk& disk, const std::string& dir) : disk_(disk), dir_(dir) {}

  // Moves the report out, so an object serves for one run.
  DeliveryReport Run() {
    CheckRpdFile();
    CheckLevelTable();
    CheckStagingArea();
    CheckHostNames(dir_, "");
    return std::move(report_);
  }

 private:
  void Seen(std::string line) { report_.seen.push_back(std::move(line)); }
  void Problem(std::string line) { report_.problems.push_back(std::move(line)); }
  void Warning(std::string line) { report_.warnings.push_back(std::move(line)); }

  void CheckRpdFile() {
    // Two searches with the same pattern: the start-up checks pass over hidden and system files,
    // the service level update does not. If a hidden match comes first, the two steps would use
    // different files, which is reported below.
    const auto startup = Find(disk_, "C:\\XR*.*", kFiles);
    const auto level = Find(disk_, "C:\\XR*.*", search::kAllFiles);
    if (!startup) {
      Problem(
          "no RPD file: no XR*.* that is neither hidden nor system; the start-up checks stop with "
          "message 81");
      return;
    }
    const std::string name(startup->Name());
    rpd_name_ = name;
    if (level && level->Name() != name) {
      rpd_name_ = std::string(level->Name());
      Problem("the service level update takes its level from " + rpd_name_ +
              ", a hidden or system file, not from the RPD file " + name);
    }
    if (Search(disk_, "C:\\XR*.*", search::kAllFiles).size() > 1) {
      Problem("several files match XR*.*: the installer reads " + name +
              " and the clean-up deletes only one of them");
    }
    char tag[4] = {};
    uint32_t moved = 0;
    Handle file = 0;
    if (disk_.OpenFile("C:\\" + name, OpenAction::kOpenExisting, Access::kReadDenyAll, file) == 0) {
      uint32_t position = 0;
      // A failed seek or read sets the count to 0, and the tag test then refuses the file like one
      // that is too short.
      if (disk_.SeekFile(file, 16, SeekOrigin::kStart, position) != 0 ||
          disk_.ReadFile(file, tag, sizeof tag, moved) != 0) {
        moved = 0;
      }
      disk_.CloseFile(file);
    }
    std::string tag_text;
    // The tag ends at the CR: "T1", a blank and CR give "T1", and its first character T becomes
    // the service kind.
    if (IsServiceTag(tag, moved)) {
      // The installer names its log by the tag without its trailing blanks.
      tag_text = std::string(tag, std::string_view(tag, 4).find('\r'));
      tag_text.erase(tag_text.find_last_not_of(' ') + 1);
      service_kind_ = tag_text[0];
    } else {
      Problem("RPD file " + name +
              ": bytes 16 to 19 hold no ServiceTag (one to three characters that can stand in a "
              "file name, then CR); the start-up checks stop with message 82");
    }
    // The end is the index of the '_', used as a length from index 1: in XR10501_.001 it is 7, and
    // the level shown is "R10501_" with its underscore.
    const auto end = level::NewLevelEnd(rpd_name_);
    if (!end) {
      Problem("RPD file " + rpd_name_ +
              ": its name carries no service level (a '_' at index 2 to 7, as in XR10501_.001); "
              "the service level update would stop with message 84");
    }
    std::string line = "RPD file " + name;
    if (end) line += ": new level " + rpd_name_.substr(1, *end);
    if (!tag_text.empty()) {
      line += (end ? ", ServiceTag " : ": ServiceTag ") + tag_text + " (fix log C:\\FIXLOG." +
              tag_text + "; " + KindsTaken(service_kind_) + ")";
    }
    Seen(line);
  }

  void CheckLevelTable() {
    if (!Find(disk_, "C:\\SYSLEVEL.FIX", kFiles)) {
      Problem(
          "no SYSLEVEL.FIX that is neither hidden nor system; the start-up checks stop with "
          "message 86");
      return;
    }
    Handle file = 0;
    if (disk_.OpenFile("C:\\SYSLEVEL.FIX", OpenAction::kOpenExisting, Access::kReadDenyAll, file) !=
        0) {
      Problem("SYSLEVEL.FIX cannot be opened; the service level update stops with message 78");
      return;
    }
    uint32_t size = 0;
    uint32_t position = 0;
    // Seeking to the end gives the size; the second seek puts the read back at the first record.
    if (disk_.SeekFile(file, 0, SeekOrigin::kEnd, size) != 0 ||
        disk_.SeekFile(file, 0, SeekOrigin::kStart, position) != 0) {
      disk_.CloseFile(file);
      Problem(
          "SYSLEVEL.FIX: its end cannot be reached; the service level update stops with "
          "message 78");
      return;
    }
    if (!level::TableSizeAccepted(size)) {
      disk_.CloseFile(file);
      Problem("SYSLEVEL.FIX is " + std::to_string(size) + " bytes: it must hold 1 to " +
              std::to_string(level::kMaxTableRecords) + " records of " +
              std::to_string(level::kTableRecordSize) +
              " bytes; the service level update stops with message 78");
      return;
    }
    std::string table(size, '\0');
    uint32_t moved = 0;
    disk_.ReadFile(file, table.data(), size, moved);
    disk_.CloseFile(file);
    if (moved != size) {
      Problem("SYSLEVEL.FIX cannot be read whole");
      return;
    }
    // Exact, since the size test above let only whole records through.
    const uint32_t count = size / level::kTableRecordSize;
    Seen("SYSLEVEL.FIX: " + std::to_string(count) + (count == 1 ? " record" : " records"));
    // From path to the number of the first record that names it. Only records that apply and have
    // a sound path get in, so a T and an L record for one file do not clash when the tag selects
    // just one of them.
    std::map<std::string, uint32_t> updated;
    for (uint32_t i = 0; i < count; ++i) {
      const std::string number = std::to_string(i + 1);
      const auto record = level::ReadTableRecord(std::span<const char, level::kTableRecordSize>(
          table.data() + i * level::kTableRecordSize, level::kTableRecordSize));
      // Without a terminator there is no path, and the whole field is shown in its place.
      const std::string path(record.path.value_or(record.field));
      std::string line =
          "  record " + number + ": kind " + Hex16(record.kind) + " " + Utf8FromCp437(path);
      const bool applies = record.in_use && level::KindApplies(service_kind_, record.kind);
      if (!record.in_use) {
        line += " (not in use)";
      } else if (!applies) {
        line += " (not for this delivery)";
      }
      Seen(line);
      if (!applies) continue;
      const std::string where = "SYSLEVEL.FIX record " + number + ": ";
      if (!record.path) {
        Problem(where +
                "the path has no terminator in its 128 bytes; the service level update stops "
                "with message 84");
      } else if (auto problem = level::PathProblem(path)) {
        // Tested before the duplicate check, so a faulty path is reported for its fault and never
        // entered.
        Problem(where + "the path " + Utf8FromCp437(path) + " " + *problem);
      } else if (auto [it, fresh] = updated.emplace(path, i + 1); !fresh) {
        Problem(where + "names the same file as record " + std::to_string(it->second) +
                "; it would be updated twice and lose its previous level");
      }
    }
  }

  void CheckStagingArea() {
    static constexpr std::array<std::string_view, 2> kParents = {"C:\\ZORTEMP\\PELIX",
                                                                 "C:\\ZORTEMP\\TERVAN"};
    // The names that may stand directly in the staging area: a guarded row adds its parent,
    // another row its own path. For a row C:\ZORTEMP\PELIX\MO2 with the parent C:\ZORTEMP\PELIX
    // that is "PELIX", and the set folds rows that share a parent.
    std::set<std::string> known;
    for (const auto& row : kStagingSubdirectoryTable) {
      known.insert(Shown(row.guarded() ? row.parent : row.path));
    }
    CheckEntries(kStagingArea, known);
    for (std::string_view parent : kParents) {
      std::set<std::string> children;
      for (const auto& row : kStagingSubdirectoryTable) {
        // What follows the parent and its backslash, "MO2" in the same example.
        if (row.parent == parent) children.insert(std::string(row.path.substr(parent.size() + 1)));
      }
      if (IsDirectory(parent)) CheckEntries(parent, children);
    }
    bool any_module = false;
    for (const auto& row : kStagingSubdirectoryTable) {
      if (row.guarded() && !IsDirectory(row.parent)) continue;
      if (!IsDirectory(row.path)) continue;
      // This operator evaluates its right side even when the flag is already true, so every
      // subdirectory is checked and listed.
      any_module |= CheckSubdirectory(row);
    }
    if (!any_module)
      Problem("no staging subdirectory holds a module: the delivery installs nothing");
  }

  // An existing directory as the installer's existence test finds it,
  // really where its path says: no link on the way.
  bool IsDirectory(std::string_view staging_path) {
    const auto found = Find(disk_, OnDrive(staging_path), search::kDirectories);
    // A plain file under the name counts as no directory.
    if (!found || !(found->attributes & attr::kDirectory)) return false;
    PathFacts facts;
    return disk_.ExaminePath(OnDrive(staging_path), facts) == 0 && !facts.linked;
  }

  // What lies in the staging area or in a parent besides its subdirectories
  // is ignored by the installer and left by the clean-up.
  void CheckEntries(std::string_view staging_path, const std::set<std::string>& known) {
    const bool top = staging_path == kStagingArea;
    const std::string prefix = top ? "" : Shown(staging_path) + "\\";
    // The top already ends in a backslash, giving "C:\*.*"; a parent needs one added, as in
    // "C:\PELIX\*.*".
    const std::string pattern = OnDrive(staging_path) + (top ? "*.*" : "\\*.*");
    for (const FindRecord& entry : Search(disk_, pattern, kEverything)) {
      const std::string name(entry.Name());
      const std::string shown = prefix + name;
      const bool directory = entry.attributes & attr::kDirectory;
      if (known.count(name)) {
        if (!directory) {
          Problem(shown + " is a file where the installer expects a staging subdirectory");
        } else if (entry.linked) {
          // It leads elsewhere, to installed files as like as not: the
          // installer takes a staging row only where it really lies.
          Problem(shown +
                  " is a link: the installer neither looks for modules in it nor empties it");
        } else if (entry.attributes & (attr::kHidden | attr::kSystem)) {
          Problem(shown + " is hidden or system: the installer does not find it");
        }
        continue;
      }
      // The control files belong at the top only; in a parent directory the same names are
      // reported. The disk gives upper-cased names, so an exact comparison will do.
      if (top && !directory && (name == "SYSLEVEL.FIX" || name.starts_with("XR"))) continue;
      Problem(shown +
              (directory ? " is not a staging subdirectory" : " is not part of a delivery") +
              ": the installer ignores it and the clean-up leaves it");
    }
  }

  // True when the subdirectory holds at least one module.
  bool CheckSubdirectory(const StagingSubdirectory& row) {
    const std::string shown = Shown(row.path);
    std::vector<std::string> modules;
    for (const FindRecord& entry : Search(disk_, OnDrive(row.pattern), kEverything)) {
      const std::string name(entry.Name());
      const std::string where = shown + "\\" + name;
      if (entry.attributes & attr::kDirectory) {
        Problem(where +
                " is a subdirectory: the installer ignores it and the clean-up leaves it, "
                "and " +
                shown + " with it");
        continue;
      }
      if (entry.attributes & (attr::kHidden | attr::kSystem)) {
        Problem(where + " is hidden or system: the installer does not install it");
        continue;
      }
      if (entry.attributes & attr::kReadOnly) {
        Problem(where + " is read-only: the clean-up cannot delete it, so " + shown +
                " stays on the machine");
      }
      const ModuleCheck check = CheckModule(disk_, OnDrive(row.path) + "\\" + name);
      if (check.problem) Problem(where + " " + *check.problem);
      if (check.packed_twice) {
        Warning(where +
                " unpacks to a packed module: the installer puts that packed stream, not a "
                "module, in the place of each copy (packed twice?)");
      }
      modules.push_back(name + " (" + (check.packed ? "packed, " : "") +
                        std::to_string(check.size) + " bytes)");
    }
    std::string line = shown + ":";
    for (size_t i = 0; i < modules.size(); ++i) line += (i ? ", " : " ") + modules[i];
    if (modules.empty()) line += " no modules";
    Seen(line);
    return !modules.empty();
  }

  // Host names the installer cannot see at all: too long for its 13-byte
  // names, outside the code page, or one of two that differ only in case.
  void CheckHostNames(const fs::path& host_dir, const std::string& shown_dir) {
    std::error_code ec;
    // A new map for each directory, as two names clash only within the same one.
    std::map<std::string, std::string> by_upper;
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(host_dir, ec)) entries.push_back(entry);
    // The iterator's order is unspecified; sorting keeps the report the same from run to run and
    // settles which of two clashing names counts as the first.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const auto& entry : entries) {
      const std::string host = entry.path().filename().string();
      const std::string shown = shown_dir + host;
      const auto cp = Cp437FromUtf8(host);
      if (!cp) {
        Problem(shown +
                ": the name has characters outside code page 437; the installer cannot see it");
        continue;
      }
      // Measured in code page bytes after the conversion: 8, a dot and 3 make 12, and the ending
      // zero fills the 13. A directory refused here is not entered either.
      if (cp->size() > 12) {
        Problem(shown + ": the name is longer than 12 characters; the installer cannot see it");
        continue;
      }
      const std::string upper = UpperCp437(*cp);
      if (auto [it, fresh] = by_upper.emplace(upper, host); !fresh) {
        Problem(shown + ": differs from " + shown_dir + it->second +
                " only in case; the installer sees only " + shown_dir + it->second);
        continue;
      }
      // is_directory follows links, so links are ruled out apart; that also keeps the descent from
      // going round in a circle.
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        CheckHostNames(entry.path(), shown + "\\");
      }
    }
  }

  Disk& disk_;
  fs::path dir_;
  DeliveryReport report_;
  // The file the new level is read from: the first match of any attribute, which can differ from
  // the RPD file the start-up checks take.
  std::string rpd_name_;
  // Stays zero until a valid ServiceTag is found, and KindsTaken reads zero as every kind.
  char service_kind_ = '\0';
};

}  // namespace

// The comparison is case-sensitive: "t" falls through to every kind, which is why BuildRpdFile
// refuses lower-case tags.
std::string KindsTaken(char service_kind) {
  if (service_kind == 'T') return "records of kind " + Hex16(level::kKindT) + " apply";
  if (service_kind == 'L') return "records of kind " + Hex16(level::kKindL) + " apply";
  return "records of every kind apply";
}

std::expected<RpdFile, std::string> BuildRpdFile(std::string_view tag_text,
                                                 std::string_view level_text) {
  const std::string shown_tag = "the ServiceTag '" + std::string(tag_text) + "'";
  const auto tag = Cp437FromUtf8(tag_text);
  // Left all zero when the tag cannot be converted or has the wrong length. IsServiceTag has to
  // refuse that, because the lines after it use the converted tag without another test. "T1" gives
  // T, 1, CR, zero.
  char tag_bytes[4] = {};
  if (tag && !tag->empty() && tag->size() <= 3) {
    std::copy(tag->begin(), tag->end(), tag_bytes);
    tag_bytes[tag->size()] = '\r';
  }
  // The installer's own test of bytes 16 to 19.
  if (!IsServiceTag(tag_bytes, sizeof tag_bytes)) {
    return std::unexpected(shown_tag +
                           " is not one to three characters that can stand in a file name; the "
                           "start-up checks would stop with message 82");
  }
  if (std::any_of(tag->begin(), tag->end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::unexpected(shown_tag +
                           " holds lower-case letters: the installer compares its first "
                           "character with T and L as it is, so records of every kind would "
                           "apply; write it in upper case");
  }

  // The level may be given with or without its underscore and in either case: "r10501_" becomes
  // "R10501". The tag, by contrast, is refused and not corrected.
  std::string level(level_text);
  if (level.ends_with('_')) level.pop_back();
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string shown_level = "the level '" + std::string(level_text) + "'";
  if (level.empty() || level[0] != 'R') {
    return std::unexpected(shown_level +
                           " does not begin with R: the RPD file is found as XR*.*, and its name "
                           "from the R on is the new level; the start-up checks would stop with "
                           "message 81");
  }
  if (!std::all_of(level.begin(), level.end(),
                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
    return std::unexpected(shown_level +
                           " holds characters other than letters and digits: it becomes the RPD "
                           "file's name and is stamped into the service level files");
  }
  RpdFile rpd;
  rpd.name = "X" + level + "_.001";
  // The installer's own rule for where the level ends in the name.
  const auto end = level::NewLevelEnd(rpd.name);
  // "R10501" has 6 characters, so the '_' must be found at 7, behind the X and the level. One
  // character more would put it at 8, past the last index allowed.
  if (!end || *end != level.size() + 1) {
    return std::unexpected(
        shown_level + " is longer than " + std::to_string(level::kNewLevelEndLast - 1) +
        " characters: its '_' must stand at index " + std::to_string(level::kNewLevelEndFirst) +
        " to " + std::to_string(level::kNewLevelEndLast) +
        " of the RPD file's name; the service level update would stop with "
        "message 84");
  }
  rpd.level = rpd.name.substr(1, *end);
  rpd.tag = std::string(*tag);
  // Only the name for display and log loses trailing blanks; the bytes below keep the tag as
  // given.
  rpd.tag.erase(rpd.tag.find_last_not_of(' ') + 1);
  const std::string stem = rpd.name.substr(0, rpd.name.find('.'));
  // Bytes 0 to 15: a note ended by the end-of-file mark, so that a look at
  // the file with a DOS-style type command shows only that much.
  std::string head = "RPD " + stem;
  // "RPD XR10501_" is 12 characters and no accepted level makes it longer, so this only pads. With
  // the end mark the head is exactly 16 bytes, which puts the tag at byte 16.
  head.resize(15, ' ');
  rpd.bytes = head + '\x1a' + std::string(*tag) + '\r' + "\n" +
              "Remedial Patchwork delivery, new level " + rpd.level + ", ServiceTag " + rpd.tag +
              "\r\n";
  return rpd;
}

// Hidden and system matches are included, in the disk's order. The names are copied out before the
// temporary machine goes.
std::expected<std::vector<std::string>, std::string> RpdFilesIn(const std::string& dir) {
  auto machine = DeliveryMachine::Open(dir);
  if (!machine) return std::unexpected(machine.error());
  std::vector<std::string> names;
  for (const FindRecord& found : Search((*machine)->disk(), "C:\\XR*.*", search::kAllFiles)) {
    names.emplace_back(found.Name());
  }
  return names;
}

std::expected<std::string, std::string> BuildLevelTable(std::string_view list,
                                                        std::string_view list_name) {
  std::string table;
  std::map<std::string, int> lines_of;
  // Blank and comment lines count too, so the numbers match what an editor shows.
  int line_number = 0;
  size_t records = 0;
  while (!list.empty()) {
    ++line_number;
    // A last line without a newline ends at the end of the list. The minimum two lines down is for
    // the same case: one past that end would be more than is left.
    const size_t end = std::min(list.find('\n'), list.size());
    const std::string_view line = Trim(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    if (line.empty() || line.front() == '#') continue;
    const auto refuse = [&](const std::string& why) {
      return std::unexpected(std::string(list_name) + ":" + std::to_string(line_number) + ": " +
                             why);
    };
    // Splits at the first comma, so later ones stay part of the path.
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return refuse("expected KIND, PATH");
    const std::string_view kind_text = Trim(line.substr(0, comma));
    const std::string_view path_text = Trim(line.substr(comma + 1));
    const auto kind = ParseKind(kind_text);
    if (!kind) {
      return refuse("unknown kind '" + std::string(kind_text) +
                    "': T, L or a hexadecimal kind such as 0x1010");
    }
    const auto cp = Cp437FromUtf8(path_text);
    if (!cp) return refuse("the path " + std::string(path_text) + " is not in code page 437");
    // Upper-cased before the path test and the duplicate test, so "c:\a" and "C:\A" count as one
    // file.
    const std::string path = UpperCp437(*cp);
    if (auto problem = level::PathProblem(path)) {
      return refuse("the path " + std::string(path_text) + " " + *problem);
    }
    // Stricter than CheckLevelTable: a path may appear once whatever its kind, since the table is
    // built without knowing which tag it will be used with.
    if (auto [it, fresh] = lines_of.emplace(path, line_number); !fresh) {
      return refuse("names the same file as line " + std::to_string(it->second) +
                    "; the installer would update it twice and lose its previous level");
    }
    if (++records > level::kMaxTableRecords) {
      return refuse("more than " + std::to_string(level::kMaxTableRecords) +
                    " records; SYSLEVEL.FIX holds no more");
    }
    table += level::EncodeTableRecord(*kind, path);
  }
  if (table.empty()) {
    return std::unexpected(std::string(list_name) +
                           ": no records; the installer refuses an empty SYSLEVEL.FIX");
  }
  return table;
}

// The directory is handed over twice: as the mounted disk for what the installer sees, and as a
// host path for names that disk cannot show. Faults of the delivery come back in the report, not
// as an error.
std::expected<DeliveryReport, std::string> CheckDelivery(const std::string& dir) {
  auto machine = DeliveryMachine::Open(dir);
  if (!machine) return std::unexpected(machine.error());
  return Checker((*machine)->disk(), dir).Run();
}

}  // namespace vexa::tools
