// The disk of a preview answers every call as the host's disk answers the
// same call after the same writes, and writes nothing at all.
#include "platform/preview_disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host_disk.h"
#include "tests/support/test_machine.h"
#include "tests/support/tree_snapshot.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::TestMachine;

constexpr auto kOpen = OpenAction::kOpenExisting;
constexpr auto kTruncate = OpenAction::kTruncateExisting;
// The script later holds S.DLL open this way, to see how each disk answers a second opening and a
// replacement meanwhile.
constexpr auto kRead = Access::kReadDenyAll;
constexpr auto kWrite = Access::kReadWriteShared;

// One machine for both disks: every kind of thing a run deletes, refuses,
// rewrites or replaces.
void Build(TestMachine& machine) {
  machine.Drive('C');
  machine.File("C:\\A.TXT", "a").File("C:\\B.TXT", "b").Directory("C:\\SUB\\INNER");
  // Link targets start at the root of the drive, not of the host: /SUB/INNER stands for
  // C:\SUB\INNER, so the disk has to resolve them itself.
  fs::create_directory_symlink("/SUB/INNER", machine.HostPath("C:\\LINKDIR"));
  fs::create_symlink("/A.TXT", machine.HostPath("C:\\LINK.TXT"));
  // The third argument is the attribute byte: 0x01 read-only, 0x02 hidden, 0x10 directory, 0x20
  // archive. So 0x21 is a read-only file, 0x11 a read-only directory and 0x22 a hidden file.
  machine.File("C:\\LOCKED.TXT", "keep", 0x21).File("C:\\TRUNC.TXT", "long text", 0x21);
  machine.Directory("C:\\RODIR", 0x11).File("C:\\FULL\\X", "").Directory("C:\\EMPTY");
  machine.File("C:\\LOG.TXT", "head\r\n");
  machine.File("C:\\STAGE\\ONE.DLL", "1").File("C:\\STAGE\\TWO.DLL", "2");
  machine.File("C:\\STAGE\\RO.DLL", "r", 0x21).File("C:\\STAGE\\HIDDEN.DLL", "h", 0x22);
  machine.File("C:\\STAGE2\\A.DLL", "a");
  // A name of 20 letters does not fit the 8.3 form, so searches do not show this file, yet it
  // keeps STAGE2 from being empty.
  machine.File(std::string("C:\\STAGE2\\") + std::string(20, 'l') + ".txt", "invisible");
  machine.File("C:\\ONLY\\F.DLL", "f");
  machine.File("C:\\COPY\\MOD.DLL", "old").File("C:\\RO\\MOD.DLL", "old", 0x21);
  fs::create_directories(machine.HostPath("C:\\ALIAS"));
  fs::create_symlink("/COPY/MOD.DLL", machine.HostPath("C:\\ALIAS\\MOD.DLL"));
  fs::create_directories(machine.HostPath("C:\\HARD"));
  // A hard link is a second name of the same file, so this name shows whether a replacement left
  // the old file itself alone.
  fs::create_hard_link(machine.HostPath("C:\\COPY\\MOD.DLL"),
                       machine.HostPath("C:\\HARD\\MOD.DLL"));
  machine.File("C:\\SHARED\\S.DLL", "s");
}

