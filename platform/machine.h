// What the hardware and the country would answer, read from the machine
// directory's machine.conf.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/settings.h"

namespace vexa {

struct MachineInfo {
  uint16_t adapter_type = 3;
  uint16_t display_type = 4;
  uint32_t adapter_memory = 262144;
  uint8_t machine_model = 0xF8;
  uint8_t machine_submodel = 0;
  uint16_t codepage = 437;
};

// Larger than any machine.conf a person writes; a bigger one is refused.
inline constexpr size_t kMaxMachineConfSize = kMaxSettingsFileSize;

// Parses machine.conf text: `key = value` lines, `#` comments, decimal or 0x
// hex numbers. An unknown key or a bad value is an error naming the line.
std::expected<MachineInfo, std::string> ParseMachineConf(const std::string& text);

// Reads DIR/machine.conf; a missing file gives the defaults. Only a regular
// file of at most kMaxMachineConfSize bytes is read.
std::expected<MachineInfo, std::string> LoadMachineInfo(const std::string& machine_dir);

// Outside text (a file's bytes, an argument) as it may stand in an error
// line on a terminal: control bytes, C1 controls and bytes that are not
// UTF-8 are shown as \xNN, and text longer than `limit` bytes is cut, with
// "..." after it.
std::string ShowableText(std::string_view text, size_t limit = std::string_view::npos);

// The country queries: double-byte lead ranges and the upper-case map of
// the current country and code page.
class Country {
 public:
  virtual ~Country() = default;
  // Fills up to five (first, last) pairs; a first byte of 0 ends the list.
  virtual int QueryDbcsLeadRanges(uint8_t (&ranges)[10]) = 0;
  // Replaces each byte of the table by its upper-case form.
  virtual int QueryCaseMap(uint8_t (&table)[256]) = 0;
};

// Answers from the code page: 437 (single-byte) or 932 (double-byte).
class CodePageCountry final : public Country {
 public:
  explicit CodePageCountry(uint16_t codepage) : codepage_(codepage) {}
  int QueryDbcsLeadRanges(uint8_t (&ranges)[10]) override;
  int QueryCaseMap(uint8_t (&table)[256]) override;

 private:
  uint16_t codepage_;
};

}  // namespace vexa
