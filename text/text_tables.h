// Double-byte lead test and upper-casing by the country's rules, from
// tables built once from the country information.
#pragma once

#include <cstdint>
#include <string>

namespace vexa {

struct Run;

struct TextTables {
  uint8_t lead_range_list[10] = {};
  uint8_t lead_byte_table[128] = {};
  uint8_t case_table[256] = {};
  bool ready = false;
};

uint16_t InitTextTables(Run& run);
bool IsLeadByte(Run& run, uint8_t byte);
// Upper-cases the text (up to its first zero byte, if any) in place and
// returns it.
std::string& UpperCaseText(Run& run, std::string& text);

}  // namespace vexa
