/*
 * Checks upper-casing, the lead-byte test and the building of their tables against fake countries
 * whose queries can be made to fail. Each case gets its own RunRig, because the tables live in the
 * run and are kept once built. The tests cover single-byte and double-byte rules, the fallbacks
 * after either query fails, and how often the country is asked.
 */
#include "text/text_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_rig.h"

namespace vexa::testing {
namespace {

FakeCountry LeadQueryFails(FakeCountry c) {
  c.lead_error = 1;
  return c;
}
FakeCountry CaseQueryFails(FakeCountry c) {
  c.case_error = 37;
  return c;
}

// Both sides of a comparison go through this, so that a failure shows bytes such as "82 79" and
// not unprintable text.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct UpperCase {
  const char* name;
  FakeCountry country;
  std::string text;
  std::string want;
};

TEST(UpperCaseText, FollowsTheCountry) {
  const FakeCountry sbcs = FakeCountry::SingleByte();
  const FakeCountry dbcs = FakeCountry::DoubleByte();
  // In the double-byte rows a lead byte takes the next byte with it: in 61 82 79 81 61 7A the
  // pairs 82 79 and 81 61 are skipped, and only the first and last bytes change. With single-byte
  // rules 82 79 are two letters and become 90 59.
  const UpperCase cases[] = {
      {"single-byte letters", sbcs, "c:\\vexa\\dll\\moda.dll", "C:\\VEXA\\DLL\\MODA.DLL"},
      {"single-byte accented", sbcs, "\x81\x82\x84\x86\x87\x91\x94\xA4",
       "\x9A\x90\x8E\x8F\x80\x92\x99\xA5"},
      {"single-byte has no lead bytes", sbcs, "\x82y", "\x90Y"},
      {"single-byte leaves the rest", sbcs, "AZ09[]\x9A\xE0\xFF", "AZ09[]\x9A\xE0\xFF"},
      {"trail byte in a-z untouched", dbcs, "a\x82y\x81\x61z", "A\x82y\x81\x61Z"},
      {"trail byte looks like a lead byte", dbcs, "\x81\x81x", "\x81\x81X"},
      {"lead byte at the end stands alone", dbcs, "ab\x82", "AB\x82"},
      {"bytes outside the ranges", dbcs, "\x80\xA0\xFD", "\x80\xA0\xFD"},
      {"stops at a zero byte", sbcs, std::string("ab\0cd", 5), std::string("AB\0cd", 5)},
      {"case map fails: plain letters", CaseQueryFails(sbcs), "az\x81\x94\xA4\xE0",
       "AZ\x81\x94\xA4\xE0"},
      {"case map fails: lead bytes still known", CaseQueryFails(dbcs), "\x82y", "\x82y"},
      {"lead ranges fail: case map still used", LeadQueryFails(sbcs), "a\x81", "A\x9A"},
      {"lead ranges fail: no lead bytes", LeadQueryFails(dbcs), "\x82y", "\x82Y"},
      {"both fail: plain letters", CaseQueryFails(LeadQueryFails(dbcs)), "q\x82y\xE0",
       "Q\x82Y\xE0"},
      {"empty", sbcs, "", ""},
  };
  for (const UpperCase& c : cases) {
    RunRig rig(4, c.country);
    std::string text = c.text;
    std::string& result = UpperCaseText(rig.run, text);
    // The result must be the caller's own string, changed in place, not a copy.
    EXPECT_EQ(&result, &text) << c.name;
    EXPECT_EQ(Hex(text), Hex(c.want)) << c.name;
  }
}

TEST(UpperCaseText, GivesEveryByteAsItselfOrItsUpperCaseWhateverFails) {
  for (const FakeCountry& country :
       {LeadQueryFails(FakeCountry::SingleByte()), CaseQueryFails(FakeCountry::SingleByte()),
        CaseQueryFails(LeadQueryFails(FakeCountry::DoubleByte()))}) {
    RunRig rig(4, country);
    // Starts at 1 because a zero byte ends the text and would not be mapped.
    for (int b = 1; b < 256; ++b) {
      std::string text(1, static_cast<char>(b));
      UpperCaseText(rig.run, text);
      const auto got = static_cast<uint8_t>(text[0]);
      const bool upper_of_b = b >= 'a' && b <= 'z' && got == b - 0x20;
      bool mapped = upper_of_b;
      // The country's own pairs are accepted even where its case query fails; what is ruled out is
      // a byte turned into an unrelated one.
      for (auto [lower, upper] : country.upper) mapped |= lower == b && got == upper;
      EXPECT_TRUE(got == b || mapped) << "byte " << b << " became " << int(got);
    }
  }
}

TEST(IsLeadByte, MarksTheCountrysRanges) {
  RunRig dbcs(4, FakeCountry::DoubleByte());
  for (uint8_t b : {0x81, 0x9F, 0xE0, 0xFC, 0x90, 0xEE})
    EXPECT_TRUE(IsLeadByte(dbcs.run, b)) << int(b);
  // 0x01 shares its table slot with the lead byte 0x81, since the index is the low seven bits;
  // only the test for bytes below 0x80 keeps it out.
  for (uint8_t b : {0x00, 0x01, 0x41, 0x7F, 0x80, 0xA0, 0xDF, 0xFD, 0xFF}) {
    EXPECT_FALSE(IsLeadByte(dbcs.run, b)) << int(b);
  }

  FakeCountry odd;
  // A reversed pair marks nothing; a pair starting with 0 ends the list.
  odd.ranges = {0x90, 0x85, 0xA0, 0xA1, 0x00, 0x00, 0xE0, 0xFC};
  RunRig rig(4, odd);
  EXPECT_FALSE(IsLeadByte(rig.run, 0x88));
  // Found although it stands after the reversed pair, so that pair is passed over and does not end
  // the list.
  EXPECT_TRUE(IsLeadByte(rig.run, 0xA1));
  EXPECT_FALSE(IsLeadByte(rig.run, 0xE0));

  for (const FakeCountry& country :
       {FakeCountry::SingleByte(), LeadQueryFails(FakeCountry::DoubleByte())}) {
    RunRig none(4, country);
    for (int b = 0; b < 256; ++b) EXPECT_FALSE(IsLeadByte(none.run, static_cast<uint8_t>(b))) << b;
  }
}

TEST(InitTextTables, AsksTheCountryOnceUnlessTheCaseMapFailed) {
  RunRig ok(4, FakeCountry::DoubleByte());
  EXPECT_TRUE(IsLeadByte(ok.run, 0x81));  // the first use builds the tables
  EXPECT_EQ(InitTextTables(ok.run), 0);
  std::string text = "abc";
  UpperCaseText(ok.run, text);
  // Three calls used the tables by now, yet each query ran once.
  EXPECT_EQ(ok.country.lead_queries, 1);
  EXPECT_EQ(ok.country.case_queries, 1);

  // A failed lead-range query ends the building for good, with its code.
  RunRig lead(4, LeadQueryFails(FakeCountry::DoubleByte()));
  EXPECT_EQ(InitTextTables(lead.run), 1);
  // The first call handed out the error and marked the tables ready, so this one returns 0 without
  // asking.
  EXPECT_EQ(InitTextTables(lead.run), 0);
  EXPECT_FALSE(IsLeadByte(lead.run, 0x81));
  EXPECT_EQ(lead.country.lead_queries, 1);

  // A failed case map is asked again at every use until it answers.
  RunRig cased(4, CaseQueryFails(FakeCountry::SingleByte()));
  EXPECT_EQ(InitTextTables(cased.run), 37);
  EXPECT_EQ(InitTextTables(cased.run), 37);
  EXPECT_EQ(cased.country.case_queries, 2);
  // The country answers from here on: the upper-casing makes the third query, and the call after
  // it finds the tables ready.
  cased.country.case_error = 0;
  std::string late = "\x81";
  UpperCaseText(cased.run, late);
  EXPECT_EQ(late, "\x9A");
  EXPECT_EQ(InitTextTables(cased.run), 0);
  EXPECT_EQ(cased.country.case_queries, 3);
}

}  // namespace
}  // namespace vexa::testing
