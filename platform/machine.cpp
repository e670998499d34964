#include "platform/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/disk.h"

namespace vexa {

std::string ShowableText(std::string_view text, size_t limit) {
  // The length of the UTF-8 sequence at the start of `rest` that a
  // terminal shows as one printable character, or 0.
  const auto printable = [](std::string_view rest) -> size_t {
    const auto b = static_cast<uint8_t>(rest[0]);
    if (b >= 0x20 && b < 0x7F) return 1;
    size_t length = b >= 0xC2 && b <= 0xDF   ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (length == 0 || rest.size() < length) return 0;
    uint32_t code = b & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(rest[i]);
      if ((next & 0xC0) != 0x80) return 0;
      code = code << 6 | (next & 0x3F);
    }
    constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return 0;
    }
    return code >= 0x80 && code <= 0x9F ? 0 : length;  // C1 controls act like escapes
  };
  std::string shown;
  size_t at = 0;
  while (at < text.size() && at < limit) {
    const size_t length = printable(text.substr(at));
    if (length == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto b = static_cast<uint8_t>(text[at]);
      shown += "\\x";
      shown += kHex[b >> 4];
      shown += kHex[b & 15];
      ++at;
    } else {
      shown.append(text.substr(at, length));
      at += length;
    }
  }
  if (at < text.size()) shown += "...";
  return shown;
}

namespace {

// No value or key of a machine.conf is this long; a longer one is cut in
// an error line.
constexpr size_t kShownValue = 40;

std::string Shown(std::string_view text) {
  return ShowableText(text, kShownValue);
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal, or hex after 0x; nothing else may follow the digits.
bool ParseNumber(std::string_view text, uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

struct Key {
  std::string_view name;
  uint64_t max;
};

constexpr Key kKeys[] = {
    {"adapter_type", 0xFFFF}, {"display_type", 0xFFFF},   {"adapter_memory", 0xFFFFFFFF},
    {"machine_model", 0xFF},  {"machine_submodel", 0xFF}, {"codepage", 0xFFFF},
};

void Store(MachineInfo& info, std::string_view key, uint64_t value) {
  if (key == "adapter_type") info.adapter_type = static_cast<uint16_t>(value);
  if (key == "display_type") info.display_type = static_cast<uint16_t>(value);
  if (key == "adapter_memory") info.adapter_memory = static_cast<uint32_t>(value);
  if (key == "machine_model") info.machine_model = static_cast<uint8_t>(value);
  if (key == "machine_submodel") info.machine_submodel = static_cast<uint8_t>(value);
  if (key == "codepage") info.codepage = static_cast<uint16_t>(value);
}

}  // namespace

std::expected<MachineInfo, std::string> ParseMachineConf(const std::string& text) {
  MachineInfo info;
  std::istringstream lines(text);
  std::string raw;
  std::set<std::string_view> seen;  // keys already given
  for (int number = 1; std::getline(lines, raw); ++number) {
    std::string_view line = raw;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = Trim(line);
    if (line.empty()) continue;
    const std::string where = "machine.conf line " + std::to_string(number) + ": ";
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(where + "expected 'key = value', got '" + Shown(line) + "'");
    }
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value_text = Trim(line.substr(equals + 1));
    const Key* known = nullptr;
    for (const Key& k : kKeys) {
      if (k.name == key) known = &k;
    }
    if (known == nullptr) return std::unexpected(where + "unknown key '" + Shown(key) + "'");
    // A key given twice is almost always an edit gone wrong; which one was
    // meant cannot be guessed.
    if (!seen.insert(known->name).second) {
      return std::unexpected(where + "'" + std::string(key) + "' is given twice");
    }
    uint64_t value = 0;
    if (!ParseNumber(value_text, value)) {
      return std::unexpected(where + "'" + Shown(value_text) + "' is not a number for " +
                             std::string(key) + " (decimal or 0x hex)");
    }
    if (value > known->max) {
      return std::unexpected(where + std::string(key) + " " + Shown(value_text) +
                             " is out of range (at most " + std::to_string(known->max) + ")");
    }
    if (key == "codepage" && value != 437 && value != 932) {
      return std::unexpected(where + "codepage " + Shown(value_text) +
                             " is not supported (437 or 932)");
    }
    Store(info, key, value);
  }
  return info;
}

std::expected<MachineInfo, std::string> LoadMachineInfo(const std::string& machine_dir) {
  const std::string path = machine_dir + "/machine.conf";
  const auto failure = [&path](const std::string& why) {
    return std::unexpected("cannot read " + path + ": " + why);
  };
  // Looked at before it is opened: opening a FIFO waits for a writer, and
  // opening a device can do things of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there means "use the defaults"; one that is
    // there but cannot be read is a mistake the operator must hear about.
    if (errno == ENOENT) return MachineInfo{};
    return failure(std::strerror(errno));
  }
  const auto check = [&](const struct stat& file) -> std::optional<std::string> {
    if (!S_ISREG(file.st_mode)) {
      return S_ISDIR(file.st_mode) ? "it is a directory" : "it is not a regular file";
    }
    if (file.st_size > static_cast<off_t>(kMaxMachineConfSize)) {
      return "it is larger than " + std::to_string(kMaxMachineConfSize / 1024) + " KiB";
    }
    return std::nullopt;
  };
  if (auto why = check(st)) return failure(*why);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  // It may have been swapped for something else since it was looked at.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return failure(std::strerror(error));
  }
  if (auto why = check(st)) {
    ::close(fd);
    return failure(*why);
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return failure(std::strerror(error));
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
    if (text.size() > kMaxMachineConfSize) {  // it grew while it was read
      ::close(fd);
      return failure("it is larger than " + std::to_string(kMaxMachineConfSize / 1024) + " KiB");
    }
  }
  ::close(fd);
  auto parsed = ParseMachineConf(text);
  if (!parsed) return std::unexpected(machine_dir + "/" + parsed.error());
  return parsed;
}

namespace {

// Code page 437's lower-case letters that have their upper-case form in the
// code page: the Latin ones, and the two Greek pairs the page happens to
// hold (sigma and phi). Letters such as 0x83 or 0xA0 have no upper-case
// form in 437 and stay as they are.
constexpr uint8_t kCp437Pairs[][2] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80},
    {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}, {0xE5, 0xE4}, {0xED, 0xE8},
};

}  // namespace

int CodePageCountry::QueryDbcsLeadRanges(uint8_t (&ranges)[10]) {
  std::memset(ranges, 0, sizeof ranges);
  if (codepage_ == 437) return 0;
  if (codepage_ == 932) {
    ranges[0] = 0x81;
    ranges[1] = 0x9F;
    ranges[2] = 0xE0;
    ranges[3] = 0xFC;
    return 0;
  }
  return err::kInvalidParameter;
}

int CodePageCountry::QueryCaseMap(uint8_t (&table)[256]) {
  if (codepage_ != 437 && codepage_ != 932) return err::kInvalidParameter;
  uint8_t map[256];
  for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
  for (int b = 'a'; b <= 'z'; ++b) map[b] = static_cast<uint8_t>(b - 0x20);
  if (codepage_ == 437) {
    for (const auto& pair : kCp437Pairs) map[pair[0]] = pair[1];
  }
  for (uint8_t& b : table) b = map[b];
  return 0;
}

}  // namespace vexa
