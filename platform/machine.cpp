/*
 * Reads machine.conf into a MachineInfo and answers the country queries from a code page number.
 * LoadMachineInfo fetches the text and hands it to ParseMachineConf, which lets ReadSettings call
 * back for a setting and checks key, number, range and code page in that order before Store writes
 * the field. ShowableText stands apart from both and holds no state. CodePageCountry answers from
 * its code page alone, so its queries may come in any order.
 */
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
#include "platform/settings.h"

namespace vexa {

// A byte that starts no printable character is escaped alone and decoding resumes at the next
// byte, so a broken sequence cannot swallow the text after it. The limit counts input bytes and is
// tested between characters: one that starts below it is kept whole, and escapes can make the
// result longer than the limit.
std::string ShowableText(std::string_view text, size_t limit) {
  // The length of the UTF-8 sequence at the start of `rest` that a
  // terminal shows as one printable character, or 0.
  const auto printable = [](std::string_view rest) -> size_t {
    const auto b = static_cast<uint8_t>(rest[0]);
    if (b >= 0x20 && b < 0x7F) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass U+10FFFF, so none
    // of them counts as a lead byte.
    size_t length = b >= 0xC2 && b <= 0xDF   ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (length == 0 || rest.size() < length) return 0;
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // 0xE2 leaves 2.
    uint32_t code = b & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(rest[i]);
      if ((next & 0xC0) != 0x80) return 0;
      code = code << 6 | (next & 0x3F);
    }
    // The smallest code point that needs each length. E0 80 80 decodes to 0, which is below 0x800,
    // and is refused as overlong.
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

// Decimal, or hex after 0x; nothing else may follow the digits.
bool ParseNumber(std::string_view text, uint64_t& value) {
  int base = 10;
  // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and is refused
  // below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars accepts a numeric prefix, so "12k" parses as 12 with `end` at the k; the second
  // test refuses it. A value beyond 64 bits comes back as an error in `ec`.
  return ec == std::errc() && end == text.data() + text.size();
}

// `max` is the largest value the setting's field holds, which is what lets Store narrow without
// losing bits.
struct Key {
  std::string_view name;
  uint64_t max;
};

constexpr Key kKeys[] = {
    {"adapter_type", 0xFFFF}, {"display_type", 0xFFFF},   {"adapter_memory", 0xFFFFFFFF},
    {"machine_model", 0xFF},  {"machine_submodel", 0xFF}, {"codepage", 0xFFFF},
};

// A key that is in kKeys but has no line here would be accepted and then dropped without an error.
void Store(MachineInfo& info, std::string_view key, uint64_t value) {
  if (key == "adapter_type") info.adapter_type = static_cast<uint16_t>(value);
  if (key == "display_type") info.display_type = static_cast<uint16_t>(value);
  if (key == "adapter_memory") info.adapter_memory = static_cast<uint32_t>(value);
  if (key == "machine_model") info.machine_model = static_cast<uint8_t>(value);
  if (key == "machine_submodel") info.machine_submodel = static_cast<uint8_t>(value);
  if (key == "codepage") info.codepage = static_cast<uint16_t>(value);
}

}  // namespace

// `info` starts with the defaults, so a setting the text leaves out keeps its own. The callback
// returns a message to refuse a setting and nullopt to accept it.
std::expected<MachineInfo, std::string> ParseMachineConf(const std::string& text) {
  MachineInfo info;
  auto read =
      ReadSettings("machine.conf", text, [&](const Setting& s) -> std::optional<std::string> {
        const Key* known = nullptr;
        for (const Key& k : kKeys) {
          if (k.name == s.key) known = &k;
        }
        if (known == nullptr) return "unknown key " + QuotedSetting(s.key);
        uint64_t value = 0;
        if (!ParseNumber(s.value, value)) {
          return QuotedSetting(s.value) + " is not a number for " + std::string(s.key) +
                 " (decimal or 0x hex)";
        }
        if (value > known->max) {
          return std::string(s.key) + " " + ShownSetting(s.value) + " is out of range (at most " +
                 std::to_string(known->max) + ")";
        }
        if (s.key == "codepage" && value != 437 && value != 932) {
          return "codepage " + ShownSetting(s.value) + " is not supported (437 or 932)";
        }
        Store(info, s.key, value);
        return std::nullopt;
      });
  if (!read) return std::unexpected(read.error());
  return info;
}

std::expected<MachineInfo, std::string> LoadMachineInfo(const std::string& machine_dir) {
  const std::string path = machine_dir + "/machine.conf";
  auto text = ReadSettingsFile(path);
  if (!text) return std::unexpected(text.error());
  // Only a file that is not there means "use the defaults".
  if (!*text) return MachineInfo{};
  auto parsed = ParseMachineConf(**text);
  // ReadSettings was given the bare file name, so the directory is put in front here.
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
  // Clearing the whole table first also ends the list: code page 437 leaves it empty, and 932 has
  // zeros after its two pairs.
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
  // The table's contents are mapped, not its positions: a byte 0x87 becomes 0x80 under 437 and
  // stays 0x87 under 932.
  for (uint8_t& b : table) b = map[b];
  return 0;
}

}  // namespace vexa
