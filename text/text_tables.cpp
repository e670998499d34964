#include "text/text_tables.h"

#include <algorithm>

#include "run/run.h"

namespace vexa {

namespace {

void FillIdentity(uint8_t (&table)[256]) {
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
}

// What is left when the country cannot say: a to z become A to Z, every
// other byte stays itself. Built from the identity again, so that whatever
// a failed query left in the table never turns a byte into another one.
void FillPlainLetters(uint8_t (&table)[256]) {
  FillIdentity(table);
  for (int b = 'a'; b <= 'z'; ++b) table[b] = static_cast<uint8_t>(b - 'a' + 'A');
}

// Returns the case-map query's result; on failure the plain letters stand.
int BuildCaseTable(Run& run) {
  TextTables& t = run.text;
  FillIdentity(t.case_table);
  const int rc = run.platform.country.QueryCaseMap(t.case_table);
  if (rc != 0) FillPlainLetters(t.case_table);
  return rc;
}

}  // namespace

uint16_t InitTextTables(Run& run) {
  TextTables& t = run.text;
  if (t.ready) return 0;

  const int lead_rc = run.platform.country.QueryDbcsLeadRanges(t.lead_range_list);
  if (lead_rc != 0) {
    t.ready = true;
    std::fill(std::begin(t.lead_range_list), std::end(t.lead_range_list), uint8_t{0});
    std::fill(std::begin(t.lead_byte_table), std::end(t.lead_byte_table), uint8_t{0});
    // The tables count as built, so nothing would build the case table
    // later; the answers and typed paths still need a sound upper-casing.
    BuildCaseTable(run);
    return static_cast<uint16_t>(lead_rc);
  }

  for (int pair = 0; pair < 5; ++pair) {
    const uint8_t first = t.lead_range_list[2 * pair];
    const uint8_t last = t.lead_range_list[2 * pair + 1];
    if (first == 0) break;
    for (int b = first; b <= last; ++b) t.lead_byte_table[b & 0x7F] = 1;
  }

  const int case_rc = BuildCaseTable(run);
  // A failed case map leaves the tables unready: the next use asks again.
  if (case_rc != 0) return static_cast<uint16_t>(case_rc);
  t.ready = true;
  return 0;
}

bool IsLeadByte(Run& run, uint8_t byte) {
  if (!run.text.ready) InitTextTables(run);
  if (byte < 0x80) return false;
  return run.text.lead_byte_table[byte & 0x7F] != 0;
}

std::string& UpperCaseText(Run& run, std::string& text) {
  InitTextTables(run);
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (IsLeadByte(run, byte)) {
      // The trail byte is part of the character, whatever its value; a lead
      // byte just before the end stands alone.
      if (i + 1 >= text.size() || text[i + 1] == '\0') break;
      ++i;
      continue;
    }
    text[i] = static_cast<char>(run.text.case_table[byte]);
  }
  return text;
}

}  // namespace vexa
