#include "tests/fuzz/fuzz_bodies.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "level/level_rules.h"
#include "level/service_levels.h"
#include "platform/forwarding_disk.h"
#include "platform/key_decoder.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "replace/bypass_dialogue.h"
#include "replace/inventory.h"
#include "replace/unpack_module.h"
#include "run/run.h"
#include "run/startup_checks.h"
#include "tests/support/memory_disk.h"
#include "tests/support/scripted_keys.h"
#include "tools/pack_module.h"

namespace vexa::fuzz {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

using testing::MemoryDisk;
using testing::RefusingMemory;
using testing::ScriptedKeys;
using testing::Unpacked;
using testing::VirtualClock;

// A file rewritten, by a replacement that took its place or by an update in
// place that reached its end: the file's bytes before and after.
struct Commit {
  std::string name;
  std::string before;
  std::string after;
};

// Hands every call on to the memory disk and keeps each rewrite, so a body
// can look at every one, not only the last. An update in place counts once
// it is done: closed, and the file made read-only, as a level update ends.
class WatchedDisk final : public ForwardingDisk {
 public:
  explicit WatchedDisk(MemoryDisk& disk) : ForwardingDisk(disk), disk_(disk) {}

  int OpenFile(std::string_view name, OpenAction action, Access access, Handle& handle) override {
    const int result = ForwardingDisk::OpenFile(name, action, access, handle);
    if (result == 0 && access == Access::kUpdateInPlace) {
      in_place_[handle] = {std::string(name), disk_.Contents(std::string(name))};
    }
    return result;
  }
  int CreateReplacement(std::string_view name, Consent consent, Handle& handle,
                        FileId& fresh) override {
    const int result = ForwardingDisk::CreateReplacement(name, consent, handle, fresh);
    if (result == 0) names_[handle] = std::string(name);
    return result;
  }
  int CommitReplacement(Handle handle) override {
    const std::string name = names_.count(handle) ? names_[handle] : std::string();
    names_.erase(handle);
    const std::string before = disk_.Exists(name) ? disk_.Contents(name) : std::string();
    const int result = ForwardingDisk::CommitReplacement(handle);
    if (result == 0) commits.push_back({name, before, disk_.Contents(name)});
    return result;
  }
  int CloseFile(Handle handle) override {
    names_.erase(handle);
    if (auto it = in_place_.find(handle); it != in_place_.end()) {
      closed_ = std::move(it->second);
      in_place_.erase(it);
    }
    return ForwardingDisk::CloseFile(handle);
  }
  int SetFileAttributes(std::string_view name, uint16_t attributes) override {
    const int result = ForwardingDisk::SetFileAttributes(name, attributes);
    if (closed_ && closed_->first == name && attributes == attr::kReadOnly) {
      commits.push_back({closed_->first, closed_->second, disk_.Contents(closed_->first)});
    }
    closed_.reset();
    return result;
  }

  std::vector<Commit> commits;

 private:
  MemoryDisk& disk_;
  std::map<Handle, std::string> names_;
  std::map<Handle, std::pair<std::string, std::string>> in_place_;
  std::optional<std::pair<std::string, std::string>> closed_;
};

// One run over a memory disk, with the code page's own country answers.
struct Rig {
  explicit Rig(uint16_t codepage = 437, KeySource* key_source = nullptr)
      : disk(codepage), country(codepage), platform{screen,  key_source ? *key_source : keys,
                                                    display, watched,
                                                    memory,  clock,
                                                    country, MachineInfo{}} {}

  Screen screen;
  ScriptedKeys keys{&screen};
  NullDisplay display;
  MemoryDisk disk;
  WatchedDisk watched{disk};
  RefusingMemory memory;
  VirtualClock clock;
  CodePageCountry country;
  Platform platform;
  Run run{platform};
};

// Runs a phase; the exit code when it ended the program, nothing when it
// returned.
template <typename Phase>
std::optional<int> Outcome(Phase phase) {
  try {
    phase();
  } catch (const ProgramExit& exit) {
    return exit.code;
  }
  return std::nullopt;
}

bool Shows(const Rig& rig, std::string_view text) {
  return rig.screen.Text().find(text) != std::string::npos;
}

std::vector<std::string> SplitParts(std::string_view rest) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = rest.find(kPartSeparator);
    parts.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kPartSeparator.size());
  }
  return parts;
}

