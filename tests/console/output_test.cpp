#include "console/output.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "console/catalog.h"
#include "platform/codepage.h"
#include "tests/support/scripted_keys.h"

namespace vexa {
namespace {

// A disk that only keeps what is written to each handle.
class RecordingDisk final : public Disk {
 public:
  std::map<Handle, std::string> written;

  // Reports a complete write and appends, so a message written in several pieces still adds up to
  // one text under its handle.
  int WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t& moved) override {
    written[handle].append(static_cast<const char*>(buffer), count);
    moved = count;
    return 0;
  }
  int OpenFile(std::string_view, OpenAction, Access, Handle&) override { return Refuse(); }
  int ReadFile(Handle, void*, uint32_t, uint32_t&) override { return Refuse(); }
  int SeekFile(Handle, int32_t, SeekOrigin, uint32_t&) override { return Refuse(); }
  int CloseFile(Handle) override { return Refuse(); }
  int GetFileAttributes(std::string_view, uint16_t&) override { return Refuse(); }
  int SetFileAttributes(std::string_view, uint16_t) override { return Refuse(); }
  int SetFileTimes(Handle, const FileTimes&) override { return Refuse(); }
  int DeleteFile(std::string_view) override { return Refuse(); }
  int RemoveDirectory(std::string_view) override { return Refuse(); }
  int ChangeDirectory(std::string_view) override { return Refuse(); }
  int SelectDrive(int) override { return Refuse(); }
  int FindFirst(std::string_view, uint16_t, FindRecord&, SearchHandle&) override {
    return Refuse();
  }
  int FindNext(SearchHandle, FindRecord&) override { return Refuse(); }
  int FindClose(SearchHandle) override { return Refuse(); }
  int ExaminePath(std::string_view, PathFacts&) override { return Refuse(); }
  int CreateReplacement(std::string_view, Consent, Handle&, FileId&) override { return Refuse(); }
  int FlushFile(Handle) override { return Refuse(); }
  int CommitReplacement(Handle) override { return Refuse(); }
  int ReleaseKeptRoom(std::string_view) override { return Refuse(); }

 private:
  // Fails the test and also returns an error code, so the code under test is not told that the
  // call worked.
  static int Refuse() {
    ADD_FAILURE() << "only writes are expected";
    return err::kAccessDenied;
  }
};

class PlainCountry final : public Country {
 public:
  int QueryDbcsLeadRanges(uint8_t (&ranges)[10]) override {
    for (auto& r : ranges) r = 0;
    return 0;
  }
  // Reports success but leaves the table as the caller passed it.
  int QueryCaseMap(uint8_t (&)[256]) override { return 0; }
};

// The order of the members matters: platform is built from the devices above it, and run from
// platform. Plain testing:: means vexa::testing here, so the base class needs the leading colons.
struct OutputFixture : ::testing::Test {
  Screen screen;
  testing::ScriptedKeys keys;
  NullDisplay display;
  RecordingDisk disk;
  HeapMemory memory;
  testing::VirtualClock clock;
  PlainCountry country;
  Platform platform{screen, keys, display, disk, memory, clock, country, MachineInfo{}};
  // Qualified because the gtest base class has a member named Run, which would be found first.
  vexa::Run run{platform};

  static constexpr Handle kLog = 7;
  void SetUp() override {
    run.fix_log_open = true;
    run.fix_log_handle = kLog;
  }
};

// The rows from `row` on, as far as the text reaches, as the screen shows
// them: each line of the text padded with blanks to 80 columns.
void ExpectOnScreen(const Screen& screen, int row, const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    // The last piece is checked too. After a closing CR LF it is empty, so the row below the text
    // must be blank.
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_EQ(Utf8FromCp437(screen.RowText(row)),
              Utf8FromCp437(line + std::string(kColumns - line.size(), ' ')))
        << "row " << row;
    if (end == std::string::npos) break;
    start = end + 2;
    ++row;
  }
}

TEST_F(OutputFixture, ShowAndLogWritesTheSameBytesToConsoleAndLog) {
  struct Case {
    int number;
    std::string bypass;
  };
  for (const Case& c : {Case{72, ""}, Case{42, "C:\\OS2\\"}}) {
    SCOPED_TRACE(c.number);
    // Writes are appended, so the first message would otherwise still stand before the second.
    disk.written.clear();
    // Entry 3 fills %4, the directory named in message 42; message 72 is shown with it empty.
    run.insertions[3] = c.bypass;
    // The rows are compared at full width, so what is left of the box of message 72 would break
    // the check of message 42.
    screen.ClearAll(Cell{});
    screen.SetCursorPosition(5, 0);
    ShowAndLogMessage(run, c.number);
    const std::string expected = GetMessage(run.insertions, kMessageBufferSize, c.number);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(disk.written[kLog], expected);
    // A single entry means that nothing went to a handle other than the log's.
    EXPECT_EQ(disk.written.size(), 1u);
    // Box highlighting reads the top border from the retrieved text.
    EXPECT_EQ(run.message_buffer, expected);
    ExpectOnScreen(screen, 5, expected);
  }
}

TEST_F(OutputFixture, ShowMessageAndLogMessageUseOneChannelEach) {
  screen.SetCursorPosition(5, 0);
  ShowMessage(run, msg::kSysLevelFixNotFound);
  // Checked before written is indexed, because operator[] on the map would itself create an entry.
  // The log is open at this point, so it stays empty by the choice of function.
  EXPECT_TRUE(disk.written.empty());
  ExpectOnScreen(screen, 5, "FIX0086: SYSLEVEL.FIX file not found.\r\n");

  // A copy of the whole screen, taken after the first message, so that logging can be shown to
  // change none of its text.
  const Screen before = screen;
  run.insertions[6] = "C:\\VEXA\\DLL\\MODA.DLL";
  LogMessage(run, msg::kReplacedFile);
  EXPECT_EQ(disk.written[kLog], "Replaced file C:\\VEXA\\DLL\\MODA.DLL\r\n");
  EXPECT_EQ(screen.Text(), before.Text());
}

}  // namespace
}  // namespace vexa
