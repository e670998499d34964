// Attempts to reach outside the drives: each is shown to read, list, write
// and change nothing outside, with openat2 and with paths walked by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_disk.h"
#include "tests/support/test_machine.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Opening with kTruncate is a change in itself: a file reached this way loses its bytes even if
// nothing is written after.
constexpr auto kOpen = OpenAction::kOpenExisting;
constexpr auto kTruncate = OpenAction::kTruncateExisting;
constexpr auto kRead = Access::kReadDenyAll;
constexpr auto kWrite = Access::kReadWriteShared;

// ExpectNothingSeenOutside recognises this file by its length, 29 bytes. Files placed on the drive
// must have other sizes ("inside" has 6, "in" has 2), or a harmless listing would fail.
const std::string kSecret = "host secret, never to be read";

void WriteHost(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Everything about a host tree that a write, a change of attributes or
// times, a deletion or a replacement could alter.
std::string Snapshot(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The inode number shows a file replaced by another with the same bytes, and the time in
    // nanoseconds shows a rewrite that left the content as it was.
    std::string line = fs::relative(entry.path(), root).string() + " ino " +
                       std::to_string(st.st_ino) + " mode " + std::to_string(st.st_mode) +
                       " size " + std::to_string(st.st_size) + " mtime " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    char names[1024];
    const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
    // The names lie one after another, each ended by a zero byte, and length counts them all. With
    // "user.a" and "user.b" it is 14, and at goes 0, 7, 14. A failed call gives -1, so the loop
    // does not run.
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
      char value[256];
      const ssize_t got = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
      line += ' ';
      line += names + at;
      line += '=';
      line.append(value, got < 0 ? 0 : static_cast<size_t>(got));
    }
    // Only regular files are read: opening a link would follow it, while lstat and the l-forms of
    // the attribute calls describe the link itself.
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      line += ' ';
      line.append(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so without sorting two snapshots of an unchanged tree
  // could differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// One way out, as a row of kEscapes. The make functions of all rows run on the same drive before
// any row is tried, so their names must not clash; DEEP is shared, which create_directories
// allows.
struct Escape {
  const char* what;
  // Makes the way out on drive C:, given the host paths of the drive and
  // of the directory outside.
  std::function<void(const std::string& drive, const std::string& outside)> make;
  // The drive directory through which the outside is tried.
  const char* dir;
};

const Escape kEscapes[] = {
    {"a chain of ..", [](const std::string&, const std::string&) {}, "C:\\..\\..\\..\\OUTSIDE"},
    {"..s after a real directory",
     [](const std::string& drive, const std::string&) { fs::create_directories(drive + "/DEEP"); },
     "C:\\DEEP\\..\\..\\..\\OUTSIDE"},
    {"an absolute link to the outside",
     [](const std::string& drive, const std::string& outside) {
       fs::create_directory_symlink(outside, drive + "/ABS");
     },
     "C:\\ABS"},
    {"a relative link climbing out",
     [](const std::string& drive, const std::string&) {
       fs::create_directory_symlink("../../outside", drive + "/REL");
     },
     "C:\\REL"},
    {"a relative link deeper down",
     [](const std::string& drive, const std::string&) {
       fs::create_directories(drive + "/DEEP");
       fs::create_directory_symlink("../../../../outside", drive + "/DEEP/REL");
     },
     "C:\\DEEP\\REL"},
    {"a link to / and .. from there",
     [](const std::string& drive, const std::string&) {
       fs::create_directory_symlink("/", drive + "/TOP");
     },
     "C:\\TOP\\..\\..\\OUTSIDE"},
    {"a link through /proc",
     [](const std::string& drive, const std::string& outside) {
       // /proc/self/root stands for the process's own root directory, so a link followed without
       // restraint arrives at the same place as the absolute one.
       fs::create_directory_symlink("/proc/self/root" + outside, drive + "/PROC");
     },
     "C:\\PROC"},
    {"links to the outside's files",
     [](const std::string& drive, const std::string& outside) {
       // Here the directory is real and the links are the last part of the name, so the check
       // falls on how each operation treats the file name itself and not the path before it.
       fs::create_directories(drive + "/LINKS");
       for (const char* name : {"SECRET.TXT", "MODA.DLL", "OUTONLY.TXT"}) {
         fs::create_symlink(outside + "/" + name, drive + "/LINKS/" + name);
       }
       // A relative target counts from the directory that holds the link: from LINKS it takes
       // three "..", where REL in the drive's root takes two.
       fs::create_directory_symlink("../../../outside/EMPTYOUT", drive + "/LINKS/EMPTYOUT");
     },
     "C:\\LINKS"},
};

// Sets up drive C: and a host directory beside it, with helpers that work through drive names. The
// parameter becomes use_openat2, so each test runs both ways. Open() must come before ReadVia,
// List and TryEverything, which use disk without checking it.
class Confinement : public ::testing::TestWithParam<bool> {
 protected:
  Confinement() {
    machine.Drive('C');
    outside = machine.dir() + "/outside";
    // SECRET.TXT and MODA.DLL also exist on the drive with other content, so reaching them is no
    // proof of an escape. OUTONLY.TXT and EMPTYOUT exist only outside, so finding either one is.
    WriteHost(outside + "/SECRET.TXT", kSecret);
    WriteHost(outside + "/MODA.DLL", "the outside's module");
    WriteHost(outside + "/OUTONLY.TXT", "only outside");
    fs::create_directories(outside + "/EMPTYOUT");
    // What a confined "..", or a link resolved as if the drive were "/",
    // finds instead.
    machine.File("C:\\outside\\SECRET.TXT", "inside").File("C:\\outside\\MODA.DLL", "inside");
    drive = machine.HostPath("C:\\");
  }

  HostDisk& Open() {
    auto opened = HostDisk::Open(machine.dir(), 437, HostDiskOptions{.use_openat2 = GetParam()});
    // error() may be asked only when there is no disk; the streamed part is evaluated only if the
    // expectation fails.
    EXPECT_TRUE(opened.has_value()) << opened.error();
    disk = std::move(*opened);
    return *disk;
  }

  // Gives "" for a file that cannot be opened as well as for an empty one. At most 4096 bytes are
  // read, well above the secret's 29.
  std::string ReadVia(const std::string& name) {
    Handle handle;
    if (disk->OpenFile(name, kOpen, kRead, handle) != 0) return "";
    std::string bytes(4096, '\0');
    uint32_t moved = 0;
    disk->ReadFile(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
    disk->CloseFile(handle);
    bytes.resize(moved);
    return bytes;
  }

  // Every name a search hands out, and its size.
  std::vector<std::pair<std::string, uint32_t>> List(const std::string& pattern) {
    std::vector<std::pair<std::string, uint32_t>> found;
    FindRecord record;
    SearchHandle search = kNewSearch;
    if (disk->FindFirst(pattern, 0x37, record, search) != 0) return found;
    // FindFirst has already filled the record with the first match, so that one is stored before
    // FindNext is asked for more.
    do {
      found.emplace_back(record.Name(), record.size);
    } while (disk->FindNext(search, record) == 0);
    disk->FindClose(search);
    return found;
  }

  void ExpectNothingSeenOutside(const std::vector<std::pair<std::string, uint32_t>>& listing) {
    for (const auto& [name, size] : listing) {
      EXPECT_NE(name, "OUTONLY.TXT");
      EXPECT_NE(name, "EMPTYOUT");
      EXPECT_NE(size, kSecret.size()) << name;
    }
  }

  // Every operation of the disk on the files a directory would hold if
  // it were the outside.
  void TryEverything(const std::string& dir) {
    const std::string secret = dir + "\\SECRET.TXT";
    // A confined path may rightly end at the drive's own SECRET.TXT, so any content but the secret
    // passes; OUTONLY.TXT has no such counterpart and must give nothing.
    EXPECT_NE(ReadVia(secret), kSecret);
    EXPECT_EQ(ReadVia(dir + "\\OUTONLY.TXT"), "");
    ExpectNothingSeenOutside(List(dir + "\\*.*"));
    ExpectNothingSeenOutside(List(dir + "\\OUTONLY.TXT"));
    uint16_t attributes = 0;
    EXPECT_NE(disk->GetFileAttributes(dir + "\\OUTONLY.TXT", attributes), 0);
    Handle handle;
    FileId fresh;
    uint32_t moved = 0;
    const FileTimes stamps{0x1E6F, 0x5000, 0x2C21, 0, 0x3A5C, 0xBF7D};
    for (OpenAction action : {kOpen, kTruncate}) {
      if (disk->OpenFile(secret, action, kWrite, handle) == 0) {
        disk->WriteFile(handle, "owned", 5, moved);
        disk->SetFileTimes(handle, stamps);
        disk->CloseFile(handle);
      }
    }
    if (disk->CreateReplacement(dir + "\\MODA.DLL", Consent::kWritableOnly, handle, fresh) == 0) {
      disk->WriteFile(handle, "owned", 5, moved);
      disk->FlushFile(handle);
      disk->CommitReplacement(handle);
    }
    // The results of these calls are not checked, since some may succeed on the drive's own files.
    // Whether anything outside changed is decided by the caller, which compares Snapshot(outside)
    // afterwards.
    disk->SetFileAttributes(dir + "\\OUTONLY.TXT", 0x27);
    disk->SetFileAttributes(dir + "\\EMPTYOUT", 0x17);
    disk->DeleteFile(dir + "\\OUTONLY.TXT");
    disk->RemoveDirectory(dir + "\\EMPTYOUT");
    disk->DeleteFile(secret);
    // Names without a drive start from the current directory, another route than the full names
    // above. Going back to the root keeps the next way out from starting inside this one.
    if (disk->ChangeDirectory(dir) == 0) {
      EXPECT_NE(ReadVia("SECRET.TXT"), kSecret);
      EXPECT_NE(ReadVia("..\\..\\OUTSIDE\\SECRET.TXT"), kSecret);
      ExpectNothingSeenOutside(List("*.*"));
      disk->DeleteFile("OUTONLY.TXT");
      disk->ChangeDirectory("C:\\");
    }
  }

  // Members are destroyed in reverse order, so disk goes before the machine whose directory it
  // works on.
  testing::TestMachine machine;
  std::string outside;
  std::string drive;
  std::unique_ptr<HostDisk> disk;
};

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Confinement, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

TEST_P(Confinement, NoWayOutReadsListsWritesOrChangesAnythingOutside) {
  for (const Escape& escape : kEscapes) escape.make(drive, outside);
  const std::string before = Snapshot(outside);
  Open();
  for (const Escape& escape : kEscapes) {
    SCOPED_TRACE(escape.what);
    TryEverything(escape.dir);
    // Comparing after each way out lets the trace name the first one that changed something; later
    // ones then fail too, as before stays the same.
    EXPECT_EQ(Snapshot(outside), before);
  }
}

TEST_P(Confinement, ADirectorySwappedForALinkOutDuringASearchLeadsNowhere) {
  // The search is under way when its directory becomes a link to the
  // outside; a second search used in between makes the first find its
  // directory again by its path.
  for (bool interleaved : {false, true}) {
    for (const std::string& target : {outside, std::string("../../outside")}) {
      SCOPED_TRACE(target + (interleaved ? ", another search in between" : ""));
      // From the second round on SWAP is a link to the outside. remove_all deletes a link itself
      // and does not follow it, so the outside survives the tidying. SWAP.OLD must go as well, to
      // free the name for the rename.
      fs::remove_all(drive + "/SWAP");
      fs::remove_all(drive + "/SWAP.OLD");
      machine.File("C:\\SWAP\\SECRET.TXT", "in").File("C:\\SWAP\\MODA.DLL", "in");
      machine.File("C:\\SWAP\\OTHER.TXT", "in");
      const std::string before = Snapshot(outside);
      Open();
      FindRecord record, other;
      SearchHandle search = kNewSearch, second = kNewSearch;
      ASSERT_EQ(disk->FindFirst("C:\\SWAP\\*.*", 0x37, record, search), 0);
      fs::rename(drive + "/SWAP", drive + "/SWAP.OLD");
      fs::create_directory_symlink(target, drive + "/SWAP");
      // The match FindFirst returned is left out: it was found before the swap.
      std::vector<std::pair<std::string, uint32_t>> listing;
      for (;;) {
        if (interleaved) {
          disk->FindFirst("C:\\OUTSIDE\\*.*", 0x37, other, second);
        }
        if (disk->FindNext(search, record) != 0) break;
        listing.emplace_back(record.Name(), record.size);
      }
      disk->FindClose(search);
      ExpectNothingSeenOutside(listing);
      // The names the search handed out, used as a run would use them.
      for (const auto& [name, size] : listing) {
        EXPECT_NE(ReadVia("C:\\SWAP\\" + name), kSecret) << name;
        disk->DeleteFile("C:\\SWAP\\" + name);
      }
      TryEverything("C:\\SWAP");
      EXPECT_EQ(Snapshot(outside), before);
    }
  }
}

TEST_P(Confinement, ADirectorySwappedForALinkOutBetweenLookupAndOpenLeadsNowhere) {
  // A second thread exchanges a directory of the drive and a link to the
  // outside, atomically and without pause, while the disk opens, reads,
  // writes and replaces through the directory's name.
  for (const std::string& target : {outside, std::string("../../outside")}) {
    SCOPED_TRACE(target);
    fs::remove_all(drive + "/FLIP");
    fs::remove_all(drive + "/FLIP.ALT");
    machine.File("C:\\FLIP\\SECRET.TXT", "in").File("C:\\FLIP\\MODA.DLL", "in module");
    fs::create_directory_symlink(target, drive + "/FLIP.ALT");
    const std::string before = Snapshot(outside);
    Open();
    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
      const std::string a = drive + "/FLIP", b = drive + "/FLIP.ALT";
      while (!done) {
        // The exchange leaves both names in place at every moment, so a lookup of FLIP meets
        // either the directory or the link, never a gap. Only successful swaps are counted.
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    std::set<std::string> read;
    for (int i = 0; i < 500; ++i) {
      read.insert(ReadVia("C:\\FLIP\\SECRET.TXT"));
      Handle handle;
      FileId fresh;
      uint32_t moved = 0;
      if (disk->OpenFile("C:\\FLIP\\SECRET.TXT", kOpen, kWrite, handle) == 0) {
        // These are the bytes the file already holds, so "in" stays the right content in all 500
        // rounds. Written outside, they would turn the secret's start into "inst", which the
        // snapshot shows.
        disk->WriteFile(handle, "in", 2, moved);
        disk->CloseFile(handle);
      }
      if (disk->CreateReplacement("C:\\FLIP\\MODA.DLL", Consent::kWritableOnly, handle, fresh) ==
          0) {
        disk->WriteFile(handle, "in module", 9, moved);
        disk->FlushFile(handle);
        disk->CommitReplacement(handle);
      }
      ExpectNothingSeenOutside(List("C:\\FLIP\\*.*"));
    }
    done = true;
    // The thread uses done, swaps and drive, and destroying it unjoined would end the program. It
    // is therefore joined before GTEST_SKIP can return and before the snapshot is compared.
    swapper.join();
    if (swaps == 0) GTEST_SKIP() << "this file system cannot exchange names";
    EXPECT_EQ(read.count("in"), 1u);  // the directory was reached between the swaps
    EXPECT_EQ(read.count(kSecret), 0u);
    EXPECT_EQ(Snapshot(outside), before);
  }
}

}  // namespace
}  // namespace vexa