uint32_t Le32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

ModelOutcome ModelUnpack(std::string_view file) {
  constexpr uint32_t kBlock = 8192;
  if (file.size() < 2 || static_cast<uint8_t>(file[0]) != 0xA5 ||
      static_cast<uint8_t>(file[1]) != 0x96) {
    return {0, std::string(file)};
  }
  std::string out;
  auto corrupt = [&]() {
    out.resize(out.size() / kBlock * kBlock);
    return ModelOutcome{54, out};
  };
  if (file.size() < 23) return corrupt();
  const std::string_view stream = file.substr(23);

  std::array<uint32_t, 4096> prefix{};
  std::array<uint8_t, 4096> last{};
  std::array<uint32_t, 4096> children{};
  std::list<uint32_t> queue;  // front = oldest leaf
  std::vector<std::list<uint32_t>::iterator> where(4096);
  auto enqueue = [&](uint32_t e) { where[e] = queue.insert(queue.end(), e); };
  auto dequeue = [&](uint32_t e) { queue.erase(where[e]); };
  for (uint32_t c = 1; c <= 256; ++c) {
    last[c] = static_cast<uint8_t>(c - 1);
    children[c] = 1;
  }
  uint32_t highest = 256;
  uint32_t pending = 0;

  size_t pos = 0;
  bool second = false;
  uint32_t low_nibble = 0;
  for (;;) {
    uint32_t code;
    if (!second) {
      if (stream.size() - pos < 2) return corrupt();
      const auto b0 = static_cast<uint8_t>(stream[pos]);
      const auto b1 = static_cast<uint8_t>(stream[pos + 1]);
      pos += 2;
      code = uint32_t{b0} << 4 | b1 >> 4;
      low_nibble = b1 & 0x0F;
    } else {
      if (stream.size() - pos < 1) return corrupt();
      code = low_nibble << 8 | static_cast<uint8_t>(stream[pos]);
      pos += 1;
    }
    second = !second;
    if (code == 0) break;

    if (code > highest) return corrupt();
    uint32_t slot;
    if (highest < 4095) {
      slot = ++highest;
    } else {
      slot = queue.front();
      if (slot == code) return corrupt();
      dequeue(slot);
      if (--children[prefix[slot]] == 0) enqueue(prefix[slot]);
    }
    uint32_t root = code;
    while (root > 256) root = prefix[root];
    last[pending] = static_cast<uint8_t>(root - 1);
    std::string text;
    for (uint32_t c = code; c > 256; c = prefix[c]) text.push_back(static_cast<char>(last[c]));
    text.push_back(static_cast<char>(root - 1));
    std::reverse(text.begin(), text.end());
    out += text;
    if (children[code] == 0) dequeue(code);
    ++children[code];
    enqueue(slot);
    prefix[slot] = code;
    children[slot] = 0;
    pending = slot;
  }
  return {0, out};
}

void UnpackOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::string file;
  if (data[0] & 1) file.assign("\xA5\x96", 2).append(21, '\0');
  file.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const Unpacked got = testing::UnpackInMemory(file);
  const ModelOutcome want = ModelUnpack(file);
  Check(got.result == want.result, "result differs from the model");
  Check(got.written == want.written, "target differs from the model");
}

void RoundTripOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string input;
  switch (mode % 4) {
    case 0:
      input.assign(rest);
      break;
    case 1:  // runs: each byte repeated
      for (char c : rest) input.append(1 + (static_cast<uint8_t>(c) ^ mode) % 61, c);
      break;
    case 2:  // the bytes again and again, with a slow drift, to recycle leaves
      if (!rest.empty()) {
        for (size_t i = 0; input.size() < 48 * 1024; ++i) {
          input.push_back(static_cast<char>(rest[i % rest.size()] + (i / 4099)));
        }
      }
      break;
    default:  // a long run of one byte, then the bytes
      input.assign(20000 + (mode >> 2) * 97, static_cast<char>(mode));
      input.append(rest);
      break;
  }
  // Each parse on its own: the packer keeps whichever stream is shorter, so
  // a fault in the other would otherwise hide on most inputs.
  for (const pack::Parse parse : {pack::Parse::kGreedy, pack::Parse::kPlanned}) {
    const std::vector<uint8_t> packed =
        pack::PackModule({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, parse);
    const Unpacked got =
        testing::UnpackInMemory({reinterpret_cast<const char*>(packed.data()), packed.size()});
    Check(got.result == 0, "a packed module does not unpack");
    Check(got.written == input, "a packed module unpacks to other bytes");
    const auto header = pack::ReadHeader(packed);
    Check(header.has_value() && header->original_size == input.size(), "header size");
  }
}

