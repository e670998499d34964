/*
 * Checks the message catalog from two sides: the bound block as raw bytes, and the finished texts
 * that retrieval returns. RawRecords walks the block with a small reader of its own, so layout and
 * types are judged without the retrieval code. Text expectations are written in UTF-8, put into
 * the code page by Cp and compared row by row once Lines has split them. Of the 48 messages in the
 * type table, 38 have their text pinned in the line table, 9 in the box table and message 1 in the
 * title test. The last tests hand cut and altered copies of the block to GetMessageFrom.
 */
#include "console/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace vexa {
namespace {

// Code page text of a UTF-8 literal.
std::string Cp(std::string_view utf8) {
  auto bytes = Cp437FromUtf8(utf8);
  // ADD_FAILURE marks the test as failed but lets it run on, so value_or has to supply an empty
  // text when the conversion gave none.
  if (!bytes) ADD_FAILURE() << "no code page form: " << utf8;
  return bytes.value_or("");
}

std::string Spaces(size_t n) {
  return std::string(n, ' ');
}

// Repeats the bytes as they are, with no conversion. The line texts use it on UTF-8 characters
// because Cp is applied to the finished expectation; Repeat converts first, for rows built
// directly in the code page.
std::string Times(std::string_view text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

// `n` times a character, in the code page.
std::string Repeat(std::string_view utf8_char, size_t n) {
  return Times(Cp(utf8_char), n);
}

// The pieces between CR LF pairs; a text ending in CR LF ends in "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The search goes on right behind the pair found, so two pairs in a row leave an empty piece
  // between them. A text without a pair, even an empty one, comes back as a single piece, so the
  // result has at least one element.
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> Utf8Lines(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  // Splitting comes first and conversion second, so a mismatch is reported as rows of UTF-8
  // instead of one long run of code page bytes.
  for (auto& line : lines) line = Utf8FromCp437(line);
  return lines;
}

// The count is one less than the number of pieces from Lines: the title screen has 21 pairs and 22
// pieces.
size_t CountCrLf(const std::string& text) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++count;
  return count;
}

// Words in the block are stored low byte first: 0x2A, 0x00 reads as 42. There is no range check,
// so at + 1 must lie inside the block.
uint16_t Word(std::span<const uint8_t> block, size_t at) {
  return static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
}

// The records of a block as the layout says, read independently of the
// retrieval under test.
struct RawRecord {
  size_t offset;
  uint16_t number;
  // Counts the type byte as well as the text, so a text of three bytes has length 4.
  uint16_t length;
  char type;
  std::string text;
};

// Checks no ranges and takes count, offsets and lengths at their word. It is therefore run on the
// bound block alone; the damaged copies further down go to GetMessageFrom.
std::vector<RawRecord> RawRecords(std::span<const uint8_t> block) {
  std::vector<RawRecord> records;
  const uint16_t count = Word(block, 59);
  for (size_t i = 0; i < count; ++i) {
    // The offset table starts at 61, right behind the count word at 59, with two bytes for each
    // record; offsets count from the start of the block.
    const size_t offset = Word(block, 61 + 2 * i);
    const uint16_t length = Word(block, offset + 2);
    // Number and length fill the first four bytes of a record, the type is the fifth, and the text
    // starts at offset + 5. The text is length - 1 bytes long, which needs a length of at least 1.
    records.push_back(
        {offset, Word(block, offset), length, static_cast<char>(block[offset + 4]),
         std::string(reinterpret_cast<const char*>(block.data()) + offset + 5, length - 1)});
  }
  return records;
}

// Entry n - 1 fills the mark %n: the drive letter in entry 0 goes in for %1, and entry 6 goes in
// for %7. Tests that need more than the drive letter set the other entries themselves.
InsertionTable Insertions() {
  return {"C", "", "", "", "", "", ""};
}

// --- The bound block -------------------------------------------------------

TEST(BoundCatalog, HeaderIsLaidOutByteForByte) {
  const auto block = BoundCatalog();
  // An ASSERT, because the reads below go as far as the count word at 59 and 60 and must not start
  // on a shorter block.
  ASSERT_GE(block.size(), 61u);
  // The pieces add up to the 59 bytes before the count word: 16 here, 25 zeros, 7 more bytes and
  // 11 characters.
  std::vector<uint8_t> expected = {0xFF, 'M',  'K',  'M',  'S',  'G',  'S',  'E',
                                   'G',  0x00, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x00};
  expected.insert(expected.end(), 25, 0x00);  // the retrieval entry, empty in this build
  for (uint8_t b : {0xFF, 0x01, 0x00, 0x30, 0x00, 0x38, 0x00}) expected.push_back(b);
  // The length 11 is given because the literal has a zero byte inside; without it the view would
  // end after the seven characters of FIX.MSG.
  for (char c : std::string_view("FIX.MSG\0FIX", 11)) expected.push_back(static_cast<uint8_t>(c));
  const std::vector<uint8_t> header(block.begin(), block.begin() + 59);
  EXPECT_EQ(header, expected);
  const size_t count = Word(block, 59);
  EXPECT_EQ(count, RawRecords(block).size());
}

TEST(BoundCatalog, RecordsFollowTheOffsetsAscendingWithoutGaps) {
  const auto block = BoundCatalog();
  const auto records = RawRecords(block);
  ASSERT_FALSE(records.empty());
  // The first record must start right behind the offset table. With the 48 messages of the type
  // table that is 61 + 2 * 48 = 157.
  size_t expected_offset = 61 + 2 * records.size();
  // Starts below zero so that message 0 passes the strictly ascending check, which also rules out
  // a number bound twice.
  int previous = -1;
  for (const auto& record : records) {
    SCOPED_TRACE(record.number);
    EXPECT_EQ(record.offset, expected_offset);
    EXPECT_GT(static_cast<int>(record.number), previous);
    EXPECT_GE(record.length, 1u);
    previous = record.number;
    // Four bytes for the number and length words, then length bytes that already include the type.
    // A record with length 4 at offset 65 puts the next one at 73.
    expected_offset = record.offset + 4 + record.length;
  }
  // The last record must end exactly where the block does, so no bytes may trail behind it.
  EXPECT_EQ(expected_offset, block.size());
}

TEST(BoundCatalog, HoldsExactlyTheMessagesOfTheTableWithTheirTypes) {
  // Whole maps are compared, so a missing message, an extra one and a changed type letter each
  // fail the test. Adding a message to the catalog means adding it here.
  const std::map<int, char> table = {
      {0, 'I'},  {1, 'I'},  {3, 'I'},  {35, 'I'}, {36, 'I'}, {37, 'I'}, {38, 'I'},  {39, 'I'},
      {40, 'E'}, {41, 'E'}, {42, 'I'}, {43, 'I'}, {44, 'I'}, {45, 'I'}, {46, 'I'},  {47, 'I'},
      {48, 'I'}, {49, 'I'}, {50, 'I'}, {51, 'E'}, {52, 'I'}, {53, 'I'}, {54, 'I'},  {55, 'I'},
      {56, 'I'}, {57, 'I'}, {58, 'I'}, {59, 'I'}, {60, 'I'}, {61, 'I'}, {62, 'I'},  {63, 'E'},
      {64, 'E'}, {65, 'I'}, {67, 'I'}, {69, 'E'}, {71, 'E'}, {72, 'E'}, {73, 'I'},  {78, 'E'},
      {80, 'E'}, {81, 'E'}, {82, 'E'}, {84, 'E'}, {86, 'E'}, {88, 'I'}, {102, 'I'}, {103, 'E'},
  };
  std::map<int, char> bound;
  for (const auto& record : RawRecords(BoundCatalog())) bound[record.number] = record.type;
  EXPECT_EQ(bound, table);
}

// --- Message texts -----------------------------------------------------------

TEST(CatalogTexts, LineTextsAreExact) {
  // The module name is padded with blanks to 12 characters and must keep them: message 44 shows
  // four blanks of padding and then its own blank before "to drive D:".
  InsertionTable ins = {"D",  "12",           "C:\\ZORTEMP\\VEX",       "C:\\OS2\\",
                        "VX", "MODA.DLL    ", "C:\\VEXA\\DLL\\MODA.DLL"};
  const std::string dashes27(27, '-'), dashes31(31, '-'), dashes32(32, '-');
  // Retrieval puts the prefix in front of type E texts, so those expectations start with it, as in
  // FIX0086: for message 86. The box messages and the title screen are left to the tests below.
  const std::map<int, std::string> expected = {
      {0, "Y N\r\n"},
      {3, "Press Enter (<─┘) to continue."},
      {35, "\r\n" + Times("─", 75) + "\r\n Enter"},
      {36, "\r\n" + Spaces(10) +
               "ZOR Vexa Platform Line Remedial Patchwork Module Replacement\r\n" + Spaces(10) +
               Times("─", 60) + "\r\n"},
      {37,
       "\r\nDo you want to bypass a subdirectory on drive D:\r\nduring module replacement ? "
       "(y/n). . .   [ ]"},
      {39,
       "\r\nEnter the fully qualified subdirectory to bypass on drive D:\r\n(Example: "
       "D:\\subdirectory\\subdirectory)\r\n\r\n[\r\n" +
           Spaces(49) + "]"},
      {42, "Bypassing subdirectory C:\\OS2\\\r\n\r\n"},
      {43, "\r\n" + dashes27 + "\r\nREPLACE MODULES ON DRIVE D:\r\n" + dashes27 + "\r\n"},
      {44, "Replacing MODA.DLL     to drive D: "},
      {45, "...Completed\r\n"},
      {46, "...Error, check FIXLOG.VX\r\n"},
      {47, "Did not replace file C:\\VEXA\\DLL\\MODA.DLL\r\n"},
      {48, "Replaced file C:\\VEXA\\DLL\\MODA.DLL\r\n"},
      {49, "12 file(s) replaced.\r\n\r\n"},
      {50, "No files were replaced on drive D:\r\n\r\n"},
      {52, "Error while opening C:\\ZORTEMP\\VEX\\MODA.DLL    \r\n"},
      {53, "Error while allocating memory for C:\\ZORTEMP\\VEX\\MODA.DLL    \r\n"},
      {54, "Error while reading C:\\ZORTEMP\\VEX\\MODA.DLL    \r\n"},
      {55, "Error while opening C:\\VEXA\\DLL\\MODA.DLL\r\n"},
      {56, "Error while writing C:\\VEXA\\DLL\\MODA.DLL\r\n"},
      {57, "\r\nDo you want to replace modules on drive D: ? (y/n). . .   [ ]"},
      {59, "\r\n" + dashes32 + "\r\nZOR Remedial Patchwork Completed\r\n" + dashes32},
      {60, "Errors logged, please review log file for explanations."},
      {61, "\r\n" + Spaces(15) + "ZOR Vexa Platform Line Remedial Patchwork Clean Up\r\n" +
               Spaces(15) + Times("─", 50) + "\r\n"},
      {62,
       "\r\nPlease perform the following steps:\r\n\r\n   1) Remove ZOR Vexa 1.10 Installation "
       "Diskette from drive A:\r\n\r\n   2) Insert ZOR Vexa Remedial Patchwork Diskette 1 in "
       "drive A:\r\n"},
      {65, "The following READ-ONLY file was found.\r\n"},
      {67, "\r\n" + dashes31 + "\r\nNO MODULES REPLACED ON DRIVE D:\r\n" + dashes31 + "\r\n"},
      {69, "FIX0069: More than 3072 directories were found.\r\n"},
      {73, "Is this the correct subdirectory to bypass ? (y/n). . .   [ ]"},
      {78, "FIX0078: Unable to read SYSLEVEL file...\r\n\r\n         C:\\VEXA\\DLL\\MODA.DLL\r\n"},
      {80, "FIX0080: Unable to read Julian Date from VEXKRNL.\r\n"},
      {81, "FIX0081: RPD file not found.\r\n"},
      {82, "FIX0082: Unable to read RPD file.\r\n"},
      {84,
       "FIX0084: Unable to update SYSLEVEL file...\r\n\r\n         C:\\VEXA\\DLL\\MODA.DLL\r\n"},
      {86, "FIX0086: SYSLEVEL.FIX file not found.\r\n"},
      {88,
       "\r\nThe fix log C:\\FIXLOG.VX cannot be opened; nothing will be logged.\r\n\r\n"
       "Press Enter (<─┘) to continue."},
      {102, "Is Remedial Patchwork being installed ? (y/n). . .   [ ]"},
      {103, "FIX0103: Incorrect ZOR Vexa version...1.10 required.\r\n"},
  };
  for (const auto& [number, text] : expected) {
    SCOPED_TRACE(number);
    // The expectations above are UTF-8; the catalog is code page 437.
    EXPECT_EQ(Utf8Lines(GetMessage(ins, kMessageBufferSize, number)), Utf8Lines(Cp(text)));
  }
}

// One row of a box message, as the layout describes it.
struct Row {
  // The constants below reuse these enumerator names for whole Row objects, so code outside the
  // struct has to write Row::kTop when it means the kind.
  enum Kind { kTop, kBottom, kSeparator, kInner, kUnboxed } kind;
  // The default lets border and separator rows be built from their kind alone.
  std::string text = {};  // UTF-8; for kUnboxed the whole row
};
const Row kTop{Row::kTop};
const Row kBottom{Row::kBottom};
const Row kSeparator{Row::kSeparator};
const Row kEmpty{Row::kInner, ""};
Row Inner(std::string text) {
  return {Row::kInner, std::move(text)};
}

// Widths are in screen columns. A boxed row takes left + 1 + inner + 1 of them, which for message
// 38 is 21 + 1 + 35 + 1 = 58.
struct BoxCase {
  int number;
  size_t left;
  size_t inner;
  std::vector<Row> rows;
  bool ends_in_line_break;
};

// What a row must be on the screen: its left border at `left`, `inner`
// columns between the borders, the inner text after two blanks.
std::string ExpectedRow(const BoxCase& box, const Row& row) {
  const std::string margin = Spaces(box.left);
  switch (row.kind) {
    case Row::kTop:
      return margin + Cp("╔") + Repeat("═", box.inner) + Cp("╗");
    case Row::kBottom:
      return margin + Cp("╚") + Repeat("═", box.inner) + Cp("╝");
    case Row::kSeparator:
      return margin + Cp("║") + Repeat("─", box.inner) + Cp("║");
    case Row::kInner: {
      // Converted before it is measured: a code page character is one byte, so size() gives
      // columns, while a line character in UTF-8 would count as three.
      const std::string text = Cp(row.text);
      EXPECT_LE(text.size() + 2, box.inner) << row.text;
      // The padding brings the row to its full inner width. In message 38 the text has 31
      // characters, so 35 - 2 - 31 = 2 blanks stand before the right border.
      return margin + Cp("║") + "  " + text + Spaces(box.inner - 2 - text.size()) + Cp("║");
    }
    case Row::kUnboxed:
      // No margin is added here; the row brings its own blanks, like the ten before the path in
      // message 51.
      return Cp(row.text);
  }
  return {};
}

TEST(CatalogTexts, BoxRowsHaveTheirColumnWidthBordersAndEnding) {
  const std::string enter = "Press Enter (<─┘)";
  const std::string path = "C:\\VEXA\\DLL\\MODA.DLL";
  const std::vector<Row> startup_64 = {
      kTop,
      kEmpty,
      Inner("System must be started with unmodified ZOR Vexa 1.10"),
      Inner("Installation Diskette.  (No STARTUP.CMD)"),
      kEmpty,
      Inner("Insert unmodified ZOR Vexa 1.10 Installation Diskette into"),
      Inner("drive A: and restart the system by pressing Ctrl+Alt+Del."),
      kEmpty,
      kBottom};
  std::vector<Row> startup_71 = startup_64;
  // Index 3 is the second line of text, behind the top border, the empty row and the first line.
  // It is the one row in which 64 and 71 differ.
  startup_71[3] = Inner("Installation Diskette.  (unmodified CONFIG.SYS)");
  const std::vector<BoxCase> boxes = {
      {38, 21, 35, {kTop, Inner("Are you sure ? (y/n). . .   [ ]"), kBottom}, false},
      {40,
       7,
       48,
       {kTop, kEmpty, Inner("Subdirectory must start with C:\\subdirectory"), kEmpty,
        Inner(enter + " to retry."), kEmpty, kSeparator, Inner("Enter"), kBottom},
       true},
      {41,
       7,
       31,
       {kTop, kEmpty, Inner("Subdirectory not found."), kEmpty, Inner(enter + " to retry."), kEmpty,
        kSeparator, Inner("Enter"), kBottom},
       true},
      {51,
       7,
       52,
       {kTop,
        Inner("The following READ-ONLY file was found."),
        kBottom,
        {Row::kUnboxed, Spaces(10) + path},
        kTop,
        Inner("Do you want the file replaced ? (y/n). . .   [ ]"),
        kBottom},
       false},
      {58,
       22,
       34,
       {kTop, kEmpty, Inner("Module Replacement Completed."), kEmpty,
        Inner(enter + " to continue."), kEmpty, kSeparator, Inner("Enter"), kBottom},
       true},
      {63,
       7,
       63,
       {kTop, kEmpty, Inner("Insert ZOR Vexa Remedial Patchwork Diskette 1 into drive A:"),
        Inner("and press Enter (<─┘)."), kEmpty, kSeparator, Inner("Enter"), kBottom},
       true},
      {64, 7, 62, startup_64, true},
      {71, 7, 62, startup_71, true},
      {72,
       7,
       55,
       {kTop, kEmpty, Inner("Unable to allocate memory for subdirectory entries."), kEmpty,
        kBottom},
       true},
  };
  InsertionTable ins = Insertions();
  // Message 51 shows this path through %7, on the unboxed row between its two boxes.
  ins[6] = path;
  std::map<int, char> types;
  for (const auto& record : RawRecords(BoundCatalog())) types[record.number] = record.type;
  for (const BoxCase& box : boxes) {
    SCOPED_TRACE(box.number);
    const std::string text = GetMessage(ins, kMessageBufferSize, box.number);
    // The type comes from the block itself, so the prefix row expected below follows the catalog
    // and not a second list in this test.
    const bool error = types[box.number] == 'E';
    // The first row is the prefix row (type E) or empty (type I): the top
    // border is always one row below where the message is shown.
    std::vector<std::string> expected = {error ? ErrorPrefix(box.number) : ""};
    for (const Row& row : box.rows) expected.push_back(ExpectedRow(box, row));
    // Stands for the empty last piece that Lines yields for a text ending in CR LF.
    if (box.ends_in_line_break) expected.push_back("");
    std::vector<std::string> got = Lines(text);
    // Both sides are turned into UTF-8 after the rows were built and measured in the code page, so
    // a failure prints readable borders.
    for (auto& line : got) line = Utf8FromCp437(line);
    for (auto& line : expected) line = Utf8FromCp437(line);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(text.ends_with("\r\n"), box.ends_in_line_break);
  }
}

TEST(CatalogTexts, DriveLetterRowOfMessage40IsOneLongerInTheCatalog) {
  const auto records = RawRecords(BoundCatalog());
  const auto record = std::find_if(records.begin(), records.end(),
                                   [](const RawRecord& r) { return r.number == 40; });
  ASSERT_NE(record, records.end());
  for (const std::string& line : Lines(record->text)) {
    // The stored text begins and ends with a line break, which leaves empty pieces that are no
    // rows of the box.
    if (line.empty()) continue;
    // A row is 7 blanks, two borders and 48 columns, 57 in all. The mark %1 takes two characters
    // where the letter takes one, so its row is stored with 58.
    EXPECT_EQ(line.size(), line.find("%1") == std::string::npos ? 57u : 58u) << line;
  }
  // Once the letter is in, every row of the box is 50 columns wide.
  const std::vector<std::string> lines = Lines(GetMessage(Insertions(), kMessageBufferSize, 40));
  // Prefix row, nine box rows and the empty piece after the last line break. The loop below leaves
  // out the first and the last of these.
  ASSERT_EQ(lines.size(), 11u);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 7), Spaces(7));
    EXPECT_EQ(lines[i].size() - 7, 50u) << Utf8FromCp437(lines[i]);
  }
}