// The same calls on a disk, each said as a line with its result, so that
// the host's disk and the preview's can be compared call by call.
std::vector<std::string> Script(Disk& disk) {
  // Results are recorded, not checked, so one script serves both disks. A step is right when both
  // give the same line, whether that line is a success or an error.
  std::vector<std::string> said;
  const auto say = [&](std::string what, int rc) {
    said.push_back(what + " = " + std::to_string(rc));
  };
  // Returns an error as text too, so that a file that is gone can be compared like one that is
  // there. At most 256 bytes are read, more than any file in the script holds.
  const auto read_all = [&](std::string_view name) {
    Handle handle = 0;
    if (const int rc = disk.OpenFile(name, kOpen, kRead, handle))
      return "error " + std::to_string(rc);
    std::string bytes(256, '\0');
    uint32_t moved = 0;
    disk.ReadFile(handle, bytes.data(), 256, moved);
    disk.CloseFile(handle);
    bytes.resize(moved);
    return bytes;
  };
  // Gives name, attributes and size of each match in the order found, so a different search order
  // counts as a difference. The mask 0x37 used below adds up read-only, hidden, system, directory
  // and archive.
  const auto names = [&](std::string_view pattern, uint16_t mask) {
    std::string out;
    FindRecord record;
    SearchHandle search = kNewSearch;
    if (const int rc = disk.FindFirst(pattern, mask, record, search))
      return "error " + std::to_string(rc);
    do {
      out += std::string(record.Name()) + "/" + std::to_string(record.attributes) + "/" +
             std::to_string(record.size) + " ";
    } while (disk.FindNext(search, record) == 0);
    disk.FindClose(search);
    return out;
  };
  const auto find = [&](std::string_view name, FindRecord& record) {
    SearchHandle search = kNewSearch;
    const int rc = disk.FindFirst(name, 0x37, record, search);
    disk.FindClose(search);
    return rc;
  };
  const auto attributes = [&](std::string_view name) {
    uint16_t value = 0;
    const int rc = disk.GetFileAttributes(name, value);
    return rc ? "error " + std::to_string(rc) : std::to_string(value);
  };
  // These variables are used again by each step that follows, so steps cannot be moved freely: a
  // read or close acts on the handle of the latest opening.
  Handle handle = 0;
  uint32_t moved = 0;
  uint32_t position = 0;
  PathFacts facts;

  // Deletions: one file or one empty directory, a link's name and not
  // what it leads to, never the current directory.
  say("delete C:\\*.TXT", disk.DeleteFile("C:\\*.TXT"));
  say("delete C:\\SUB", disk.DeleteFile("C:\\SUB"));
  say("delete C:\\NONE.TXT", disk.DeleteFile("C:\\NONE.TXT"));
  say("remove C:\\A.TXT", disk.RemoveDirectory("C:\\A.TXT"));
  say("remove C:\\", disk.RemoveDirectory("C:\\"));
  say("delete C:\\LINK.TXT", disk.DeleteFile("C:\\LINK.TXT"));
  // The file has to survive the deletion of its link, so both names are read.
  said.push_back("A.TXT holds " + read_all("C:\\A.TXT") + ", LINK.TXT " + read_all("C:\\LINK.TXT"));
  say("remove C:\\LINKDIR", disk.RemoveDirectory("C:\\LINKDIR"));
  say("examine C:\\SUB\\INNER", disk.ExaminePath("C:\\SUB\\INNER", facts));
  // INNER is made current so that its removal is refused with 16. After "cd .." the same directory
  // goes, this time by its relative name, and SUB is refused as the current one in its turn.
  say("cd C:\\SUB\\INNER", disk.ChangeDirectory("C:\\SUB\\INNER"));
  say("remove C:\\SUB\\INNER", disk.RemoveDirectory("C:\\SUB\\INNER"));
  say("cd ..", disk.ChangeDirectory(".."));
  say("remove INNER", disk.RemoveDirectory("INNER"));
  say("remove C:\\SUB", disk.RemoveDirectory("C:\\SUB"));
  say("cd INNER", disk.ChangeDirectory("INNER"));
  say("cd C:\\", disk.ChangeDirectory("C:\\"));
  say("remove SUB", disk.RemoveDirectory("SUB"));
  // Asks about a removed directory and about a path below it, which the preview has to answer
  // although its host still has both.
  say("examine C:\\SUB", disk.ExaminePath("C:\\SUB", facts));
  say("examine C:\\SUB\\INNER", disk.ExaminePath("C:\\SUB\\INNER", facts));
  said.push_back("root: " + names("C:\\*.*", 0x37));

  // Read-only holds until the attribute goes; what is written reads back.
  say("write LOCKED.TXT", disk.OpenFile("C:\\LOCKED.TXT", kOpen, kWrite, handle));
  say("truncate LOCKED.TXT", disk.OpenFile("C:\\LOCKED.TXT", kTruncate, kRead, handle));
  say("delete LOCKED.TXT", disk.DeleteFile("C:\\LOCKED.TXT"));
  say("remove RODIR", disk.RemoveDirectory("C:\\RODIR"));
  say("remove FULL", disk.RemoveDirectory("C:\\FULL"));
  say("remove EMPTY", disk.RemoveDirectory("C:\\EMPTY"));
  // The directory bit is wrong in both calls: 0x30 sets it on a file, and 0x20 leaves it off a
  // directory.
  say("attributes of a file 0x30", disk.SetFileAttributes("C:\\LOCKED.TXT", 0x30));
  say("attributes of a directory 0x20", disk.SetFileAttributes("C:\\RODIR", 0x20));
  say("clear LOCKED.TXT", disk.SetFileAttributes("C:\\LOCKED.TXT", 0x20));
  said.push_back("LOCKED.TXT is " + attributes("C:\\LOCKED.TXT"));
  say("write LOCKED.TXT", disk.OpenFile("C:\\LOCKED.TXT", kOpen, kWrite, handle));
  say("  put new", disk.WriteFile(handle, "new", 3, moved));
  // The write left the position at 3, so without going back the read would start there. Opening
  // did not shorten the file, so writing "new" over "keep" gives "newp".
  say("  back", disk.SeekFile(handle, 0, SeekOrigin::kStart, position));
  std::string bytes(16, '\0');
  say("  read", disk.ReadFile(handle, bytes.data(), 16, moved));
  said.push_back("  read " + bytes.substr(0, moved));
  say("  close", disk.CloseFile(handle));
  say("clear RODIR", disk.SetFileAttributes("C:\\RODIR", 0x10));
  say("remove RODIR", disk.RemoveDirectory("C:\\RODIR"));
  said.push_back("root: " + names("C:\\*.*", 0x37));
  say("clear TRUNC.TXT", disk.SetFileAttributes("C:\\TRUNC.TXT", 0x20));
  // Truncating leaves nothing of "long text": the read moves 0 bytes, and after "xy" the end is at
  // 2.
  say("truncate TRUNC.TXT", disk.OpenFile("C:\\TRUNC.TXT", kTruncate, kWrite, handle));
  say("  read", disk.ReadFile(handle, bytes.data(), 16, moved));
  said.push_back("  read " + std::to_string(moved) + " bytes");
  say("  put xy", disk.WriteFile(handle, "xy", 2, moved));
  say("  end", disk.SeekFile(handle, 0, SeekOrigin::kEnd, position));
  said.push_back("  at " + std::to_string(position));
  say("  close", disk.CloseFile(handle));
  said.push_back("TRUNC.TXT holds " + read_all("C:\\TRUNC.TXT"));
  // This file now has changed attributes and contents in the preview, and deleting it has to win
  // over both.
  say("delete LOCKED.TXT", disk.DeleteFile("C:\\LOCKED.TXT"));
  said.push_back("LOCKED.TXT is " + attributes("C:\\LOCKED.TXT"));

  // A log: appended at its end, its head written over, read back, made
  // read-only.
  say("write LOG.TXT", disk.OpenFile("C:\\LOG.TXT", kOpen, kWrite, handle));
  // The file starts with 6 bytes, and the two lines of 7 bring it to 20. Going back 100 from there
  // would land before the start.
  say("  end", disk.SeekFile(handle, 0, SeekOrigin::kEnd, position));
  said.push_back("  at " + std::to_string(position));
  say("  put line1", disk.WriteFile(handle, "line1\r\n", 7, moved));
  say("  put line2", disk.WriteFile(handle, "line2\r\n", 7, moved));
  say("  before the start", disk.SeekFile(handle, -100, SeekOrigin::kCurrent, position));
  say("  start", disk.SeekFile(handle, 0, SeekOrigin::kStart, position));
  say("  put HE", disk.WriteFile(handle, "HE", 2, moved));
  // Writing one byte at 30 makes the file 31 bytes long and leaves a gap of ten bytes, 20 to 29,
  // which read as zero.
  say("  beyond the end", disk.SeekFile(handle, 30, SeekOrigin::kStart, position));
  say("  put !", disk.WriteFile(handle, "!", 1, moved));
  say("  start", disk.SeekFile(handle, 0, SeekOrigin::kStart, position));
  bytes.assign(64, '\0');
  say("  read", disk.ReadFile(handle, bytes.data(), 64, moved));
  bytes.resize(moved);
  // Shows the zero bytes of the gap as the digit 0, so that they are visible if a step differs.
  for (char& c : bytes) c = c ? c : '0';
  said.push_back("  read " + bytes);
  say("  close", disk.CloseFile(handle));
  said.push_back("written: " + names("C:\\*.TXT", 0x37));
  say("read-only LOG.TXT", disk.SetFileAttributes("C:\\LOG.TXT", 0x21));
  said.push_back("LOG.TXT is " + attributes("C:\\LOG.TXT"));
  say("write LOG.TXT", disk.OpenFile("C:\\LOG.TXT", kOpen, kWrite, handle));
  // The same read-only file is opened for ordinary writing and then for an update in place, as the
  // two kinds of access may be answered differently.
  say("update LOG.TXT in place",
      disk.OpenFile("C:\\LOG.TXT", kOpen, Access::kUpdateInPlace, handle));
  say("  close", disk.CloseFile(handle));

  // The clean-up: each file of a staging directory, then the directory,
  // which stays while anything is left in it, seen or not.
  say("cd C:\\STAGE", disk.ChangeDirectory("C:\\STAGE"));
  FindRecord record;
  SearchHandle search = kNewSearch;
  say("search STAGE", disk.FindFirst("C:\\STAGE\\*.*", search::kAllFiles, record, search));
  do {
    // Files are deleted while the search over them is still open, and the search has to go on to
    // the next name regardless. RO.DLL is refused with 5 and stays.
    say("delete " + std::string(record.Name()),
        disk.DeleteFile("C:\\STAGE\\" + std::string(record.Name())));
  } while (disk.FindNext(search, record) == 0);
  disk.FindClose(search);
  said.push_back("STAGE: " + names("C:\\STAGE\\*.*", 0x37));
  say("remove C:\\STAGE", disk.RemoveDirectory("C:\\STAGE"));
  say("cd C:\\", disk.ChangeDirectory("C:\\"));
  say("remove C:\\STAGE", disk.RemoveDirectory("C:\\STAGE"));
  say("delete STAGE2\\A.DLL", disk.DeleteFile("C:\\STAGE2\\A.DLL"));
  say("remove C:\\STAGE2", disk.RemoveDirectory("C:\\STAGE2"));
  say("delete ONLY\\F.DLL", disk.DeleteFile("C:\\ONLY\\F.DLL"));
  // The second deletion and the second removal meet a name that is already gone. Neither adds to
  // the preview's removals.
  say("delete ONLY\\F.DLL", disk.DeleteFile("C:\\ONLY\\F.DLL"));
  say("remove C:\\ONLY", disk.RemoveDirectory("C:\\ONLY"));
  say("remove C:\\ONLY", disk.RemoveDirectory("C:\\ONLY"));
  said.push_back("ONLY: " + names("C:\\ONLY\\*.*", 0x37));
  say("examine ONLY\\F.DLL", disk.ExaminePath("C:\\ONLY\\F.DLL", facts));
  said.push_back("ONLY\\F.DLL is " + attributes("C:\\ONLY\\F.DLL"));
  say("cd C:\\ONLY", disk.ChangeDirectory("C:\\ONLY"));
  say("open ONLY\\F.DLL", disk.OpenFile("C:\\ONLY\\F.DLL", kOpen, kRead, handle));

  // A replacement: the new file stands where the old one really lies, so
  // a link to it reaches the new file and another name of the old file
  // elsewhere keeps the old one.
  FileId fresh;
  FileId old_id;
  find("C:\\COPY\\MOD.DLL", record);
  // The old identity has to be taken before the replacement, since afterwards this name leads to
  // the new file.
  old_id = record.id;
  say("replace COPY\\MOD.DLL",
      disk.CreateReplacement("C:\\COPY\\MOD.DLL", Consent::kWritableOnly, handle, fresh));
  said.push_back(std::string("  fresh is new: ") +
                 (fresh.known() && fresh != old_id ? "yes" : "no"));
  say("  put new!", disk.WriteFile(handle, "new!", 4, moved));
  // The later lines print these as decimals, 23454 and 24576. Had the second call taken effect,
  // they would show 23455 and 65535, so both halves differ on purpose.
  say("  times", disk.SetFileTimes(handle, FileTimes{0, 0, 0, 0, 0x5B9E, 0x6000}));
  say("  bad times", disk.SetFileTimes(handle, FileTimes{0, 0, 0, 0, 0x5B9F, 0xFFFF}));
  // Looks at the name while the new file is written but not yet committed.
  said.push_back("  before the commit: " + names("C:\\COPY\\MOD.DLL", 0x37));
  say("  flush", disk.FlushFile(handle));
  say("  commit", disk.CommitReplacement(handle));
  // Asks what a handle answers once a commit has used it.
  say("  commit again", disk.CommitReplacement(handle));
  for (const char* path : {"C:\\COPY\\MOD.DLL", "C:\\ALIAS\\MOD.DLL", "C:\\HARD\\MOD.DLL"}) {
    say(std::string("find ") + path, find(path, record));
    // Identities are told as "new" or "old" because the two disks stand on different trees, where
    // the raw values would not match. COPY and ALIAS have to reach the new file of 4 bytes, HARD
    // the old one of 3.
    said.push_back(std::string("  ") +
                   (record.id == fresh    ? "new"
                    : record.id == old_id ? "old"
                                          : "?") +
                   " " + std::to_string(record.size) + " bytes, written " +
                   std::to_string(record.times.write_date) + " " +
                   std::to_string(record.times.write_time));
    // ExaminePath finds the identity by another way than a search, so both have to agree on which
    // file a name reaches.
    say(std::string("examine ") + path, disk.ExaminePath(path, facts));
    said.push_back(std::string("  ") + (facts.id == fresh    ? "new"
                                        : facts.id == old_id ? "old"
                                                             : "?"));
  }
  said.push_back("COPY: " + names("C:\\COPY\\*.*", 0x37));
  say("replace COPY\\MOD.DLL again",
      disk.CreateReplacement("C:\\COPY\\MOD.DLL", Consent::kWritableOnly, handle, fresh));
  // Closing without a commit drops the new file, so this one does not count among the preview's
  // replacements.
  say("  dropped", disk.CloseFile(handle));
  say("replace RO\\MOD.DLL",
      disk.CreateReplacement("C:\\RO\\MOD.DLL", Consent::kWritableOnly, handle, fresh));
  // The same read-only file is asked for twice, first with consent for writable files, then for
  // read-only ones too. The attributes read after the commit show what the new file took over.
  say("replace RO\\MOD.DLL with consent",
      disk.CreateReplacement("C:\\RO\\MOD.DLL", Consent::kReadOnlyToo, handle, fresh));
  say("  commit", disk.CommitReplacement(handle));
  said.push_back("RO\\MOD.DLL is " + attributes("C:\\RO\\MOD.DLL"));
  say("replace a directory",
      disk.CreateReplacement("C:\\COPY", Consent::kWritableOnly, handle, fresh));
  say("replace nothing",
      disk.CreateReplacement("C:\\COPY\\NONE.DLL", Consent::kWritableOnly, handle, fresh));
  say("replace a pattern",
      disk.CreateReplacement("C:\\COPY\\*.DLL", Consent::kWritableOnly, handle, fresh));
  // A handle of its own, since the steps in between overwrite the shared one while S.DLL has to
  // stay open.
  Handle held = 0;
  say("hold S.DLL", disk.OpenFile("C:\\SHARED\\S.DLL", kOpen, kRead, held));
  say("replace S.DLL",
      disk.CreateReplacement("C:\\SHARED\\S.DLL", Consent::kWritableOnly, handle, fresh));
  say("open S.DLL again", disk.OpenFile("C:\\SHARED\\S.DLL", kOpen, kRead, handle));
  say("release S.DLL", disk.CloseFile(held));
  // Closes a handle that is already closed, to compare how each disk answers a stale one.
  say("release S.DLL again", disk.CloseFile(held));
  said.push_back("S.DLL holds " + read_all("C:\\SHARED\\S.DLL"));
  return said;
}