namespace {

// The slow reading of SYSLEVEL.FIX: the records that apply to the run, in
// order, each with its path, or nothing for one whose path has no end.
std::vector<std::optional<std::string>> ApplyingRecords(const std::string& table, char kind,
                                                        const std::string& declined,
                                                        const std::string& bypass) {
  std::vector<std::optional<std::string>> applying;
  if (table.empty() || table.size() % 131 != 0 || table.size() > 65535) return applying;
  for (size_t at = 0; at < table.size(); at += 131) {
    const std::string record = table.substr(at, 131);
    if (static_cast<uint8_t>(record[2]) == 0xFF) continue;
    const int record_kind = static_cast<uint8_t>(record[0]) | static_cast<uint8_t>(record[1]) << 8;
    if (kind == 'T' && record_kind != 0x1010) continue;
    if (kind == 'L' && record_kind != 0x5010) continue;
    const std::string field = record.substr(3, 128);
    if (field[0] != '\0' && declined.find(field[0]) != std::string::npos) continue;
    if (!bypass.empty() && field.compare(0, bypass.size(), bypass) == 0) continue;
    const size_t end = field.find('\0');
    if (end == std::string::npos) {
      applying.push_back(std::nullopt);
    } else {
      applying.push_back(field.substr(0, end));
    }
  }
  return applying;
}

}  // namespace

void SysLevelOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t settings = data[0];
  const std::vector<std::string> parts =
      SplitParts({reinterpret_cast<const char*>(data + 1), size - 1});
  static constexpr const char* kTags[] = {"L10", "T1", "X", ""};
  static constexpr const char* kBypasses[] = {"", "C:\\OLD\\", "D:\\", "C:\\VEXA\\"};
  static constexpr const char* kDeclined[] = {"", "D", "C", "CD"};
  static const std::string kLevelFiles[] = {"C:\\VEXA\\SYSLEVEL.VEX", "D:\\APPS\\SYSLEVEL.APP",
                                            "C:\\OLD\\SUB\\SYSLEVEL.X"};
  static constexpr uint16_t kLevelAttributes[] = {0x21, 0x27, 0x20};
  const std::string tag = kTags[settings & 3];
  const std::string bypass = kBypasses[settings >> 2 & 3];
  const std::string declined = kDeclined[settings >> 4 & 3];

  Rig rig;
  Run& run = rig.run;
  run.service_tag = tag;
  run.bypass_path = bypass;
  run.declined_drives = declined;
  run.rpd_file_pattern = "C:\\ZORTEMP\\XR*.*";
  if (settings & 0x40) rig.memory.RefuseAll();
  if (settings & 0x80) rig.disk.LimitReads(100);

  std::string rpd_name;
  if (!parts[0].empty() && parts[0][0] != '\0') {
    // A name a search can return: no separator, no zero byte, 12 at most.
    rpd_name = "XR";
    for (char c : parts[0]) {
      if (c != '\\' && c != '\0' && rpd_name.size() < 12) rpd_name.push_back(c);
    }
    rig.disk.AddFile("C:\\ZORTEMP\\" + rpd_name, "RPD");
  }
  const std::string table = parts.size() > 1 ? parts[1] : std::string();
  rig.disk.AddFile("C:\\ZORTEMP\\SYSLEVEL.FIX", table)
      .SetAttributes("C:\\ZORTEMP\\SYSLEVEL.FIX", 0x21);
  for (size_t i = 0; i < 3 && i + 2 < parts.size(); ++i) {
    rig.disk.AddFile(kLevelFiles[i], parts[i + 2])
        .SetAttributes(kLevelFiles[i], kLevelAttributes[i]);
  }
  rig.disk.AddFile("C:\\VEXA\\MODULE.DLL", "not a level file");
  const std::map<std::string, std::string> before = rig.disk.Snapshot();
  std::map<std::string, uint16_t> attributes_before;
  for (const auto& [name, bytes] : before) attributes_before[name] = rig.disk.Attributes(name);

  const std::optional<int> exit = Outcome([&] { UpdateServiceLevels(run); });

  // The way out.
  Check(!exit || *exit == 1, "the level update ended with a code other than 1");
  const bool failure_shown =
      Shows(rig, "Unable to read SYSLEVEL file") || Shows(rig, "Unable to update SYSLEVEL file");
  Check(exit.has_value() == failure_shown, "a level update failure without its message");
  Check(rig.disk.open_handles() == 0, "a handle left open");
  Check(rig.disk.open_searches() == 0, "a search left open");
  Check(rig.memory.live_blocks() == 0, "a block not given back");

  // Which files were rewritten, in which order.
  const auto applying = ApplyingRecords(table, tag.empty() ? '\0' : tag[0], declined, bypass);
  const std::vector<Commit>& commits = rig.watched.commits;
  Check(commits.size() <= applying.size(), "more rewrites than applying records");
  for (size_t i = 0; i < commits.size(); ++i) {
    Check(applying[i].has_value() && *applying[i] == commits[i].name,
          "a rewrite of a file that is not the next applying record's");
  }
  if (!exit) {
    Check(commits.size() == applying.size(), "a returned update left an applying record undone");
  } else {
    Check(commits.size() < applying.size() || applying.empty(),
          "every applying record rewritten, and yet a failure");
  }

  // What each rewrite changed: the two levels of the record the header
  // points at, and the new level is the RPD file's.
  std::optional<size_t> level_end;
  for (size_t i = 2; i <= 7 && i < rpd_name.size(); ++i) {
    if (rpd_name[i] == '_') {
      level_end = i;
      break;
    }
  }
  for (const Commit& commit : commits) {
    Check(level_end.has_value(), "a rewrite without a level in the RPD file's name");
    Check(commit.before.size() >= 37, "a rewrite of a file without a header");
    Check(commit.after.size() == commit.before.size(), "a rewrite changed the file's size");
    const uint32_t offset = Le32At(commit.before, 33);
    Check(offset <= commit.before.size() && commit.before.size() - offset >= 132,
          "a rewrite of a record beyond the file's end");
    size_t previous_end = 132;
    for (size_t k = 16; k < 132; ++k) {
      if (commit.before[offset + k] == '_') {
        previous_end = k;
        break;
      }
    }
    Check(previous_end < 132, "a rewrite of a record without a previous level's end");
    const size_t last_changed = std::max<size_t>(15, previous_end);
    for (size_t k = 0; k < commit.before.size(); ++k) {
      const bool levels = k >= offset + 8 && k < offset + last_changed;
      if (!levels) Check(commit.before[k] == commit.after[k], "a byte outside the levels changed");
    }
    Check(commit.after.compare(offset + 8, *level_end, rpd_name, 1, *level_end) == 0,
          "the new level is not the RPD file's");
  }

  // Nothing else changed, and a rewritten file ends read-only.
  const std::map<std::string, std::string> after = rig.disk.Snapshot();
  Check(after.size() == before.size(), "files appeared or vanished");
  std::set<std::string> rewritten;
  for (const Commit& commit : commits) rewritten.insert(commit.name);
  for (const auto& [name, bytes] : before) {
    const uint16_t attributes = rig.disk.Attributes(name);
    if (rewritten.count(name) == 0) {
      Check(after.at(name) == bytes, "a file not rewritten changed");
      Check(attributes == attributes_before[name], "a file not rewritten changed its attributes");
    } else {
      Check(attributes == attr::kReadOnly || attributes == attributes_before[name],
            "a rewritten file with attributes of neither kind");
      if (after.at(name) != bytes) {
        Check(attributes == attr::kReadOnly, "a rewritten file not left read-only");
      }
    }
  }
}

namespace {

// A kernel whose first stamp offset holds "E8".
std::string PassingKernel() {
  std::string kernel(52366, '\0');
  kernel += "E8";
  kernel.append(40, '\0');
  return kernel;
}

}  // namespace

void RpdOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const bool read_fails = data[0] & 1;
  const std::string rpd(reinterpret_cast<const char*>(data + 1), size - 1);
  Rig rig;
  static const std::string kKernel = PassingKernel();
  rig.disk.AddFile("C:\\VEXKRNL", kKernel);
  rig.disk.AddFile("C:\\ZORTEMP\\XRDATA.001", rpd);
  rig.disk.AddFile("C:\\ZORTEMP\\SYSLEVEL.FIX", std::string(131, '\0'));
  if (read_fails) rig.disk.FailReadOf("C:\\ZORTEMP\\XRDATA.001", 1);

  const std::optional<int> exit = Outcome([&] { StartUpChecks(rig.run); });

  // The rule, slowly: bytes 16 to 19 hold one to three characters that can
  // stand in a file name, trailing blanks allowed, then CR.
  std::optional<std::string> tag;
  if (!read_fails && rpd.size() >= 20) {
    const std::string bytes = rpd.substr(16, 4);
    const size_t cr = bytes.find('\r');
    std::string chars = cr == std::string::npos ? std::string() : bytes.substr(0, cr);
    while (!chars.empty() && chars.back() == ' ') chars.pop_back();
    bool fits = !chars.empty();
    for (char c : chars) {
      const auto b = static_cast<uint8_t>(c);
      if (b < 0x20 || b == 0x7F || std::string_view(" \"*./:<>?\\|").find(c) != std::string::npos) {
        fits = false;
      }
    }
    if (fits) tag = chars;
  }
  Check(rig.disk.open_handles() == 0 && rig.disk.open_searches() == 0,
        "a file or search left open");
  if (!tag) {
    Check(exit == 1, "a bad ServiceTag passed the start-up checks");
    Check(Shows(rig, "Unable to read RPD file."), "a bad ServiceTag without message 82");
    return;
  }
  Check(!exit.has_value(), "a good ServiceTag refused");
  const Run& run = rig.run;
  Check(run.service_tag == *tag && run.insertions[4] == *tag, "the ServiceTag differs");
  Check(run.fix_log_name == "C:\\FIXLOG." + *tag + std::string(3 - tag->size(), ' '),
        "the fix log's name is not C:\\FIXLOG. and the tag");
}

void ConfigOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  // A long run in front carries what follows past the 64 KiB blocks.
  std::string file(static_cast<size_t>(mode & 3) * 0x7FF0, 'A');
  file.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint32_t limit = (mode & 4) ? ((mode >> 3) & 0x0F) * 4001u + 1 : UINT32_MAX;
  const bool refused = mode & 0x80;

  Rig rig;
  rig.disk.AddFile("A:\\CONFIG.SYS", file);
  rig.disk.LimitReads(limit);
  if (refused) rig.memory.RefuseAll();
  const bool passed = ScanDisketteConfig(rig.run);

  // The rule, slowly: the text is what was read up to the first zero byte,
  // never the file's last byte; a letter C to Z before a colon fails it.
  bool model = !refused;
  if (model && !file.empty()) {
    const size_t read = std::min<size_t>(file.size(), limit);
    std::string text = file.substr(0, std::min(read, file.size() - 1));
    text = text.substr(0, text.find('\0'));
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] == ':' && text[i - 1] >= 'C' && text[i - 1] <= 'Z') model = false;
    }
  }
  Check(passed == model, "CONFIG.SYS judged otherwise than the rule");
  Check(rig.memory.live_blocks() == 0, "the CONFIG.SYS block not given back");
  Check(rig.memory.largest_block() <= kConfigScanBlock, "CONFIG.SYS held in a block over 64 KiB");
  Check(rig.disk.open_handles() == 0, "CONFIG.SYS left open");
}

void KernelOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The bytes from 52,360 on, or the whole (short) file.
  std::string kernel;
  if (!(mode & 1)) kernel.assign(52360, '\0');
  kernel.append(rest);
  const bool present = !(mode & 4);
  const bool other_system = mode & 2;
  const int failing_read = mode >> 3 & 3;      // 0: none
  const uint32_t short_reads = mode >> 5 & 7;  // 1 to 4: at most that many bytes a read
  const uint32_t limit = short_reads >= 1 && short_reads <= 4 ? short_reads : UINT32_MAX;

  Rig rig;
  if (present) rig.disk.AddFile("C:\\VEXKRNL", kernel);
  if (other_system) rig.disk.AddFile("C:\\ZORDOS.COM", "");
  if (failing_read != 0) rig.disk.FailReadOf("C:\\VEXKRNL", failing_read);
  rig.disk.LimitReads(limit);
  const std::optional<int> exit = Outcome([&] { StartUpChecks(rig.run); });

  // The probe, slowly: a five-byte buffer, zero at the start, read at each
  // offset in turn; a short read keeps what the earlier ones left.
  std::string_view want = "Unable to read Julian Date from VEXKRNL.";
  int handles_left = 0;
  if (!present) {
    if (other_system) want = "Incorrect ZOR Vexa version...1.10 required.";
  } else {
    std::string probe(5, '\0');
    bool passed = false;
    bool failed = false;
    int read = 0;
    for (size_t offset : {52366u, 52368u, 52408u}) {
      if (++read == failing_read) {
        failed = true;
        break;
      }
      const size_t got =
          offset >= kernel.size() ? 0 : std::min<size_t>({5, limit, kernel.size() - offset});
      probe.replace(0, got, kernel.substr(std::min(offset, kernel.size()), got));
      const std::string stamp = probe.substr(0, 2);
      if (stamp == "E8" || stamp == "E9" || stamp == "88" || stamp == "89") {
        passed = true;
        break;
      }
    }
    // The passed probe goes on to the RPD file, which is not there.
    if (passed) want = "RPD file not found.";
    if (!passed && !failed) handles_left = 1;  // left to the end of the run
  }
  Check(exit == 1, "the start-up checks did not end");
  Check(Shows(rig, want), "the probe's outcome differs from the model");
  Check(rig.disk.open_handles() == handles_left, "the kernel's handle");
}

namespace {

// One line a terminal shows as it is: printable ASCII and whole UTF-8
// characters that are not C1 controls.
bool IsPlainLine(std::string_view text) {
  return ShowableText(text) == text;
}

std::string Rendered(const MachineInfo& info) {
  return "adapter_type = " + std::to_string(info.adapter_type) +
         "\ndisplay_type = " + std::to_string(info.display_type) +
         "\nadapter_memory = " + std::to_string(info.adapter_memory) +
         "\nmachine_model = " + std::to_string(info.machine_model) +
         "\nmachine_submodel = " + std::to_string(info.machine_submodel) +
         "\ncodepage = " + std::to_string(info.codepage) + "\n";
}

bool Same(const MachineInfo& a, const MachineInfo& b) {
  return a.adapter_type == b.adapter_type && a.display_type == b.display_type &&
         a.adapter_memory == b.adapter_memory && a.machine_model == b.machine_model &&
         a.machine_submodel == b.machine_submodel && a.codepage == b.codepage;
}

}  // namespace

void MachineConfOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseMachineConf(text);
  if (!parsed) {
    const std::string& error = parsed.error();
    Check(error.starts_with("machine.conf line "), "an error that names no line");
    for (char c : error) {
      const auto b = static_cast<uint8_t>(c);
      Check(b >= 0x20 && b != 0x7F, "a control byte in an error line");
    }
    Check(IsPlainLine(error), "an error line a terminal would not show as it is");
    Check(error.size() <= 400, "an error line that copies a long value whole");
    return;
  }
  Check(parsed->codepage == 437 || parsed->codepage == 932, "an unsupported code page taken");
  const auto again = ParseMachineConf(Rendered(*parsed));
  Check(again.has_value() && Same(*again, *parsed), "the settings do not read back");
  const std::string shown = ShowableText(text, 40);
  Check(IsPlainLine(shown) && shown.size() <= 40 * 4 + 3, "shown text not plain or too long");
}