TEST(CatalogTexts, TitleScreenFillsRowsZeroToTwenty) {
  const std::string text = GetMessage(Insertions(), kMessageBufferSize, 1);
  EXPECT_EQ(text.size(), 1002u);
  // With 21 line breaks, a text written from row 0 leaves the cursor on row 21, as the screen
  // check at the end confirms.
  EXPECT_EQ(CountCrLf(text), 21u);
  EXPECT_EQ(text.find('%'), std::string::npos);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 22u);

  // Gives npos for an empty row, which equals none of the columns asked for below.
  auto indent = [](const std::string& line) { return line.find_first_not_of(' '); };
  // At most 79 characters fill columns 0 to 78, so no row reaches the last column of the screen.
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u) << Utf8FromCp437(line);
  for (size_t row : {0, 9, 11, 16, 17, 19, 21}) EXPECT_EQ(lines[row], "") << row;
  const char upper_half = Cp("▀")[0];
  for (size_t row = 1; row <= 8; ++row) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(indent(lines[row]) == 17 || indent(lines[row]) == 19);
    // Looks for a character that is neither a blank nor the upper half block; finding none means
    // the picture rows are made of those two alone.
    EXPECT_EQ(lines[row].find_first_not_of(std::string(" ") + upper_half), std::string::npos);
  }
  EXPECT_EQ(indent(lines[10]), 31u);
  EXPECT_EQ(indent(lines[18]), 11u);
  const std::vector<std::string> box = {
      Spaces(8) + Cp("╔") + Repeat("═", 62) + Cp("╗"),
      Spaces(8) + Cp("║") + Spaces(6) + "ZOR Vexa Platform Line Remedial Patchwork Facility" +
          Spaces(6) + Cp("║"),
      Spaces(8) + Cp("║") + Spaces(25) + "Version 1.10" + Spaces(25) + Cp("║"),
      Spaces(8) + Cp("╚") + Repeat("═", 62) + Cp("╝"),
  };
  // Rows 12 to 15, as the end of the range is exclusive. The inner width of 62 is 6 + 50 + 6 for
  // the facility line and 25 + 12 + 25 for the version line.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 12, lines.begin() + 16), box);
  EXPECT_EQ(lines[20], Spaces(16) + Cp("Press Enter (<─┘) to continue or Esc to cancel."));

  Screen screen;
  screen.WriteTty(text);
  EXPECT_EQ(screen.GetCursorPosition(), (CursorPosition{21, 0}));
  EXPECT_EQ(screen.RowText(12).substr(0, box[0].size()), box[0]);
}