TEST(PreviewDisk, AnswersEveryCallAsTheHostsDiskAfterTheSameWritesAndWritesNothing) {
  // Two equal machines are needed, because the host's disk really changes the tree it runs on.
  TestMachine real_machine;
  Build(real_machine);
  auto real = HostDisk::Open(real_machine.dir(), 437);
  ASSERT_TRUE(real.has_value()) << real.error();

  TestMachine previewed_machine;
  Build(previewed_machine);
  // Ageing has to come before the snapshot, or it could itself show up as a difference. The
  // snapshot in turn comes before the disk is opened, so anything written by the opening would
  // show too.
  testing::AgeAccessTimes(previewed_machine.dir());
  const testing::TreeSnapshot before = testing::SnapshotTree(previewed_machine.dir());
  auto host = HostDisk::Open(previewed_machine.dir(), 437);
  ASSERT_TRUE(host.has_value()) << host.error();
  HostDisk& host_disk = **host;
  // The preview works on top of the host's disk, and the counter refers to it, so the host has to
  // outlive the preview. The counter sees what searches hide: the long name in STAGE2 makes its
  // removal fail as not empty.
  PreviewDisk preview(host_disk, 437, [&](std::string_view dir, size_t& entries) {
    return host_disk.CountEntries(dir, entries);
  });

  const std::vector<std::string> by_host = Script(**real);
  const std::vector<std::string> by_preview = Script(preview);
  // Stops here if the lengths differ, since the loop uses the same index into both lists.
  ASSERT_EQ(by_preview.size(), by_host.size());
  for (size_t i = 0; i < by_host.size(); ++i) EXPECT_EQ(by_preview[i], by_host[i]) << "step " << i;
  EXPECT_THAT(testing::Differences(before, testing::SnapshotTree(previewed_machine.dir())),
              ::testing::IsEmpty());

  // What the preview did, in order: the removals, those refused with why.
  std::vector<std::string> removals;
  for (const PreviewDisk::Removal& removal : preview.removals()) {
    // Indexed by the numeric value of the reason, so the texts have to stay in the order of that
    // enumeration; value 3 gives " (current)".
    static constexpr const char* kWhy[] = {"", " (read-only)", " (not empty)", " (current)",
                                           " (a directory)"};
    removals.push_back(removal.path + (removal.directory ? "\\" : "") +
                       (removal.error ? " refused " + std::to_string(removal.error) : "") +
                       kWhy[static_cast<int>(removal.why)]);
  }
  // Paths are full even where the script gave a relative name: "remove INNER" appears as
  // C:\SUB\INNER. A path may come twice, refused first and removed later, as LOCKED.TXT does.
  EXPECT_THAT(removals, ::testing::ElementsAre(
                            "C:\\SUB\\ refused 5 (a directory)", "C:\\LINK.TXT", "C:\\LINKDIR\\",
                            "C:\\SUB\\INNER\\ refused 16 (current)", "C:\\SUB\\INNER\\",
                            "C:\\SUB\\ refused 16 (current)", "C:\\SUB\\",
                            "C:\\LOCKED.TXT refused 5 (read-only)",
                            "C:\\RODIR\\ refused 5 (read-only)", "C:\\FULL\\ refused 5 (not empty)",
                            "C:\\EMPTY\\", "C:\\RODIR\\", "C:\\LOCKED.TXT", "C:\\STAGE\\HIDDEN.DLL",
                            "C:\\STAGE\\ONE.DLL", "C:\\STAGE\\RO.DLL refused 5 (read-only)",
                            "C:\\STAGE\\TWO.DLL", "C:\\STAGE\\ refused 16 (current)",
                            "C:\\STAGE\\ refused 5 (not empty)", "C:\\STAGE2\\A.DLL",
                            "C:\\STAGE2\\ refused 5 (not empty)", "C:\\ONLY\\F.DLL", "C:\\ONLY\\"));
  // Two commits went through, COPY and RO. The dropped replacement and the refused ones are not
  // listed.
  ASSERT_EQ(preview.replacements().size(), 2u);
  EXPECT_EQ(preview.replacements()[0].path, "C:\\COPY\\MOD.DLL");
  EXPECT_EQ(preview.replacements()[0].old_size, 3u);
  // The space a file takes depends on the file system, so this sets just a lower bound.
  EXPECT_GE(preview.replacements()[0].old_allocated, 3u);
  EXPECT_EQ(preview.replacements()[1].path, "C:\\RO\\MOD.DLL");
}

// Without a count of what the host holds, a directory holds what its
// search shows, the run's deletions taken off.
TEST(PreviewDisk, WithoutACounterADirectoryHoldsWhatItsSearchShows) {
  TestMachine machine;
  machine.Drive('C').File("C:\\D\\ONE", "1").File("C:\\D\\TWO", "2");
  auto host = HostDisk::Open(machine.dir(), 437);
  ASSERT_TRUE(host.has_value()) << host.error();
  PreviewDisk preview(**host, 437);
  EXPECT_EQ(preview.DeleteFile("C:\\D\\ONE"), 0);
  // TWO is still there, so the directory is not empty. Once it is deleted as well, the search
  // shows nothing that the run has not taken off, and the same call succeeds.
  EXPECT_EQ(preview.RemoveDirectory("C:\\D"), err::kAccessDenied);
  EXPECT_EQ(preview.DeleteFile("C:\\D\\TWO"), 0);
  EXPECT_EQ(preview.RemoveDirectory("C:\\D"), 0);
  // The host still has the file, although the preview has reported both it and its directory as
  // gone.
  EXPECT_TRUE(fs::exists(machine.HostPath("C:\\D\\ONE")));
}

}  // namespace
}  // namespace vexa