namespace {

// The keys the decoder may give that carry no character: the cursor,
// editing and function keys, and what Alt makes of keys.
bool IsDefinedScan(uint8_t scan) {
  static const std::set<uint8_t> kScans = [] {
    std::set<uint8_t> scans = {0x48, 0x50, 0x4B, 0x4D, 0x47, 0x4F, 0x49, 0x51, 0x52, 0x53,
                               0x85, 0x86, 0x0F, 0x01, 0x1C, 0x0E, 0x98, 0xA0, 0x9B, 0x9D,
                               0x97, 0x9F, 0x99, 0xA1, 0xA2, 0xA3, 0x8B, 0x8C, 0x1A, 0x1B,
                               0x27, 0x28, 0x29, 0x2B, 0x33, 0x34, 0x35, 0x39};
    for (uint8_t s = 0x3B; s <= 0x44; ++s) scans.insert(s);  // F1 to F10
    for (uint8_t s = 0x68; s <= 0x71; ++s) scans.insert(s);  // Alt+F1 to F10
    for (uint8_t s = 0x78; s <= 0x83; ++s) scans.insert(s);  // Alt+digit row
    for (uint8_t s = 0x10; s <= 0x19; ++s) scans.insert(s);  // Alt+Q to P
    for (uint8_t s = 0x1E; s <= 0x26; ++s) scans.insert(s);  // Alt+A to L
    for (uint8_t s = 0x2C; s <= 0x32; ++s) scans.insert(s);  // Alt+Z to M
    return scans;
  }();
  return kScans.count(scan) != 0;
}

}  // namespace

void KeysOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint16_t codepage = (data[0] & 1) ? 932 : 437;
  KeyDecoder decoder(codepage);
  std::vector<Key> keys;
  const auto drain = [&](uint64_t now) {
    while (auto key = decoder.Next(now)) keys.push_back(*key);
  };
  // Each chunk: a byte giving its length (1 to 8) and the pause before it
  // (0 to 93 ms), then its bytes.
  uint64_t now = 0;
  size_t total = 0;
  // An Esc key is due only where a burst of bytes (a pause of the timeout
  // ends one) ends in Esc bytes, and only for an odd run of them: two in a
  // row are Alt with Esc.
  int lone_escapes = 0;
  size_t escape_run = 0;  // Esc bytes at the end of the current burst
  bool plain = true;      // no Esc and nothing beyond ASCII
  std::string fed;
  size_t at = 1;
  while (at < size) {
    const uint8_t head = data[at++];
    const size_t length = std::min<size_t>((head & 7) + 1, size - at);
    const uint64_t pause = (head >> 3) * 3;
    if (length == 0) break;
    if (pause >= KeyDecoder::kEscapeTimeoutMs) {
      lone_escapes += escape_run % 2;
      escape_run = 0;
    }
    now += pause;
    drain(now);
    const std::string chunk(reinterpret_cast<const char*>(data + at), length);
    at += length;
    decoder.Feed(chunk, now);
    drain(now);
    fed += chunk;
    total += chunk.size();
    for (char c : chunk) escape_run = c == '\x1b' ? escape_run + 1 : 0;
  }
  lone_escapes += escape_run % 2;
  now += 1000;
  drain(now);
  Check(!decoder.Deadline().has_value(), "bytes still pending after a second of silence");
  Check(keys.size() <= total, "more keys than bytes");

  int escapes = 0;
  for (const Key& key : keys) {
    if (key.ch == 0) {
      Check(key.scan == 0 || IsDefinedScan(key.scan), "a scan code outside the defined set");
      continue;
    }
    Check(key.scan == 0, "a character key with a scan code");
    Check(key.ch != '\n' && key.ch != 0x7F, "a raw LF or DEL as a key");
    if (key.ch == 27) ++escapes;
  }
  Check(escapes <= lone_escapes, "an Esc key for an Esc that was followed by more");

  for (char c : fed) {
    if (c == '\x1b' || static_cast<uint8_t>(c) >= 0x80) plain = false;
  }
  if (plain) {
    std::vector<Key> want;
    for (char c : fed) {
      const auto b = static_cast<uint8_t>(c);
      if (b == '\r' || b == '\n') {
        want.push_back(Key{13, 0});
      } else if (b == 0x7F || b == 0x08) {
        want.push_back(Key{8, 0});
      } else {
        want.push_back(Key{b, 0});
      }
    }
    Check(keys == want, "plain ASCII did not come through byte for byte");
  }
}