// --- Retrieval -----------------------------------------------------------------

TEST(Retrieval, FillsInsertionsPrefixesErrorsAndCutsToTheBuffer) {
  struct Case {
    const char* what;
    int number;
    InsertionTable insertions;
    // The most bytes of text that may come back, with none set aside for a terminator: a buffer of
    // 5 yields the five characters FIX00.
    size_t buffer;
    std::string expected;
  };
  const InsertionTable plain = Insertions();
  const std::string full_title = GetMessage(plain, kMessageBufferSize, 1);
  // The limit covers prefix, text and insertions together: "Replaced file " has 14 characters, so
  // a buffer of 17 leaves three for the path. The zero byte case gives std::string its length,
  // since the literal alone would already end at A. The number 65536 + 86 would turn into 86 if it
  // were narrowed to 16 bits, and must find nothing instead.
  const std::vector<Case> cases = {
      {"type E gets its prefix", 86, plain, kMessageBufferSize,
       "FIX0086: SYSLEVEL.FIX file not found.\r\n"},
      {"type I has none; %4 filled",
       42,
       {"C", "", "", "C:\\OS2\\", "", "", ""},
       kMessageBufferSize,
       "Bypassing subdirectory C:\\OS2\\\r\n\r\n"},
      {"answer letters in their 6-byte buffer", 0, plain, 6, "Y N\r\n"},
      {"an empty insertion vanishes", 44, plain, kMessageBufferSize, "Replacing  to drive C: "},
      {"an insertion is not searched for marks",
       48,
       {"C", "", "", "", "", "", "C:\\%1%7"},
       kMessageBufferSize,
       "Replaced file C:\\%1%7\r\n"},
      {"an insertion ends at a zero byte",
       48,
       {"C", "", "", "", "", "", std::string("A\0B", 3)},
       kMessageBufferSize,
       "Replaced file A\r\n"},
      {"cut inside the prefix", 86, plain, 5, "FIX00"},
      {"cut inside an insertion",
       48,
       {"C", "", "", "", "", "", "C:\\LONG"},
       17,
       "Replaced file C:\\"},
      {"cut to the buffer", 1, plain, 100, full_title.substr(0, 100)},
      {"no buffer, no text", 86, plain, 0, ""},
      {"a number not in the catalog", 2, plain, kMessageBufferSize, ""},
      {"112 is not in the catalog", 112, plain, kMessageBufferSize, ""},
      {"a number out of range", -1, plain, kMessageBufferSize, ""},
      {"a number beyond 16 bits", 65536 + 86, plain, kMessageBufferSize, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetMessage(c.insertions, c.buffer, c.number), c.expected);
  }
}

