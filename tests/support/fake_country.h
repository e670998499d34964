// A Country double: the lead ranges and case map of a single-byte or a
// double-byte code page, either query able to fail. A failing query leaves
// rubbish in the caller's buffer, as a half-done query may.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace vexa::testing {

class FakeCountry final : public Country {
 public:
  // Code page 437: no lead bytes; a-z and some accented letters upper-cased.
  static FakeCountry SingleByte() {
    FakeCountry c;
    c.upper = {{0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F},
               {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}};
    return c;
  }
  // Code page 932: lead bytes 0x81 to 0x9F and 0xE0 to 0xFC; a-z only.
  static FakeCountry DoubleByte() {
    FakeCountry c;
    c.ranges = {0x81, 0x9F, 0xE0, 0xFC};
    return c;
  }

  int QueryDbcsLeadRanges(uint8_t (&list)[10]) override {
    ++lead_queries;
    if (lead_error != 0) {
      std::fill(std::begin(list), std::end(list), uint8_t{0x41});
      return lead_error;
    }
    std::fill(std::begin(list), std::end(list), uint8_t{0});
    std::copy_n(ranges.begin(), std::min<size_t>(ranges.size(), 10), list);
    return 0;
  }

  int QueryCaseMap(uint8_t (&table)[256]) override {
    ++case_queries;
    if (case_error != 0) {
      std::fill(std::begin(table), std::end(table), uint8_t{0xEE});
      return case_error;
    }
    for (int b = 'a'; b <= 'z'; ++b) table[b] = static_cast<uint8_t>(b - 0x20);
    for (auto [lower, upper_form] : upper) table[lower] = upper_form;
    return 0;
  }

  // The list as the country gives it: (first, last) pairs, 0 ends it.
  std::vector<uint8_t> ranges;
  // Upper-case forms beyond a-z.
  std::vector<std::pair<uint8_t, uint8_t>> upper;
  int lead_error = 0;
  int case_error = 0;
  int lead_queries = 0;
  int case_queries = 0;
};

}  // namespace vexa::testing