namespace {

// Answers the bypass dialogue as an operator would who types the fuzz keys
// into the path field: yes to the question while keys remain, then no;
// yes to each confirmation; Enter to a rejection; Enter to end the field.
// Where the dialogue stands is read from the rows its messages use and the
// echo of the field (rows 9 and 10) never reaches.
class DialogueKeys final : public KeySource {
 public:
  explicit DialogueKeys(std::vector<Key> typed) : typed_(std::move(typed)) {}
  void Watch(const Screen& screen) { screen_ = &screen; }

  Key WaitKey() override {
    // Each typed key, and a few answers for each line, then a few to end:
    // a dialogue that wants more does not end.
    Check(++waits_ < 4 * typed_.size() + 100, "the bypass dialogue does not end");
    const auto row_shows = [this](int row, std::string_view text) {
      return screen_->RowText(row).find(text) != std::string::npos;
    };
    const bool keys_left = next_ < typed_.size();
    if (row_shows(6, "Bypassing subdirectory")) return Key{'y', 0};  // either confirmation
    if (row_shows(6, "Do you want to bypass")) {
      const bool confirming = row_shows(10, "Are you sure");
      return Key{confirming || keys_left ? uint8_t{'y'} : uint8_t{'n'}, 0};
    }
    Check(row_shows(6, "Enter the fully qualified"), "the dialogue waits where no step shows");
    for (int row = 12; row <= 20; ++row) {
      if (row_shows(row, "to retry")) return Key{13, 0};
    }
    return keys_left ? typed_[next_++] : Key{13, 0};
  }
  void Discard() override {}

 private:
  std::vector<Key> typed_;
  const Screen* screen_ = nullptr;
  size_t next_ = 0;
  size_t waits_ = 0;
};

}  // namespace

void TypedLineOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint16_t codepage = (data[0] & 1) ? 932 : 437;
  // Each byte one key; a zero byte is a key with no character (an arrow).
  std::vector<Key> typed;
  for (size_t i = 1; i < size; ++i) {
    typed.push_back(data[i] == 0 ? Key{0, 0x48} : Key{data[i], 0});
  }
  DialogueKeys keys(std::move(typed));
  Rig rig(codepage, &keys);
  keys.Watch(rig.screen);
  rig.disk.AddDirectory("C:\\OLD").AddDirectory("C:\\OLD\\SUB").AddDirectory("C:\\A B");
  rig.disk.AddDirectory("C:\\\x81\x5C").AddDirectory("C:\\\x83\x41");
  rig.disk.AddFile("C:\\OLD\\FILE", "");
  RunBypassDialogue(rig.run);

  const std::string& path = rig.run.bypass_path;
  Check(rig.run.insertions[3] == path, "insertion %4 is not the BypassPath");
  if (path.empty()) return;
  Check(path.size() <= 128, "a BypassPath longer than 128");
  Check(path.starts_with(rig.run.drive_root), "a BypassPath off the drive's root");
  // Character by character: the last one a backslash, the one before not.
  std::vector<std::string> chars;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<uint8_t>(path[i]);
    const bool lead = codepage == 932 && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
    if (lead && i + 1 < path.size()) {
      chars.push_back(path.substr(i++, 2));
    } else {
      chars.push_back(path.substr(i, 1));
    }
  }
  Check(chars.size() >= 4 && chars.back() == "\\" && chars[chars.size() - 2] != "\\",
        "a BypassPath that does not end in one backslash");
  Check(rig.disk.ChangeDirectory(path.substr(0, path.size() - 1)) == 0,
        "a BypassPath that is no directory of the drive");
  // However it was typed, the path kept is the one the inventory writes for
  // the directory reached, so its prefix test leaves that very tree out.
  const std::string kept = path;
  rig.run.bypass_path.clear();
  rig.run.bypass_id = FileId{};
  rig.run.current_drive = 'C';
  BuildInventory(rig.run);
  bool listed = false;
  for (uint32_t slot = 0; slot < rig.run.write_cursor; ++slot) {
    if (SlotDirectory(rig.run, slot) == kept) listed = true;
  }
  ReleaseInventory(rig.run);
  Check(listed, "a BypassPath spelled otherwise than the inventory spells its directory");
}

}  // namespace vexa::fuzz