TEST(Retrieval, ErrorPrefixIsAlwaysNineCharacters) {
  EXPECT_EQ(ErrorPrefix(86), "FIX0086: ");
  EXPECT_EQ(ErrorPrefix(0), "FIX0000: ");
  EXPECT_EQ(ErrorPrefix(103), "FIX0103: ");
  // A number of five digits must still yield the fixed length. For the others it is 3 letters, 4
  // digits, a colon and a blank.
  EXPECT_EQ(ErrorPrefix(65535).size(), kErrorPrefixLength);
}

TEST(Retrieval, Message112ComesFromTheSystemMessageFileOnly) {
  const InsertionTable plain = Insertions();
  const std::string disk_full = SystemDiskFullText();
  // The text has to be longer than the buffer of 4 used below, or that call would cut nothing off.
  ASSERT_GT(disk_full.size(), 4u);
  EXPECT_EQ(GetMessage(plain, kMessageBufferSize, 112, kSystemMessageFile), disk_full);
  EXPECT_EQ(GetMessage(plain, 4, 112, kSystemMessageFile), disk_full.substr(0, 4));
  // Message 86 is in the bound catalog, so an empty result shows that naming another file does not
  // fall back to it.
  EXPECT_EQ(GetMessage(plain, kMessageBufferSize, 86, kSystemMessageFile), "");
  EXPECT_EQ(GetMessage(plain, kMessageBufferSize, 86, "OTHER.MSG"), "");
}

// A block cut short or with damaged offsets loses messages, and never makes
// the retrieval read outside it (the sanitizer build watches each copy).
TEST(Retrieval, DamagedBlocksNeverReadOutOfRange) {
  const auto bound = BoundCatalog();
  const InsertionTable plain = Insertions();
  const std::map<int, std::string> whole = {
      {0, GetMessage(plain, kMessageBufferSize, 0)},
      {1, GetMessage(plain, kMessageBufferSize, 1)},
      {103, GetMessage(plain, kMessageBufferSize, 103)},
  };
  for (size_t size = 0; size < bound.size(); ++size) {
    // A copy of exactly the cut size, so that a read past the cut leaves the allocation and the
    // sanitizer notices. A view into the whole block would hide such a read.
    const std::vector<uint8_t> cut(bound.begin(), bound.begin() + size);
    for (const auto& [number, text] : whole) {
      const std::string got = GetMessageFrom(cut, plain, kMessageBufferSize, number);
      // A cut block may lose a message altogether but must not return part of one: the result is
      // either empty or the whole text.
      if (!got.empty()) {
        ASSERT_EQ(got, text) << "cut to " << size;
      }
    }
  }
  // Proves that the uncut block does deliver a message through this call, since the loop above
  // would also accept nothing but empty results.
  EXPECT_EQ(GetMessageFrom(bound, plain, kMessageBufferSize, 103), whole.at(103));

  const auto records = RawRecords(bound);
  const size_t first = records.front().offset;
  struct Damage {
    const char* what;
    size_t at;
    uint16_t value;
    int number;
  };
  // Each entry overwrites one word and asks for a message whose lookup depends on it. The inflated
  // count is paired with 9999, which no record has, so the search has to go past the real records.
  // Length zero is invalid because the type byte alone counts as one.
  const std::vector<Damage> damages = {
      {"file table beyond the end", 14, 0xFFFF, 0},
      {"component header beyond the end", 46, 0xFFFF, 0},
      {"record count far too large", 59, 0xFFFF, 9999},
      {"first offset beyond the end", 61, 0xFFFF, 0},
      {"first offset on the last byte", 61, static_cast<uint16_t>(bound.size() - 1), 0},
      {"length beyond the end", first + 2, 0xFFFF, 0},
      {"length zero", first + 2, 0, 0},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // A fresh copy for each case keeps the damages from adding up.
    std::vector<uint8_t> block(bound.begin(), bound.end());
    // Low byte first, the order in which Word reads it back.
    block[d.at] = static_cast<uint8_t>(d.value & 0xFF);
    block[d.at + 1] = static_cast<uint8_t>(d.value >> 8);
    EXPECT_EQ(GetMessageFrom(block, plain, kMessageBufferSize, d.number), "");
  }
  std::vector<uint8_t> unsigned_block(bound.begin(), bound.end());
  // Changes one letter of the signature at the start; the records stay intact, yet message 86 must
  // no longer be found.
  unsigned_block[1] = 'X';
  EXPECT_EQ(GetMessageFrom(unsigned_block, plain, kMessageBufferSize, 86), "");
}

}  // namespace
}  // namespace vexa
