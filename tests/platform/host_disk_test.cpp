/*
 * Exercises HostDisk against real files, links, permissions and resource limits of the Linux host.
 * A typical test builds a host tree through the test machine or WriteHost, opens the disk on it,
 * makes calls with DOS paths and compares result codes, and often looks at the host side again
 * without going through the disk. The fixture holds one machine and one disk, and the disk keeps
 * its current drive and directories from call to call, so the order of calls inside a test
 * matters. What a test changes after Open is usually its subject: a swapped diskette, a new
 * directory entry, a file altered during a search. Tests that alter process-wide state restore it
 * before checking results, or do it in a forked child.
 */
#include "platform/host_disk.h"
#include "platform/host_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/directory_cache.h"
#include "tests/support/machines.h"
#include "tests/support/privileges.h"
#include "tests/support/test_machine.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; its header is not always
// installed beside the library.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vexa {
namespace {

namespace fs = std::filesystem;

// kRead denies all sharing, so a handle opened with it has to be closed before the same file can
// be opened again. kWrite shares, so two such handles may be open on one file.
constexpr auto kOpen = OpenAction::kOpenExisting;
constexpr auto kTruncate = OpenAction::kTruncateExisting;
constexpr auto kRead = Access::kReadDenyAll;
constexpr auto kWrite = Access::kReadWriteShared;

// Goes straight to the host and creates missing parent directories, so a test can lay out a tree
// with names in any case. A failing ASSERT leaves this helper but not the calling test, which goes
// on with the failure recorded.
void WriteHost(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A missing file gives an empty string just as an empty one does; tests that must tell the two
// apart also ask whether the file exists or delete it successfully.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The length is passed explicitly, so values with embedded or trailing NUL bytes reach the file
// system unchanged.
void SetRawXattr(const std::string& path, const char* name, std::string_view value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path;
}

std::string RawXattr(const std::string& path, const char* name) {
  char value[64];
  const ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
  return len < 0 ? "<none>" : std::string(value, static_cast<size_t>(len));
}

// The constructor makes drive C: but does not open the disk. Tests add drives, files and links
// first and then call Open; until then the disk pointer is null and the helpers that go through it
// cannot be used.
class HostDiskTest : public ::testing::Test {
 protected:
  HostDiskTest() { machine.Drive('C'); }

  // May be called again within a test: the new disk replaces the old one and starts with no
  // handles or current directories carried over by the fixture. References returned earlier are
  // dangling after that.
  HostDisk& Open(uint16_t codepage = 437, HostDiskOptions options = {}) {
    auto opened = HostDisk::Open(machine.dir(), codepage, options);
    // EXPECT is used because a function that returns a value cannot contain ASSERT. The streamed
    // error is evaluated only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(opened.has_value()) << opened.error();
    disk = std::move(*opened);
    return *disk;
  }

  // Host path below drive C:.
  std::string C(const std::string& rel) const { return machine.HostPath("C:\\") + rel; }

  // Names a search returns, in its order; empty when FindFirst fails.
  std::vector<std::string> Names(std::string_view pattern, uint16_t mask) {
    std::vector<std::string> names;
    FindRecord record;
    SearchHandle search = kNewSearch;
    // A search that fails to start leaves no handle behind, so there is nothing to close. Wrong
    // paths and patterns without a match both come out as an empty list.
    if (disk->FindFirst(pattern, mask, record, search) != 0) return names;
    do {
      // Each record must be terminated right after name_length characters, so that a caller may
      // read the name either by length or as a C string.
      EXPECT_EQ(record.name[record.name_length], '\0');
      names.emplace_back(record.Name());
    } while (disk->FindNext(search, record) == 0);
    EXPECT_EQ(disk->FindClose(search), 0);
    return names;
  }

  // The default mask 0x37 contains the bits 0x02, 0x04 and 0x10, which the mask test below shows
  // are needed for hidden files, system files and directories. With a plain name it therefore
  // finds the entry whatever its attributes are.
  FindRecord Find(std::string_view name, uint16_t mask = 0x37) {
    FindRecord record;
    SearchHandle search = kNewSearch;
    EXPECT_EQ(disk->FindFirst(name, mask, record, search), 0) << name;
    disk->FindClose(search);
    return record;
  }

  // The file's bytes read through the disk, or "error N".
  std::string ReadVia(std::string_view name) {
    Handle handle;
    // On failure the handle is not used and the code becomes the returned text, so one string
    // comparison can expect either contents or an error.
    if (const int rc = disk->OpenFile(name, kOpen, kRead, handle)) {
      return "error " + std::to_string(rc);
    }
    // One read of at most 4096 bytes: a longer file would come back cut to its beginning. The
    // buffer is then shrunk to the number of bytes really moved.
    std::string bytes(4096, '\0');
    uint32_t moved = 0;
    EXPECT_EQ(disk->ReadFile(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), moved), 0);
    bytes.resize(moved);
    // The file was opened denying all sharing, so leaving it open would turn the next ReadVia of
    // the same file into a sharing violation.
    EXPECT_EQ(disk->CloseFile(handle), 0);
    return bytes;
  }

  // Members are destroyed in reverse order, so the disk goes before the machine whose directory it
  // works on. Swapping these two declarations would reverse that.
  testing::TestMachine machine;
  std::unique_ptr<HostDisk> disk;
};

// Builds the same text as ReadVia does for a failed open; the two must keep the same form.
std::string Error(int code) {
  return "error " + std::to_string(code);
}

// --- the machine directory and its drives ----------------------------------

TEST(HostDiskOpen, RefusesAMachineWithoutAUsableDriveC) {
  // Each case gets its own machine without any drive, which is why the fixture, whose constructor
  // makes drive C:, is not used here. The prepare step then creates or destroys just what the case
  // is about.
  struct Case {
    const char* what;
    void (*prepare)(testing::TestMachine&);
    const char* expected;
  };
  const Case cases[] = {
      {"no such directory", [](testing::TestMachine& m) { fs::remove_all(m.dir()); },
       "does not exist"},
      {"no dosdevices", [](testing::TestMachine& m) { fs::remove_all(m.dir() + "/dosdevices"); },
       "has no drive C:"},
      {"only drive A:", [](testing::TestMachine& m) { m.Drive('A'); }, "has no drive C:"},
      {"c: is a file", [](testing::TestMachine& m) { WriteHost(m.dir() + "/dosdevices/c:", "x"); },
       "has no drive C:"},
      {"c: points nowhere", [](testing::TestMachine& m) { m.EmptyDrive('C'); }, "no medium"},
  };
  for (const Case& c : cases) {
    testing::TestMachine machine;
    c.prepare(machine);
    auto opened = HostDisk::Open(machine.dir(), 437);
    // ASSERT, because the checks after it read the error, which exists only when opening failed.
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_NE(opened.error().find(c.expected), std::string::npos) << opened.error();
    // The message has to stay on one line, including the parts that come from paths.
    EXPECT_EQ(opened.error().find('\n'), std::string::npos) << opened.error();
  }
}

TEST_F(HostDiskTest, DriveLettersAreTheDosdevicesEntries) {
  // The entry for A: exists but leads to nothing. That is the difference between "not ready" here
  // and "invalid drive" for D:, which has no entry at all.
  machine.EmptyDrive('A');
  WriteHost(machine.dir() + "/drive-e/E.TXT", "e");
  fs::create_directory_symlink(machine.dir() + "/drive-e", machine.dir() + "/dosdevices/e:");
  Open();
  struct Case {
    const char* root;
    int expected;
  };
  const Case cases[] = {
      {"C:\\", 0},
      {"c:\\", 0},
      {"E:\\", 0},  // a symlink to a directory anywhere on the host
      {"A:\\", err::kNotReady},
      {"D:\\", err::kInvalidDrive},
      {"1:\\", err::kInvalidDrive},
  };
  for (const Case& c : cases) EXPECT_EQ(disk->ChangeDirectory(c.root), c.expected) << c.root;
  // The loop ended with another path, so the failing call is made once more directly before
  // LastOsError is read.
  EXPECT_EQ(disk->ChangeDirectory("D:\\"), err::kInvalidDrive);
  EXPECT_EQ(disk->LastOsError(), "openat: No such file or directory");
  EXPECT_EQ(ReadVia("E:\\E.TXT"), "e");
  // Drives are numbered from 1 for A:, so 4 is D:, which has no entry, and 27 lies one past Z:.
  EXPECT_EQ(disk->SelectDrive(4), err::kInvalidDrive);
  EXPECT_EQ(disk->SelectDrive(27), err::kInvalidDrive);
  EXPECT_EQ(disk->SelectDrive(1), 0);  // an empty diskette drive is still a drive
}

// One disk stays open while the link behind A: is replaced several times, so nothing learned about
// an earlier diskette may answer for a later one.
TEST_F(HostDiskTest, ADisketteChangeIsSeenWhenTheDriveIsReachedAgain) {
  machine.EmptyDrive('A');
  const std::string entry = machine.dir() + "/dosdevices/a:";
  WriteHost(machine.dir() + "/disk1/XR1.001", "one");
  WriteHost(machine.dir() + "/disk2/XR2.001", "two");
  // Removing the entry removes only the link; the diskette's directory and its files stay and
  // could be inserted again.
  const auto insert = [&](const char* diskette) {
    fs::remove(entry);
    fs::create_directory_symlink(machine.dir() + "/" + diskette, entry);
  };
  Open();
  EXPECT_EQ(disk->ChangeDirectory("A:\\"), err::kNotReady);
  FindRecord record;
  SearchHandle search = kNewSearch;
  EXPECT_EQ(disk->FindFirst("A:\\XR*.001", 0x01, record, search), err::kNotReady);

  insert("disk1");
  EXPECT_EQ(disk->ChangeDirectory("A:\\"), 0);
  EXPECT_EQ(Names("A:\\XR*.001", 0x01), std::vector<std::string>{"XR1.001"});
  insert("disk2");
  // No directory change comes between the swap and this search, so the search itself has to notice
  // that the link now leads elsewhere.
  EXPECT_EQ(Names("A:\\XR*.001", 0x01), std::vector<std::string>{"XR2.001"});
  // With A: as the current drive, the bare name in the next line is looked up on the diskette.
  ASSERT_EQ(disk->SelectDrive(1), 0);
  EXPECT_EQ(ReadVia("XR2.001"), "two");
  fs::remove(entry);
  fs::create_directory_symlink(machine.dir() + "/gone", entry);
  // The entry is there again but its target is not, which counts as a drive without a medium. The
  // read by a relative name must report the same, not find the file of the diskette that was taken
  // out.
  EXPECT_EQ(disk->ChangeDirectory("A:\\"), err::kNotReady);
  EXPECT_EQ(ReadVia("XR2.001"), Error(err::kNotReady));
}

// Running out of descriptors must have its own error code. If it looked like "not ready", a caller
// that waits for a diskette would wait although one is inserted.
TEST_F(HostDiskTest, WithEveryDescriptorInUseCallsFailWithTooManyOpenFiles) {
  machine.Drive('A').File("A:\\XR1.001", "one").File("C:\\SUB\\FILE.TXT", "file");
  Open();
  // A first call while descriptors are free: the undefined-behaviour
  // sanitizer needs a pipe the first time it checks the disk's type.
  ASSERT_EQ(disk->ChangeDirectory("C:\\"), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, which keeps the hard limit intact so that the old value can be
  // put back. The minimum matters where the limit is already below 128.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 128);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // Duplicates descriptor 0 until the kernel refuses, which fills every free slot below the limit.
  // The failing dup ends the loop and adds nothing to the list.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  FindRecord record;
  SearchHandle search = kNewSearch;
  Handle handle;
  // Not a drive without a medium: a diskette wait would wait for ever.
  const int results[] = {
      disk->ChangeDirectory("A:\\"), disk->FindFirst("A:\\XR*.001", 0x01, record, search),
      disk->OpenFile("C:\\SUB\\FILE.TXT", kOpen, kRead, handle), disk->SelectDrive(1)};
  // Descriptors and limit are given back before the first expectation, since reporting a failure
  // and the calls below need files of their own. The results were stored in an array for this
  // reason.
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int result : results) EXPECT_EQ(result, err::kTooManyOpenFiles);
  // The same paths work once descriptors are free, so the failure was not remembered as a property
  // of the drive or the directory.
  EXPECT_EQ(Names("A:\\XR*.001", 0x01), std::vector<std::string>{"XR1.001"});
  EXPECT_EQ(ReadVia("C:\\SUB\\FILE.TXT"), "file");
}

// --- paths -----------------------------------------------------------------

class HostDiskConfinement : public HostDiskTest, public ::testing::WithParamInterface<bool> {};

// There are two directories called outside: the one beside the drive holds "host secret", the one
// within it "inside". The text a read returns therefore shows which side of the boundary a path
// ended on. In the same way etc/passwd on the drive holds "decoy".
TEST_P(HostDiskConfinement, NoPathLeavesTheDrive) {
  WriteHost(machine.dir() + "/outside/secret.txt", "host secret");
  WriteHost(C("outside/secret.txt"), "inside");
  WriteHost(C("etc/passwd"), "decoy");
  fs::create_directories(C("DEEP"));
  fs::create_directory_symlink("/etc", C("ABS"));
  fs::create_directory_symlink("../../outside", C("UP"));
  fs::create_directory_symlink(machine.dir() + "/outside", C("HOST"));
  fs::create_directory_symlink("/proc/self/root" + machine.dir() + "/outside", C("PROC"));
  // More ".." than there are levels below the drive's root. They stop at the root, so the link
  // ends at the drive's own outside/secret.txt.
  fs::create_symlink("../../../../outside/secret.txt", C("DEEP/UP2"));
  fs::create_directory_symlink("/etc", C("DEEP/ABS2"));
  fs::create_symlink("LOOP", C("LOOP"));
  // The parameter chooses between resolution by openat2 and the walk by hand; each case must give
  // the same answer on both roads.
  Open(437, HostDiskOptions{.use_openat2 = GetParam()});

  struct Case {
    const char* path;
    std::string expected;
  };
  // Absolute link targets start at the drive's root: ABS to /etc becomes C:\etc, where passwd is
  // the decoy. HOST names the machine's full host path, which does not exist below the drive, so
  // it ends in "path not found". The self-referring LOOP is the last part of its path and so gives
  // "file not found".
  const Case cases[] = {
      {"C:\\..\\..\\OUTSIDE\\SECRET.TXT", "inside"},  // ".." stops at the root
      {"C:\\ABS\\PASSWD", "decoy"},                   // "/" is the drive
      {"C:\\UP\\SECRET.TXT", "inside"},
      {"C:\\DEEP\\UP2", "inside"},
      {"C:\\DEEP\\ABS2\\PASSWD", "decoy"},
      {"C:\\HOST\\SECRET.TXT", Error(err::kPathNotFound)},
      {"C:\\PROC\\SECRET.TXT", Error(err::kPathNotFound)},
      {"C:\\LOOP", Error(err::kFileNotFound)},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadVia(c.path), c.expected) << c.path;

  Handle handle;
  // A truncating open would destroy data even if nothing were read afterwards, so it is tried
  // separately. Any error code will do.
  EXPECT_NE(disk->OpenFile("C:\\HOST\\SECRET.TXT", kTruncate, kWrite, handle), 0);
  // The ".." parts come back to the drive's root and UP then leads to the drive's own outside
  // directory. The file there disappears while the one of the same name beside the drive keeps its
  // contents, which the two checks below confirm.
  EXPECT_EQ(disk->DeleteFile("C:\\UP\\..\\..\\UP\\SECRET.TXT"), 0);
  EXPECT_FALSE(fs::exists(C("outside/secret.txt")));
  EXPECT_EQ(ReadHost(machine.dir() + "/outside/secret.txt"), "host secret");

  EXPECT_EQ(disk->ChangeDirectory("C:\\..\\.."), 0);
  EXPECT_EQ(ReadVia("ETC\\PASSWD"), "decoy");
  // The current directory is now one reached through a link. Going up from it must stop at the
  // drive's root in the same way.
  EXPECT_EQ(disk->ChangeDirectory("C:\\UP"), 0);
  EXPECT_EQ(ReadVia("..\\..\\ETC\\PASSWD"), "decoy");
}

// Bool() supplies false and true, so each confinement test runs twice, with a readable suffix
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, HostDiskConfinement, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

#if defined(__x86_64__)
// The filter compares this with the architecture of a call before it looks at the call's number,
// because the same number means different calls on different architectures.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Marks a build for which no filter can be written; the test that needs one skips itself on this
// value.
constexpr uint32_t kAuditArch = 0;
#endif

// What the seccomp profiles of some container runtimes do: openat2 fails
// with `error` and every other call goes through.
bool RefuseOpenat2(int error) {
#ifdef SYS_openat2
  // The filter loads the architecture, and on a match jumps over the first ALLOW. It then loads
  // the call number: for openat2 it falls through to the ERRNO return, for other numbers it skips
  // one instruction to the last ALLOW. The low 16 bits of the ERRNO value carry the error the
  // caller sees, hence the mask.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & 0xFFFF)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may install a filter only after it has set no_new_privs, so the order
  // of the two calls matters. Neither step can be undone, so this belongs in a child process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)error;
  // Without a call number in the headers there is nothing to match on; InChild then reports "setup
  // failed".
  return false;
#endif
}

// Runs `body` in a forked child under `setup` and hands back what it
// reported, or why it could not.
std::string InChild(const std::function<bool()>& setup, const std::function<std::string()>& body) {
  // The child hands its report back through this pipe, since changes it makes to memory are not
  // seen by the parent.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The body runs only when the setup succeeded. Otherwise the text "setup failed" travels the
    // same way and shows up in the caller's comparison.
    const std::string report = setup() ? body() : "setup failed";
    const ssize_t put = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(put == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char chunk[4096];
  // Reading ends when the last write end is closed, which is why the parent closed its own copy
  // first. The pipe is drained before waiting for the child, so a report larger than the pipe's
  // buffer cannot leave both processes waiting for each other.
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    report.append(chunk, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal or could not write its whole report is marked, so that an
  // incomplete text is not mistaken for a good one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child failed)";
  return report;
}

TEST(HostDiskOpenat2, PathsAreWalkedByHandWhereOpenat2IsRefused) {
  // Skipped before anything is built, as a filter with architecture 0 would match no call and let
  // openat2 through.
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp architecture code for this build";
  testing::TestMachine machine;
  machine.Drive('C');
  machine.File("C:\\ZORTEMP\\XR1.001", "rpd").File("C:\\DATA.BIN", "data");
  machine.File("C:\\SYS\\MODA.DLL", "old module").File("C:\\etc\\passwd", "decoy");
  fs::create_directory_symlink("/etc", machine.HostPath("C:\\SYS\\ABS"));
  // Every kind of operation below the drive's root, as a run makes them.
  const auto operations = [&machine] {
    // The disk is opened inside the lambda, so under a filter it meets the refusal from its first
    // call on.
    auto opened = HostDisk::Open(machine.dir(), 437);
    if (!opened) return "not opened: " + opened.error();
    HostDisk& disk = **opened;
    // The first word of the report tells which road the disk took; the rest must be the same on
    // both.
    std::string report = disk.KernelConfinesPaths() ? "openat2;" : "walked;";
    const auto read = [&](std::string_view name) {
      Handle handle;
      FileId fresh;
      if (const int rc = disk.OpenFile(name, kOpen, kRead, handle)) return Error(rc);
      char bytes[64];
      uint32_t moved = 0;
      disk.ReadFile(handle, bytes, sizeof bytes, moved);
      disk.CloseFile(handle);
      return std::string(bytes, moved);
    };
    // One call a statement: the operands of + are not sequenced.
    const auto add = [&report](const std::string& result) { report += result + ";"; };
    add(read("C:\\ZORTEMP\\XR1.001"));
    add(read("C:\\SYS\\ABS\\PASSWD"));
    add(std::to_string(disk.ChangeDirectory("C:\\ZORTEMP")));
    add(read("XR1.001"));
    FindRecord record;
    SearchHandle search = kNewSearch;
    // With mask 0 the dot entries are not admitted, so the first name found is the file XR1.001.
    add(std::to_string(disk.FindFirst("C:\\ZORTEMP\\*.*", 0, record, search)));
    add(std::string(record.Name()));
    disk.FindClose(search);
    Handle handle;
    FileId fresh;
    uint32_t moved = 0;
    add(std::to_string(disk.OpenFile("C:\\DATA.BIN", kTruncate, kWrite, handle)));
    disk.WriteFile(handle, "new data", 8, moved);
    disk.CloseFile(handle);
    add(read("C:\\DATA.BIN"));
    // The replacement is written, flushed and committed through one handle, and only then is the
    // name read again. The expected text shows that it now leads to the new contents.
    add(std::to_string(
        disk.CreateReplacement("C:\\SYS\\MODA.DLL", Consent::kWritableOnly, handle, fresh)));
    disk.WriteFile(handle, "new module", 10, moved);
    add(std::to_string(disk.FlushFile(handle)));
    add(std::to_string(disk.CommitReplacement(handle)));
    add(read("C:\\SYS\\MODA.DLL"));
    return report;
  };
  // In order: two reads, a directory change, a relative read, a search with its name, the
  // truncating open and what was written, then create, flush and commit of the replacement and its
  // contents. The operations can run repeatedly on the same tree, because each run overwrites
  // DATA.BIN and MODA.DLL with the same bytes.
  const std::string expected = "rpd;decoy;0;rpd;0;XR1.001;0;new data;0;0;0;new module;";
  // In this process openat2 may or may not be there; either road gives the same.
  const std::string here = operations();
  EXPECT_TRUE(here.ends_with(";" + expected)) << here;
  // Three ways for a kernel or a container to refuse the call. Each needs a child of its own,
  // because an installed filter stays for the life of the process.
  for (int error : {EPERM, EACCES, ENOSYS}) {
    EXPECT_EQ(InChild([error] { return RefuseOpenat2(error); }, operations), "walked;" + expected)
        << std::strerror(error);
  }
}

TEST_F(HostDiskTest, PathsHoldAtMost127Characters) {
  // C:\ and ten directories of 11 characters make 123; then a 4-character
  // name gives 127 and a 5-character one 128.
  std::string dos = "C:\\";
  std::string host;
  // Counting from 10 keeps the number at two digits, so that each directory name has 11 characters
  // and the sum stays 3 + 10 * 12 = 123.
  for (int i = 0; i < 10; ++i) {
    dos += "DIRECTORY" + std::to_string(10 + i) + "\\";
    host += "DIRECTORY" + std::to_string(10 + i) + "/";
  }
  WriteHost(C(host + "A.TX"), "fits");
  // The file exists on the host, so the "file not found" expected below can come only from the
  // length of the path.
  WriteHost(C(host + "AB.TX"), "too long");
  Open();
  ASSERT_EQ((dos + "A.TX").size(), 127u);
  EXPECT_EQ(ReadVia(dos + "A.TX"), "fits");
  EXPECT_EQ(ReadVia(dos + "AB.TX"), Error(err::kFileNotFound));
  EXPECT_TRUE(Names(dos + "AB.TX", 0).empty());
  // The limit is on the text as given, even if it comes to less...
  std::string roundabout = "C:\\";
  // Each round adds 5 characters: 3 + 24 * 5 = 123, and B.TX makes 127. No directory X exists, so
  // the read also shows that a ".." cancels the name before it without looking for it.
  for (int i = 0; i < 24; ++i) roundabout += "X\\..\\";
  WriteHost(C("B.TX"), "short");
  EXPECT_EQ(ReadVia(roundabout + "B.TX"), "short");                      // 127
  EXPECT_EQ(ReadVia(roundabout + "\\B.TX"), Error(err::kFileNotFound));  // 128
  // ...and on the whole path, also when it is reached from the current
  // directory.
  ASSERT_EQ(disk->ChangeDirectory(dos), 0);
  // The name itself is short, but together with the 123 characters of the current directory it
  // comes to 127 here and 128 in the next line.
  EXPECT_EQ(ReadVia("A.TX"), "fits");
  EXPECT_EQ(ReadVia("AB.TX"), Error(err::kFileNotFound));
}

TEST_F(HostDiskTest, RelativeNamesUseTheCurrentDriveAndItsCurrentDirectory) {
  machine.Drive('D');
  machine.File("C:\\ZORTEMP\\XR1.001", "rpd").File("C:\\ROOT.TXT", "c root");
  machine.File("D:\\SUB\\FILE.TXT", "d sub").File("D:\\FILE.TXT", "d root");
  Open();
  // Drive 3 is C:. Selecting a drive and changing a directory are separate steps, and each drive
  // keeps its own current directory.
  EXPECT_EQ(disk->SelectDrive(3), 0);
  EXPECT_EQ(disk->ChangeDirectory("C:\\ZORTEMP"), 0);
  EXPECT_EQ(ReadVia("XR1.001"), "rpd");
  EXPECT_EQ(ReadVia("..\\ROOT.TXT"), "c root");
  EXPECT_EQ(ReadVia("\\ROOT.TXT"), "c root");
  // Another drive's directory changes without changing the current drive.
  EXPECT_EQ(disk->ChangeDirectory("D:\\SUB"), 0);
  EXPECT_EQ(ReadVia("XR1.001"), "rpd");
  // Without a backslash after the colon, the name is relative to the current directory of D:,
  // which is SUB. The file of the same name in the root of D: holds "d root" and would show a
  // mistake.
  EXPECT_EQ(ReadVia("D:FILE.TXT"), "d sub");
  EXPECT_EQ(disk->SelectDrive(4), 0);
  EXPECT_EQ(ReadVia("FILE.TXT"), "d sub");
  EXPECT_EQ(ReadVia("C:XR1.001"), "rpd");
  // Only an existing directory can be changed to.
  EXPECT_EQ(disk->ChangeDirectory("C:\\ROOT.TXT"), err::kPathNotFound);
  EXPECT_EQ(disk->ChangeDirectory("C:\\NOWHERE"), err::kPathNotFound);
  EXPECT_EQ(disk->ChangeDirectory("C:\\ZORT*"), err::kPathNotFound);
  // The three refused changes left the current directory of C: at ZORTEMP.
  EXPECT_EQ(ReadVia("C:XR1.001"), "rpd");
}

TEST_F(HostDiskTest, TrailingBlanksOfANameDoNotCount) {
  machine.File("C:\\FIXLOG.VX", "log").File("C:\\SUB\\A.TXT", "a");
  Open();
  EXPECT_EQ(ReadVia("C:\\FIXLOG.VX "), "log");
  // Blanks are dropped from each part of the path, not only from the last one.
  EXPECT_EQ(ReadVia("C:\\SUB  \\A.TXT   "), "a");
  // The search returns the name as the directory has it, not as the pattern was typed.
  EXPECT_EQ(Names("C:\\FIXLOG.VX  ", 0), std::vector<std::string>{"FIXLOG.VX"});
  EXPECT_EQ(ReadVia("C:\\ FIXLOG.VX"), Error(err::kFileNotFound));  // leading ones do
}

TEST_F(HostDiskTest, TrailingDotsOfANameDoNotCount) {
  machine.File("C:\\TRAIL", "trail").File("C:\\DIR\\A.TXT", "a");
  Open();
  struct Case {
    const char* path;
    std::string expected;
  };
  // Dots and blanks at the end are removed in any mixture, so "TRAIL. ." comes to TRAIL. A part
  // that is a single dot means the directory itself, while "..." is not accepted as a name; as it
  // stands in the middle of the path, the error is "path not found".
  const Case cases[] = {
      {"C:\\TRAIL.", "trail"},
      {"C:\\TRAIL..", "trail"},
      {"C:\\TRAIL. .", "trail"},
      {"C:\\DIR.\\A.TXT.", "a"},
      {"C:\\DIR\\.\\A.TXT", "a"},
      {"C:\\DIR\\...\\A.TXT", Error(err::kPathNotFound)},  // three dots are no name
      {"C:\\.TRAIL", Error(err::kFileNotFound)},           // leading ones do count
  };
  for (const Case& c : cases) EXPECT_EQ(ReadVia(c.path), c.expected) << c.path;
  EXPECT_EQ(Names("C:\\TRAIL.", 0), std::vector<std::string>{"TRAIL"});
  EXPECT_EQ(disk->ChangeDirectory("C:\\DIR."), 0);
  EXPECT_EQ(ReadVia("A.TXT"), "a");
}

// --- names -----------------------------------------------------------------

TEST_F(HostDiskTest, NamesAreFoundIgnoringCaseAndSeenUpperCased) {
  WriteHost(C("vexa/dll/moda.dll"), "module");
  Open();
  EXPECT_EQ(ReadVia("C:\\VEXA\\DLL\\MODA.DLL"), "module");
  EXPECT_EQ(ReadVia("c:\\Vexa\\dll\\Moda.Dll"), "module");
  EXPECT_EQ(Names("C:\\VEXA\\DLL\\*.*", 0), std::vector<std::string>{"MODA.DLL"});
  EXPECT_EQ(Names("C:\\vexa\\dll\\moda.dll", 0), std::vector<std::string>{"MODA.DLL"});
  // The root has no dot entries, so the single directory is all the search returns, with its
  // lower-case host name shown in upper case.
  EXPECT_EQ(Names("C:\\*.*", 0x10), std::vector<std::string>{"VEXA"});
  EXPECT_EQ(disk->ChangeDirectory("C:\\vexa\\DLL"), 0);
  EXPECT_EQ(ReadVia("moda.DLL"), "module");
}

// Host names are compared byte by byte, and upper-case letters come before lower-case ones:
// README.TXT, Readme.txt, readme.txt. The first one stands for the name; the others can be neither
// listed nor opened, however the name is typed.
TEST_F(HostDiskTest, OfNamesThatDifferOnlyInCaseTheFirstByHostNameIsSeen) {
  WriteHost(C("readme.txt"), "lower");
  WriteHost(C("Readme.txt"), "mixed");
  Open();
  EXPECT_EQ(Names("C:\\*.*", 0), std::vector<std::string>{"README.TXT"});
  EXPECT_EQ(ReadVia("C:\\README.TXT"), "mixed");
  EXPECT_EQ(ReadVia("C:\\readme.txt"), "mixed");  // the other one is invisible
  // The new file is made while the disk is open and sorts before the two others, so the choice has
  // to change at once.
  WriteHost(C("README.TXT"), "upper");
  EXPECT_EQ(Names("C:\\*.*", 0), std::vector<std::string>{"README.TXT"});
  EXPECT_EQ(ReadVia("C:\\README.TXT"), "upper");
  EXPECT_EQ(ReadVia("C:\\readme.txt"), "upper");
}

TEST_F(HostDiskTest, EntriesTheProgramCannotNameAreInvisible) {
  // Each file contains its own host name, so that a read shows which one was opened. Just the
  // first three can be seen: the others have characters outside code page 437, are too long,
  // contain characters with a meaning in DOS paths, or end in a dot or blank that a lookup would
  // strip.
  for (const char* name :
       {"émile.txt", "σφ.txt", "plain", "☺.txt", "日本.txt", "verylongname.txt", "back\\slash",
        "trailing ", "trailing.", "dots...", "...", "star*", "what?", "co:lon", "tab\tname"}) {
    WriteHost(C(name), name);
  }
  // A link to nothing and a FIFO are neither files nor directories to the program, so they have to
  // behave as if they were absent.
  fs::create_symlink("nowhere", C("DANGLING"));
  ::mkfifo(C("FIFO").c_str(), 0644);
  Open();
  // é is 0x82 and É 0x90; σ 0xE5 and Σ 0xE4; φ 0xED and Φ 0xE8.
  EXPECT_EQ(Names("C:\\*.*", 0x37),
            (std::vector<std::string>{"PLAIN", "\x90MILE.TXT", "\xE4\xE8.TXT"}));
  // The byte 0x82 is the lower-case form of 0x90. Names are therefore compared by the case rules
  // of the code page, beyond the letters A to Z.
  EXPECT_EQ(ReadVia("C:\\\x82mile.txt"), "émile.txt");  // lower case by the code page
  EXPECT_EQ(ReadVia("C:\\\xE5\xED.TXT"), "σφ.txt");
  EXPECT_EQ(ReadVia("C:\\VERYLONGNAME.TXT"), Error(err::kFileNotFound));
  EXPECT_EQ(ReadVia("C:\\STAR*"), Error(err::kFileNotFound));
  EXPECT_EQ(ReadVia("C:\\FIFO"), Error(err::kFileNotFound));
  EXPECT_EQ(ReadVia("C:\\DANGLING"), Error(err::kFileNotFound));
  EXPECT_EQ(disk->DeleteFile("C:\\FIFO"), err::kFileNotFound);
}

// In this code page the second byte of a character can have the value of a backslash or a
// lower-case letter. Path splitting, upper-casing and wildcard matching must go by characters, not
// by bytes.
TEST_F(HostDiskTest, CodePage932NamesKeepTheirDoubleByteCharacters) {
  WriteHost(C("日本語.txt"), "nihongo");
  WriteHost(C("表/sub.txt"), "hyou");     // 表 is 0x95 0x5C: a backslash trail byte
  WriteHost(C("Ｂ.txt"), "fullwidth b");  // Ｂ is 0x82 0x61: a lower-case trail byte
  WriteHost(C("é.txt"), "not in 932");
  Open(932);
  const std::string nihongo = "\x93\xFA\x96\x7B\x8C\xEA.TXT";
  const std::string hyou = "\x95\x5C";
  const std::string b = "\x82\x61.TXT";
  // The order follows the bytes in the code page: 0x82, 0x93, 0x95. The file whose name contains é
  // has no form in code page 932 and is missing.
  EXPECT_EQ(Names("C:\\*.*", 0x10), (std::vector<std::string>{b, nihongo, hyou}));
  EXPECT_EQ(ReadVia("C:\\" + nihongo), "nihongo");
  // The directory name ends in 0x5C and a real separator follows. Split by bytes, the path would
  // name a directory 0x95 that does not exist.
  EXPECT_EQ(ReadVia("C:\\" + hyou + "\\SUB.TXT"), "hyou");
  // Upper-casing by bytes would turn the trail byte 0x61 into 0x41, which is a different
  // character.
  EXPECT_EQ(ReadVia("C:\\\x82\x61.txt"), "fullwidth b");
  // One question mark stands for one character, here two bytes long. The three-character name does
  // not match.
  EXPECT_EQ(Names("C:\\?.TXT", 0), std::vector<std::string>{b});
  EXPECT_EQ(Names("C:\\" + hyou + "*", 0x10), std::vector<std::string>{hyou});
  EXPECT_EQ(disk->ChangeDirectory("C:\\" + hyou), 0);
  EXPECT_EQ(ReadVia("sub.txt"), "hyou");
  EXPECT_EQ(Names("..\\?.TXT", 0), std::vector<std::string>{b});

  Open(437);  // none of them has a place in code page 437
  // Now it is the é that can be shown, as its upper-case form 0x90, while the Japanese names
  // disappear.
  EXPECT_EQ(Names("C:\\*.*", 0x10), std::vector<std::string>{"\x90.TXT"});
}

TEST_F(HostDiskTest, WildcardsDotEntriesAndOrder) {
  for (const char* name :
       {"XRABC", "XRDATA.001", "xr1.002", "readme", "b.txt", "a.b.c", "_under"}) {
    // The same files are put in the root and in SUB, since the root differs in having no "." and
    // ".." entries. Host names are in mixed case to show that sorting uses the upper-cased form.
    WriteHost(C(std::string("sub/") + name), name);
    WriteHost(C(name), name);
  }
  fs::create_directories(C("sub/inner"));
  Open();
  using Names_ = std::vector<std::string>;
  struct Case {
    const char* pattern;
    uint16_t mask;
    Names_ expected;
  };
  // Sorted by character value: digits come before letters, so XR1.002 precedes XRABC, and the
  // underscore comes after Z.
  const Names_ all_files = {"A.B.C", "B.TXT", "README", "XR1.002", "XRABC", "XRDATA.001", "_UNDER"};
  // The pattern *.* also finds names without a dot, and the last dot of a name is no special place
  // for *, so *.C finds A.B.C. An empty list covers both a search without a match and one whose
  // directory does not exist.
  const Case cases[] = {
      {"C:\\SUB\\*.*",
       0x10,
       {".", "..", "A.B.C", "B.TXT", "INNER", "README", "XR1.002", "XRABC", "XRDATA.001",
        "_UNDER"}},
      {"C:\\SUB\\*",
       0x10,
       {".", "..", "A.B.C", "B.TXT", "INNER", "README", "XR1.002", "XRABC", "XRDATA.001",
        "_UNDER"}},
      {"C:\\SUB\\*.*", 0x00, all_files},
      {"C:\\SUB\\XR*.*", 0x00, {"XR1.002", "XRABC", "XRDATA.001"}},
      {"C:\\SUB\\XR*.001", 0x00, {"XRDATA.001"}},
      {"C:\\SUB\\xr?.00?", 0x00, {"XR1.002"}},
      {"C:\\SUB\\?.TXT", 0x00, {"B.TXT"}},
      {"C:\\SUB\\README.*", 0x00, {"README"}},
      {"C:\\SUB\\*.C", 0x00, {"A.B.C"}},
      {"C:\\SUB\\*X*", 0x00, {"B.TXT", "XR1.002", "XRABC", "XRDATA.001"}},
      {"C:\\SUB\\INNER\\*.*", 0x10, {".", ".."}},
      {"C:\\SUB\\INNER\\*.*", 0x00, {}},
      {"C:\\SUB\\.*", 0x10, {".", ".."}},
      {"C:\\*.*",
       0x10,
       {"A.B.C", "B.TXT", "README", "SUB", "XR1.002", "XRABC", "XRDATA.001", "_UNDER"}},
      {"C:\\.*", 0x10, {}},
      {"C:\\NOWHERE\\*.*", 0x10, {}},
      // A final dot asks for names without an extension; "." and ".." have none.
      {"C:\\SUB\\*.", 0x10, {".", "..", "INNER", "README", "XRABC", "_UNDER"}},
      {"C:\\SUB\\XR*.", 0x00, {"XRABC"}},
      {"C:\\SUB\\*.C.", 0x00, {}},
      {"C:\\SUB\\README.", 0x00, {"README"}},
      {"C:\\SUB\\XRABC..", 0x00, {"XRABC"}},
      // "." and ".." at the end of a search's path are those entries.
      {"C:\\SUB\\.", 0x10, {"."}},
      {"C:\\SUB\\..", 0x10, {".."}},
      {"C:\\SUB\\INNER\\..", 0x10, {".."}},
      {"C:\\SUB\\.", 0x00, {}},
      {"C:\\.", 0x10, {}},
      {"C:\\..", 0x10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.pattern, c.mask), c.expected) << c.pattern;
  // The first entry in this order is ".", and it carries the directory bit and nothing else.
  EXPECT_EQ(Find("C:\\SUB\\*.*", 0x10).attributes, attr::kDirectory);
  // Each describes its directory: "." the one searched, ".." its parent.
  WriteHost(C("sub/inner/big.bin"), std::string(5000, 'x'));
  // Equal stamps tie the dot entry to the directory that was searched, not to the one above it.
  EXPECT_EQ(Find("C:\\SUB\\INNER\\.", 0x10).times, Find("C:\\SUB\\INNER", 0x10).times);
  EXPECT_EQ(Find("C:\\SUB\\INNER\\..", 0x10).attributes, attr::kDirectory);
  EXPECT_EQ(Find("C:\\SUB\\INNER\\..", 0x10).times, Find("C:\\SUB", 0x10).times);
}

TEST_F(HostDiskTest, SearchMasksAdmitNormalFilesAlwaysAndTheRestByTheirBits) {
  // Each name tells what its attributes add: 0x01 for RO, 0x02 for HID and HIDDIR, 0x04 for SYS.
  // HIDDIR has both 0x02 and the directory bit 0x10.
  machine.File("C:\\NORMAL", "").File("C:\\RO", "", 0x21).File("C:\\HID", "", 0x22);
  machine.File("C:\\SYS", "", 0x24).Directory("C:\\DIR").Directory("C:\\HIDDIR", 0x12);
  Open();
  using Names_ = std::vector<std::string>;
  // An entry is listed when the mask has each of its bits 0x02, 0x04 and 0x10. HIDDIR, at 0x12, is
  // thus missing under 0x10 and appears under 0x12. The bit 0x01 makes no difference: RO is listed
  // even with mask 0.
  const std::pair<uint16_t, Names_> cases[] = {
      {0x00, {"NORMAL", "RO"}},
      {0x01, {"NORMAL", "RO"}},
      {0x02, {"HID", "NORMAL", "RO"}},
      {0x04, {"NORMAL", "RO", "SYS"}},
      {0x07, {"HID", "NORMAL", "RO", "SYS"}},
      {0x10, {"DIR", "NORMAL", "RO"}},
      {0x11, {"DIR", "NORMAL", "RO"}},
      {0x12, {"DIR", "HID", "HIDDIR", "NORMAL", "RO"}},
      {0x16, {"DIR", "HID", "HIDDIR", "NORMAL", "RO", "SYS"}},
  };
  for (const auto& [mask, expected] : cases) {
    EXPECT_EQ(Names("C:\\*.*", mask), expected) << "mask " << mask;
  }
  // An exact name does not get round the mask; it is held to the same rule as a wildcard.
  EXPECT_TRUE(Names("C:\\HID", 0x01).empty());
  EXPECT_EQ(Names("C:\\HID", 0x07), Names_{"HID"});
  EXPECT_EQ(Names("C:\\DIR", 0x10), Names_{"DIR"});
  EXPECT_TRUE(Names("C:\\DIR", 0x07).empty());
}

TEST_F(HostDiskTest, SearchHandlesLiveUntilClosed) {
  machine.File("C:\\A", "").File("C:\\B", "");
  Open();
  FindRecord record;
  SearchHandle first = kNewSearch, second = kNewSearch, none = kNewSearch;
  ASSERT_EQ(disk->FindFirst("C:\\*.*", 0, record, first), 0);
  ASSERT_EQ(disk->FindFirst("C:\\B", 0, record, second), 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(disk->FindFirst("C:\\NONE", 0, record, none), err::kNoMoreFiles);
  // The failed call did not hand out a handle, so the variable still asks for a new search and
  // needs no closing.
  EXPECT_EQ(none, kNewSearch);
  EXPECT_EQ(record.Name(), "B");  // a failed search leaves the record alone
  ASSERT_EQ(disk->FindNext(first, record), 0);
  EXPECT_EQ(record.Name(), "B");
  EXPECT_EQ(disk->FindNext(first, record), err::kNoMoreFiles);
  // Asked again after its end, a search gives the same answer. Its handle stays valid until
  // FindClose, after which it is an invalid handle.
  EXPECT_EQ(disk->FindNext(first, record), err::kNoMoreFiles);
  EXPECT_EQ(disk->FindNext(second, record), err::kNoMoreFiles);
  EXPECT_EQ(disk->FindClose(first), 0);
  EXPECT_EQ(disk->FindClose(first), err::kInvalidHandle);
  EXPECT_EQ(disk->FindNext(first, record), err::kInvalidHandle);
  // Deleting what a search found does not disturb the rest of the search.
  ASSERT_EQ(disk->FindFirst("C:\\*.*", 0, record, first), 0);
  // The loop deletes the record found by FindFirst before asking for the next one, so the
  // directory shrinks between all steps of the search.
  do {
    EXPECT_EQ(disk->DeleteFile(std::string("C:\\") + std::string(record.Name())), 0);
  } while (disk->FindNext(first, record) == 0);
  EXPECT_TRUE(Names("C:\\*.*", 0).empty());
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces the allocator, so mallinfo2 would not see its blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(HostDiskTest, AnOpenSearchCostsAFewBytesAName) {
  // The bound checked below is 20 * 10000 * 12 = 2,400,000 bytes, or 120,000 for each search.
  // Keeping whole 36-byte records would take 360,000 for each and fail.
  constexpr int kFiles = 10000;
  constexpr int kSearches = 20;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.DAT", i);
    WriteHost(C(std::string("BIG/") + name), "x");
  }
  Open();
  std::vector<SearchHandle> searches(kSearches, kNewSearch);
  FindRecord record;
  // Taken after the files, the disk and the vector of handles exist, so the difference covers what
  // the open searches hold.
  const size_t before = HeapInUse();
  for (SearchHandle& search : searches) {
    ASSERT_EQ(disk->FindFirst("C:\\BIG\\*.*", 0, record, search), 0);
  }
  const size_t held = HeapInUse() - before;
  // A FindRecord is 36 bytes; a name here is 10.
  EXPECT_LT(held, size_t{kSearches} * kFiles * 12) << held / kSearches << " bytes a search";
  // Each still hands out every file, in order, with what it is now.
  for (SearchHandle search : searches) {
    // FindFirst handed out F00000.DAT, so the next name in each search is F00001.DAT. The size is
    // checked as well, since it has to be looked up when the name is handed out.
    ASSERT_EQ(disk->FindNext(search, record), 0);
    EXPECT_EQ(record.Name(), "F00001.DAT");
    EXPECT_EQ(record.size, 1u);
  }
  // Two files of this search have been handed out already. The counter serves as the number
  // expected next, so it ends at 10000 when no file is skipped or repeated.
  int found = 2;
  while (disk->FindNext(searches[0], record) == 0) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.DAT", found++);
    ASSERT_EQ(record.Name(), name);
  }
  EXPECT_EQ(found, kFiles);
  // Deleting each file as it is found skips none of the others.
  SearchHandle deleting = kNewSearch;
  int deleted = 0;
  ASSERT_EQ(disk->FindFirst("C:\\BIG\\*.*", 0, record, deleting), 0);
  do {
    ASSERT_EQ(disk->DeleteFile("C:\\BIG\\" + std::string(record.Name())), 0);
    ++deleted;
  } while (disk->FindNext(deleting, record) == 0);
  EXPECT_EQ(deleted, kFiles);
  EXPECT_TRUE(Names("C:\\BIG\\*.*", 0).empty());
  // What went while a search was open is not handed out by it.
  EXPECT_EQ(disk->FindNext(searches[1], record), err::kNoMoreFiles);
  // The files these searches still had to hand out are gone, yet the handles remain valid until
  // they are closed here.
  for (SearchHandle search : searches) EXPECT_EQ(disk->FindClose(search), 0);
}

TEST_F(HostDiskTest, SearchesUsedInTurnEachKeepTheirOwnDirectory) {
  machine.File("C:\\ONE\\A1", "").File("C:\\ONE\\A2", "").File("C:\\ONE\\A3", "");
  machine.File("C:\\TWO\\B1", "").File("C:\\TWO\\B2", "22").File("C:\\TWO\\B3", "");
  Open();
  FindRecord one, two;
  SearchHandle first = kNewSearch, second = kNewSearch;
  ASSERT_EQ(disk->FindFirst("C:\\ONE\\A*", 0, one, first), 0);
  ASSERT_EQ(disk->FindFirst("C:\\TWO\\B*", 0, two, second), 0);
  // Starts with the two names from FindFirst; the loop adds one pair of names for each round, with
  // the size of the second file.
  std::string seen = std::string(one.Name()) + " " + std::string(two.Name());
  // Changed between the search's start and its FindNext: described as it is now.
  WriteHost(C("TWO/B2"), "2222");
  // When the first search ends, && keeps the second from being asked. The check after the loop is
  // therefore the second search's own first report of its end.
  while (disk->FindNext(first, one) == 0 && disk->FindNext(second, two) == 0) {
    // Appended piece by piece: g++ 12 misreads the joined form at -O3.
    seen += ' ';
    seen += one.Name();
    seen += ' ';
    seen += two.Name();
    seen += ':';
    seen += std::to_string(two.size);
  }
  // B2 had 2 bytes when the search started and 4 when it was handed out. The record must show 4,
  // not a size noted at the start.
  EXPECT_EQ(seen, "A1 B1 A2 B2:4 A3 B3:0");
  EXPECT_EQ(disk->FindNext(second, two), err::kNoMoreFiles);
}

TEST_F(HostDiskTest, AnExactNameIsFoundWithoutReadingItsDirectory) {
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05d.DAT", i);
    WriteHost(C(std::string("BIG/") + name), "");
  }
  WriteHost(C("BIG/lower.dat"), "low");
  Open();
  // The counter tells how often a directory's names were read. The test compares counts, not
  // times, so it does not depend on the speed of the host.
  const uint64_t before = disk->DirectoryReads();
  for (int i = 0; i < 1000; ++i) {
    FindRecord record = Find("C:\\BIG\\F04242.DAT", 0);
    EXPECT_EQ(record.Name(), "F04242.DAT");
  }
  EXPECT_EQ(ReadVia("C:\\BIG\\F09999.DAT"), "");
  EXPECT_EQ(disk->DirectoryReads(), before);
  // The host spells this name in lower case, so trying the name as given finds nothing and the
  // directory has to be read, once.
  EXPECT_EQ(ReadVia("C:\\BIG\\LOWER.DAT"), "low");
  EXPECT_EQ(disk->DirectoryReads(), before + 1);
}

// Waits until the coarse clock the kernel stamps directories with has moved
// on: a directory changed in the clock's current tick cannot yet be known
// unchanged.
void NextClockTick() {
  timespec resolution{};
  ::clock_getres(CLOCK_REALTIME_COARSE, &resolution);
  timespec pause = resolution;
  // Waits three ticks and one millisecond: with a resolution of 4 ms, that is 13 ms.
  pause.tv_nsec = pause.tv_nsec * 3 + 1000000;
  ::nanosleep(&pause, nullptr);
}

TEST_F(HostDiskTest, ADirectoryReadOnceAnswersAgainOnlyWhileItIsUnchanged) {
  WriteHost(C("DIR/lower.dll"), "low");
  WriteHost(C("DIR/OTHER.DLL"), "other");
  Open();
  // The files were just made, so without this wait the directory's time could still be in the
  // current tick and the first listing could not be relied on.
  NextClockTick();
  const uint64_t before = disk->DirectoryReads();
  // Only the result of FindFirst counts. FindClose is called even after a failure, and its result
  // is ignored.
  const auto found = [&](std::string_view name) {
    FindRecord record;
    SearchHandle search = kNewSearch;
    const int result = disk->FindFirst(name, 0x37, record, search);
    disk->FindClose(search);
    return result == 0;
  };
  // None of the three names is spelled this way on the host, so none can be settled by trying the
  // exact name; they need the list of names.
  EXPECT_TRUE(found("C:\\DIR\\LOWER.DLL"));
  EXPECT_FALSE(found("C:\\DIR\\MISSING.DLL"));
  EXPECT_FALSE(found("C:\\DIR\\ABSENT.DLL"));
  // Read once, where the file system keeps trustworthy directory times.
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(C("DIR").c_str(), &fs_info), 0);
  // Which file system holds the test's directory depends on the host, so the expected count is
  // chosen by the same rule the cache uses.
  if (host::DirectoryCache::Trusted(static_cast<int64_t>(fs_info.f_type))) {
    EXPECT_EQ(disk->DirectoryReads(), before + 1);
  } else {
    EXPECT_EQ(disk->DirectoryReads(), before + 2);
  }
  // Every change is seen at once, also one in the same tick as the read
  // before it: the names are read again.
  struct Change {
    const char* what;
    std::function<void()> change;
    const char* name;
    bool expected;
  };
  // The steps build on one another in this order. MISSING.DLL and ABSENT.DLL were looked for in
  // vain above, so a kept "not there" would be noticed here.
  const Change changes[] = {
      {"a file added", [&] { WriteHost(C("DIR/missing.dll"), "new"); }, "C:\\DIR\\MISSING.DLL",
       true},
      {"a file removed", [&] { fs::remove(C("DIR/lower.dll")); }, "C:\\DIR\\LOWER.DLL", false},
      {"a file renamed", [&] { fs::rename(C("DIR/OTHER.DLL"), C("DIR/absent.dll")); },
       "C:\\DIR\\ABSENT.DLL", true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    (void)found(c.name);  // the listing as it was, kept
    c.change();
    // Asked at once, while the change may share a clock tick with the listing read just before it,
    // and again after the clock has moved on. Both answers must agree with the change.
    EXPECT_EQ(found(c.name), c.expected);
    NextClockTick();
    EXPECT_EQ(found(c.name), c.expected);
  }
}

// A name looked for again in a directory whose names are known takes no
// look at the drive, and a change anywhere on the way, by anyone, is seen
// at the next look: the kernel reports it.
namespace calls {
// Global because the observer is a plain function pointer that receives just the name of a call
// and has nowhere to carry state.
int lookups = 0;
void Count(const char* call) {
  const std::string_view name(call);
  // Calls named read are left out, so a lookup that makes no other calls still counts as 0.
  if (name != "read") ++lookups;
}
}  // namespace calls

TEST_F(HostDiskTest, AKnownDirectoryIsLookedAtAgainOnlyWhenItOrAPathToItChanges) {
  WriteHost(C("A/B/X.DLL"), "x");
  WriteHost(C("ELSE/Y.DLL"), "y else");
  Open();
  NextClockTick();
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(C("A").c_str(), &fs_info), 0);
  const bool watched = host::DirectoryCache::Trusted(static_cast<int64_t>(fs_info.f_type));
  const auto found = [&](std::string_view name) {
    FindRecord record;
    SearchHandle search = kNewSearch;
    const int result = disk->FindFirst(name, 0x37, record, search);
    disk->FindClose(search);
    return result == 0;
  };
  // Makes the directory's names known before counting starts.
  EXPECT_FALSE(found("C:\\A\\B\\Y.DLL"));
  calls::lookups = 0;
  // The observer is installed for the two lookups alone and removed right after them, so that
  // calls made by the other steps and tests are not counted.
  host::os::ObserveCalls(&calls::Count);
  EXPECT_FALSE(found("C:\\A\\B\\Y.DLL"));
  // This name was not asked for before. No lookup may be needed for it either, so it is the
  // directory's list of names that answers, not a remembered result for one name.
  EXPECT_FALSE(found("C:\\A\\B\\Z.DLL"));
  host::os::ObserveCalls(nullptr);
  // Counted only on file systems whose directory times are trusted; elsewhere the answers are
  // still checked, but not how they are reached.
  if (watched) {
    EXPECT_EQ(calls::lookups, 0);
  }

  struct Change {
    const char* what;
    std::function<void()> change;
    bool expected;
  };
  // Each step starts from the tree the one before it left, and the expected answer flips each
  // time, so a stale answer cannot pass. In the third, A/B becomes a link to ../ELSE, which holds
  // Y.DLL; the fourth removes that file, a change in a directory the path does not name.
  const Change changes[] = {
      {"a directory on the way renamed and another put in its place",
       [&] {
         fs::rename(C("A"), C("A-OLD"));
         WriteHost(C("A/B/Y.DLL"), "y");
       },
       true},
      {"the directory itself removed", [&] { fs::remove_all(C("A/B")); }, false},
      {"a link put where it was", [&] { fs::create_directory_symlink("../ELSE", C("A/B")); }, true},
      {"what the link leads to changed", [&] { fs::remove(C("ELSE/Y.DLL")); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.change();
    // Asked twice: first right after the change, then again when the answer may come from what the
    // first look learned.
    EXPECT_EQ(found("C:\\A\\B\\Y.DLL"), c.expected);
    EXPECT_EQ(found("C:\\A\\B\\Y.DLL"), c.expected);
  }
}

// --- attributes ------------------------------------------------------------

TEST_F(HostDiskTest, AttributesComeFromDosattribInItsForms) {
  struct Case {
    std::string value;
    uint16_t expected;
  };
  // Of a valid value the bits in 0x27 are kept: 0x1ff becomes 0x27 and 0x30 becomes 0x20, as a
  // file cannot carry the directory bit. One NUL after the digits is accepted, two or any other
  // text are not. The explicit lengths keep those NUL bytes in the strings.
  const Case cases[] = {
      {"0x21", 0x21},
      {std::string("0x21\0", 5), 0x21},
      {"0X22", 0x22},
      {"0x06", 0x06},
      {"0x0", 0x00},
      {"0x1ff", 0x27},  // only the bits a file can carry
      {"0x30", 0x20},
      {"0x", 0x20},  // any other form: as if there were none
      {"21", 0x20},
      {"0x21 ", 0x20},
      {"0xg", 0x20},
      {std::string("0x21\0\0", 6), 0x20},
      {std::string("0x21\0rest", 9), 0x20},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "F";
    name += std::to_string(i);
    machine.File("C:\\" + name, "");
    SetRawXattr(C(name), "user.DOSATTRIB", c.value);
    ++i;
  }
  Open();
  i = 0;
  for (const Case& c : cases) {
    const std::string name = "C:\\F" + std::to_string(i++);
    // Preset to a value no case expects, so a call that succeeds without storing anything is
    // noticed.
    uint16_t attributes = 0xFFFF;
    EXPECT_EQ(disk->GetFileAttributes(name, attributes), 0);
    EXPECT_EQ(attributes, c.expected) << "value '" << c.value << "'";
    // A search must report the same attributes as the direct query.
    EXPECT_EQ(Find(name).attributes, c.expected) << "value '" << c.value << "'";
  }
}

TEST_F(HostDiskTest, AttributesWithoutDosattribFollowTheHostFile) {
  machine.File("C:\\WRITABLE", "").File("C:\\LOCKED", "").Directory("C:\\DIR");
  machine.Directory("C:\\HIDDIR", 0x12).Directory("C:\\ZERODIR", 0x00);
  // With no write bits the file is reported read-only: 0x20 with 0x01 makes 0x21. The directory
  // below loses its write bit too and is still plain 0x10, so the rule is for files.
  fs::permissions(C("LOCKED"), fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(C("DIR"), fs::perms::owner_read | fs::perms::owner_exec);
  Open();
  const std::pair<const char*, uint16_t> cases[] = {
      {"C:\\WRITABLE", 0x20}, {"C:\\LOCKED", 0x21},  {"C:\\DIR", 0x10},
      {"C:\\HIDDIR", 0x12},   {"C:\\ZERODIR", 0x10},
  };
  for (const auto& [name, expected] : cases) {
    uint16_t attributes = 0;
    EXPECT_EQ(disk->GetFileAttributes(name, attributes), 0) << name;
    EXPECT_EQ(attributes, expected) << name;
  }
  uint16_t attributes;
  EXPECT_EQ(disk->GetFileAttributes("C:\\NONE", attributes), err::kFileNotFound);
}

TEST_F(HostDiskTest, SetFileAttributesMirrorsReadOnlyOntoTheWriteBits) {
  machine.File("C:\\FILE", "").Directory("C:\\DIR");
  // The group's write bit is set on purpose, to show below that it does not come back.
  fs::permissions(C("FILE"), fs::perms(0664));
  Open();
  const auto mode = [&](const char* rel) { return fs::status(C(rel)).permissions(); };
  ASSERT_EQ(disk->SetFileAttributes("C:\\FILE", 0x21), 0);
  EXPECT_EQ(RawXattr(C("FILE"), "user.DOSATTRIB"), "0x21");
  // All write bits go: 0664 becomes 0444. Clearing read-only later adds the owner's bit alone,
  // which gives 0644, not the 0664 the file started with.
  EXPECT_EQ(mode("FILE"), fs::perms(0444));
  EXPECT_EQ(Find("C:\\FILE").attributes, 0x21);
  ASSERT_EQ(disk->SetFileAttributes("C:\\FILE", 0x00), 0);
  EXPECT_EQ(RawXattr(C("FILE"), "user.DOSATTRIB"), "0x0");
  EXPECT_EQ(mode("FILE"), fs::perms(0644));  // the owner's write bit comes back
  EXPECT_EQ(Find("C:\\FILE").attributes, 0x00);
  ASSERT_EQ(disk->SetFileAttributes("C:\\DIR", 0x13), 0);
  // The directory bit is not stored, so 0x13 is written as 0x3. It is added again when the
  // attributes are read. The directory keeps its write bits although it is marked read-only.
  EXPECT_EQ(RawXattr(C("DIR"), "user.DOSATTRIB"), "0x3");
  EXPECT_EQ(mode("DIR"), fs::perms(0755));
  EXPECT_EQ(Find("C:\\DIR").attributes, 0x13);
  EXPECT_EQ(disk->SetFileAttributes("C:\\NONE", 0), err::kFileNotFound);
  // The directory bit cannot be changed, and a refused change changes nothing.
  EXPECT_EQ(disk->SetFileAttributes("C:\\DIR", 0x00), err::kAccessDenied);
  EXPECT_EQ(Find("C:\\DIR").attributes, 0x13);
  EXPECT_EQ(disk->SetFileAttributes("C:\\FILE", 0x11), err::kAccessDenied);
  EXPECT_EQ(Find("C:\\FILE").attributes, 0x00);
  EXPECT_EQ(mode("FILE"), fs::perms(0644));
}

// An operator whom permission bits stop (here a root without
// CAP_DAC_OVERRIDE) makes a file read-only and writable again: the
// attribute is written while the file can still take it, so it always
// agrees with the write bits.
TEST_F(HostDiskTest, SetFileAttributesWorksForAnOperatorWhomPermissionBitsStop) {
  machine.File("C:\\FILE", "");
  fs::permissions(C("FILE"), fs::perms(0644));
  Open();
  const auto mode = [&] { return fs::status(C("FILE")).permissions(); };
  // The call runs in a child that has given up the capability. Its effect is on the file system,
  // so the parent can examine the file afterwards.
  const auto set = [&](uint16_t attributes) {
    return testing::InChildWithout(CAP_DAC_OVERRIDE, [&] {
      return disk->SetFileAttributes("C:\\FILE", attributes) == 0 ? 0 : 1;
    });
  };
  int result = set(0x21);
  // Asked only after the first call, since that is where it shows whether the capability could be
  // given up.
  if (result == testing::kCannotGiveUp) GTEST_SKIP() << "capabilities cannot be given up here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(RawXattr(C("FILE"), "user.DOSATTRIB"), "0x21");
  EXPECT_EQ(mode(), fs::perms(0444));
  // The file is now at 0444, where this process may not write the attribute. The write bit
  // therefore has to come back before the attribute is changed, the reverse of the order used for
  // setting read-only.
  EXPECT_EQ(set(0x20), 0);
  EXPECT_EQ(RawXattr(C("FILE"), "user.DOSATTRIB"), "0x20");
  EXPECT_EQ(mode(), fs::perms(0644));
}

TEST_F(HostDiskTest, ReadOnlyHoldsEvenForRoot) {
  // Only the attribute says read-only; the permission bits allow writing,
  // and root would pass them anyway.
  machine.File("C:\\LOCKED.TXT", "keep", 0x21);
  // RODIR is empty and FULL is not marked, so the two refusals below have different reasons
  // although the code is the same.
  machine.Directory("C:\\RODIR", 0x11).Directory("C:\\FULL").File("C:\\FULL\\X", "");
  machine.Directory("C:\\EMPTY");
  Open();
  Handle handle;
  EXPECT_EQ(disk->OpenFile("C:\\LOCKED.TXT", kOpen, kWrite, handle), err::kAccessDenied);
  EXPECT_EQ(disk->OpenFile("C:\\LOCKED.TXT", kTruncate, kWrite, handle), err::kAccessDenied);
  // Truncating changes the file even through a handle that only reads, so it is refused as well.
  EXPECT_EQ(disk->OpenFile("C:\\LOCKED.TXT", kTruncate, kRead, handle), err::kAccessDenied);
  EXPECT_EQ(disk->DeleteFile("C:\\LOCKED.TXT"), err::kAccessDenied);
  // A refused truncating open must not have emptied the file before it was refused.
  EXPECT_EQ(ReadVia("C:\\LOCKED.TXT"), "keep");
  EXPECT_EQ(disk->RemoveDirectory("C:\\RODIR"), err::kAccessDenied);
  EXPECT_EQ(disk->RemoveDirectory("C:\\FULL"), err::kAccessDenied);
  EXPECT_TRUE(fs::exists(C("RODIR")));

  // Clearing the attribute is enough to make the refused operations succeed.
  ASSERT_EQ(disk->SetFileAttributes("C:\\LOCKED.TXT", 0x20), 0);
  ASSERT_EQ(disk->OpenFile("C:\\LOCKED.TXT", kTruncate, kWrite, handle), 0);
  EXPECT_EQ(disk->CloseFile(handle), 0);
  EXPECT_EQ(ReadHost(C("LOCKED.TXT")), "");
  EXPECT_EQ(disk->DeleteFile("C:\\LOCKED.TXT"), 0);
  EXPECT_FALSE(fs::exists(C("LOCKED.TXT")));
  EXPECT_EQ(disk->RemoveDirectory("C:\\EMPTY"), 0);
  EXPECT_FALSE(fs::exists(C("EMPTY")));
}

TEST_F(HostDiskTest, DeletionsTakeOneFileOrOneEmptyDirectory) {
  machine.File("C:\\A.TXT", "a").File("C:\\B.TXT", "b").Directory("C:\\SUB\\INNER");
  // The link targets begin at the drive's root, so /SUB/INNER means the directory on C:, not one
  // on the host.
  fs::create_directory_symlink("/SUB/INNER", C("LINKDIR"));
  fs::create_symlink("/A.TXT", C("LINK.TXT"));
  Open();
  // A wildcard is not expanded here, although two files and a link would match it.
  EXPECT_EQ(disk->DeleteFile("C:\\*.TXT"), err::kFileNotFound);
  EXPECT_EQ(disk->DeleteFile("C:\\SUB"), err::kAccessDenied);
  EXPECT_EQ(disk->DeleteFile("C:\\NONE.TXT"), err::kFileNotFound);
  EXPECT_EQ(disk->RemoveDirectory("C:\\A.TXT"), err::kPathNotFound);
  EXPECT_EQ(disk->RemoveDirectory("C:\\"), err::kAccessDenied);
  // A symlink's name goes; what it points to stays.
  EXPECT_EQ(disk->DeleteFile("C:\\LINK.TXT"), 0);
  EXPECT_EQ(ReadHost(C("A.TXT")), "a");
  EXPECT_EQ(disk->RemoveDirectory("C:\\LINKDIR"), 0);
  EXPECT_TRUE(fs::is_directory(C("SUB/INNER")));
  // The current directory of its drive cannot go.
  ASSERT_EQ(disk->ChangeDirectory("C:\\SUB\\INNER"), 0);
  EXPECT_EQ(disk->RemoveDirectory("C:\\SUB\\INNER"), err::kCurrentDirectory);
  // Going up frees INNER for removal but makes SUB the current directory. SUB is empty after that
  // and still cannot go.
  ASSERT_EQ(disk->ChangeDirectory(".."), 0);
  EXPECT_EQ(disk->RemoveDirectory("INNER"), 0);
  EXPECT_EQ(disk->RemoveDirectory("C:\\SUB"), err::kCurrentDirectory);
  EXPECT_EQ(disk->DeleteFile("C:\\B.TXT"), 0);
  EXPECT_FALSE(fs::exists(C("B.TXT")));
}

// --- files -----------------------------------------------------------------

TEST_F(HostDiskTest, FilesAreOpenedNeverCreated) {
  machine.File("C:\\DATA.BIN", "0123456789").Directory("C:\\DIR");
  Open();
  Handle handle = 0;
  EXPECT_EQ(disk->OpenFile("C:\\NEW.BIN", kOpen, kWrite, handle), err::kFileNotFound);
  // Truncating needs an existing file too. A missing file and a missing directory on the way to it
  // give different codes.
  EXPECT_EQ(disk->OpenFile("C:\\NEW.BIN", kTruncate, kWrite, handle), err::kFileNotFound);
  EXPECT_EQ(disk->OpenFile("C:\\NODIR\\NEW.BIN", kOpen, kWrite, handle), err::kPathNotFound);
  EXPECT_FALSE(fs::exists(C("NEW.BIN")));
  EXPECT_EQ(disk->OpenFile("C:\\DIR", kOpen, kRead, handle), err::kAccessDenied);
  EXPECT_EQ(disk->OpenFile("C:\\", kOpen, kRead, handle), err::kAccessDenied);

  Handle reader, writer;
  ASSERT_EQ(disk->OpenFile("C:\\DATA.BIN", kOpen, kRead, reader), 0);
  uint32_t position = 0, moved = 0;
  // Seeking to the end reports the size, 10, as the new position.
  EXPECT_EQ(disk->SeekFile(reader, 0, SeekOrigin::kEnd, position), 0);
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(disk->SeekFile(reader, 4, SeekOrigin::kStart, position), 0);
  char bytes[16] = {};
  // From position 4, 6 of the 10 bytes are left. Asking for 16 is not an error; the count tells
  // how many came.
  EXPECT_EQ(disk->ReadFile(reader, bytes, 16, moved), 0);
  EXPECT_EQ(std::string(bytes, moved), "456789");
  EXPECT_EQ(disk->WriteFile(reader, "x", 1, moved), err::kAccessDenied);
  EXPECT_NE(disk->SeekFile(reader, -1, SeekOrigin::kStart, position), 0);
  EXPECT_EQ(disk->CloseFile(reader), 0);
  // A closed handle is refused by further calls until it is handed out again.
  EXPECT_EQ(disk->CloseFile(reader), err::kInvalidHandle);
  EXPECT_EQ(disk->ReadFile(reader, bytes, 1, moved), err::kInvalidHandle);

  ASSERT_EQ(disk->OpenFile("C:\\DATA.BIN", kTruncate, kWrite, writer), 0);
  EXPECT_GE(writer, 5);  // the low handles belong to the standard devices
  EXPECT_EQ(disk->WriteFile(writer, "new", 3, moved), 0);
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(disk->CloseFile(writer), 0);
  // The three bytes are all that is left of the former ten, because the file was emptied when it
  // was opened.
  EXPECT_EQ(ReadHost(C("DATA.BIN")), "new");
}

TEST_F(HostDiskTest, AFileOpenedDenyingAllSharingCannotBeOpenedAgain) {
  machine.File("C:\\STAGED.DLL", "staged").File("C:\\OTHER.DLL", "other");
  // A hard link gives one file two names, so the rule has to go by the file itself and not by its
  // path.
  ASSERT_EQ(::link(C("STAGED.DLL").c_str(), C("ALIAS.DLL").c_str()), 0);
  Open();
  Handle staged, again, other, shared1, shared2;
  ASSERT_EQ(disk->OpenFile("C:\\STAGED.DLL", kOpen, kRead, staged), 0);
  // The same file under another name would be emptied while it is read.
  EXPECT_EQ(disk->OpenFile("C:\\ALIAS.DLL", kTruncate, kWrite, again), err::kSharingViolation);
  EXPECT_EQ(disk->OpenFile("C:\\STAGED.DLL", kOpen, kRead, again), err::kSharingViolation);
  EXPECT_EQ(ReadHost(C("STAGED.DLL")), "staged");
  // Denying concerns one file; another can be opened meanwhile.
  ASSERT_EQ(disk->OpenFile("C:\\OTHER.DLL", kOpen, kWrite, other), 0);
  EXPECT_EQ(disk->CloseFile(staged), 0);
  ASSERT_EQ(disk->OpenFile("C:\\ALIAS.DLL", kOpen, kWrite, shared1), 0);
  ASSERT_EQ(disk->OpenFile("C:\\STAGED.DLL", kOpen, kWrite, shared2), 0);
  // It works in the other direction as well: an open that denies all sharing is refused while
  // shared handles to the file exist, here under both names.
  EXPECT_EQ(disk->OpenFile("C:\\STAGED.DLL", kOpen, kRead, again), err::kSharingViolation);
}

TEST_F(HostDiskTest, AFullDiskIsAShortWrite) {
  machine.File("C:\\TARGET", "");
  Open();
  Handle handle;
  ASSERT_EQ(disk->OpenFile("C:\\TARGET", kTruncate, kWrite, handle), 0);
  // A file size limit stands in for a full disk: the kernel refuses the
  // bytes beyond it as it would on a full file system.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it leaves
  // write to fail with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  uint32_t moved = 99;
  // Of 16 bytes 10 fit below the limit, and the call succeeds with a count of 10. The next write
  // starts at the limit and succeeds with a count of 0, so a caller has to compare the count with
  // what it asked for.
  const int first = disk->WriteFile(handle, "0123456789abcdef", 16, moved);
  const uint32_t first_moved = moved;
  const int second = disk->WriteFile(handle, "x", 1, moved);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the first expectation, since the limit applies to each
  // file this process writes, including a log of its results.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(first_moved, 10u);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(disk->CloseFile(handle), 0);
}

// --- time stamps -----------------------------------------------------------

uint16_t DosDate(int year, int month, int day) {
  // The year since 1980 stands above bit 9, the month in bits 5 to 8 and the day in the low 5
  // bits. 15 June 1995 gives 15 << 9 | 6 << 5 | 15 = 7887, or 0x1ECF.
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
uint16_t DosTime(int hour, int minute, int second) {
  // Seconds are stored halved, so odd ones are lost: 59 becomes 29 and reads back as 58. 10:20:30
  // gives 10 << 11 | 20 << 5 | 15 = 0x528F.
  return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

TEST_F(HostDiskTest, TimeStampsSurviveCloseAndRename) {
  machine.File("C:\\COPY.DLL", "old");
  Open();
  // Creation, access and write stamps, in this order, each different so that a mix-up would show.
  // Seconds are even because the format cannot hold odd ones.
  const FileTimes stamps{DosDate(1995, 6, 15), DosTime(10, 20, 30),   DosDate(2001, 2, 3),
                         DosTime(0, 0, 0),     DosDate(2020, 12, 31), DosTime(23, 59, 58)};
  Handle handle;
  ASSERT_EQ(disk->OpenFile("C:\\COPY.DLL", kTruncate, kWrite, handle), 0);
  uint32_t moved;
  ASSERT_EQ(disk->WriteFile(handle, "new", 3, moved), 0);
  // Set after the write, which would otherwise bring the write stamp up to date again; the close
  // must not touch the stamps either.
  ASSERT_EQ(disk->SetFileTimes(handle, stamps), 0);
  ASSERT_EQ(disk->CloseFile(handle), 0);
  EXPECT_EQ(Find("C:\\COPY.DLL").times, stamps);
  // Renamed on the host, not through the disk, so all three stamps, creation included, must belong
  // to the file and not to its name.
  fs::rename(C("COPY.DLL"), C("MOVED.DLL"));
  EXPECT_EQ(Find("C:\\MOVED.DLL").times, stamps);
  struct stat st;
  ASSERT_EQ(::stat(C("MOVED.DLL").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, testing::LocalTime(2020, 12, 31, 23, 59, 58));
  EXPECT_EQ(st.st_atime, testing::LocalTime(2001, 2, 3, 0, 0, 0));

  // A date and time of 0 leave a stamp alone; an impossible one is refused.
  ASSERT_EQ(disk->OpenFile("C:\\MOVED.DLL", kOpen, kWrite, handle), 0);
  FileTimes only_write{};
  // The time stays 0 but the date does not, so this stamp is set, to midnight. The other two have
  // both parts 0 and are left alone.
  only_write.write_date = DosDate(2010, 1, 1);
  ASSERT_EQ(disk->SetFileTimes(handle, only_write), 0);
  FileTimes bad = stamps;
  // Month 13 fits into its four bits and so reaches the check as a real value. The other bad date
  // is 29 February in a year that is not a leap year.
  bad.write_date = DosDate(2010, 13, 1);
  EXPECT_EQ(disk->SetFileTimes(handle, bad), err::kInvalidParameter);
  bad = stamps;
  bad.access_date = DosDate(2011, 2, 29);
  EXPECT_EQ(disk->SetFileTimes(handle, bad), err::kInvalidParameter);
  ASSERT_EQ(disk->CloseFile(handle), 0);
  // Neither refused call may have changed a stamp, including the valid ones passed along with the
  // bad one.
  FileTimes expected = stamps;
  expected.write_date = DosDate(2010, 1, 1);
  expected.write_time = 0;
  EXPECT_EQ(Find("C:\\MOVED.DLL").times, expected);
}

TEST_F(HostDiskTest, TimeStampsAreClampedToTheDosRange) {
  struct Case {
    time_t when;
    uint16_t date, time;
  };
  // Times before 1980 become its first moment and times after 2107, which is 1980 + 127 and the
  // last year seven bits can hold, become its last. In between, 12:00:03 is rounded down to
  // 12:00:02.
  const Case cases[] = {
      {0, DosDate(1980, 1, 1), 0},
      {testing::LocalTime(1979, 12, 31, 23, 59, 59), DosDate(1980, 1, 1), 0},
      {testing::LocalTime(1980, 1, 1, 0, 0, 1), DosDate(1980, 1, 1), 0},
      {testing::LocalTime(2000, 1, 1, 12, 0, 3), DosDate(2000, 1, 1), DosTime(12, 0, 2)},
      {testing::LocalTime(2107, 12, 31, 23, 59, 59), DosDate(2107, 12, 31), DosTime(23, 59, 58)},
      {testing::LocalTime(2108, 1, 1, 0, 0, 0), DosDate(2107, 12, 31), DosTime(23, 59, 58)},
      {testing::LocalTime(2200, 6, 1, 0, 0, 0), DosDate(2107, 12, 31), DosTime(23, 59, 58)},
  };
  for (const Case& c : cases) {
    machine.File("C:\\F", "");
    // Access and write stamps get the same time, so both conversions are tested with each case.
    const timespec times[2] = {{c.when, 0}, {c.when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, C("F").c_str(), times, 0), 0);
    Open();
    const FindRecord record = Find("C:\\F");
    EXPECT_EQ(record.times.write_date, c.date) << c.when;
    EXPECT_EQ(record.times.write_time, c.time) << c.when;
    EXPECT_EQ(record.times.access_date, c.date) << c.when;
    EXPECT_EQ(record.times.access_time, c.time) << c.when;
  }
}

TEST_F(HostDiskTest, CreationComesFromTheBirthTimeUntilSet) {
  machine.File("C:\\F", "");
  const time_t when = testing::LocalTime(2003, 4, 5, 6, 7, 8);
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, C("F").c_str(), times, 0), 0);
  struct statx st {};
  ASSERT_EQ(::statx(AT_FDCWD, C("F").c_str(), 0, STATX_BTIME | STATX_MTIME, &st), 0);
  // Not every file system reports a birth time; the modification time set above is expected in its
  // place.
  const time_t born = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : when;
  tm local{};
  ::localtime_r(&born, &local);
  Open();
  const FindRecord record = Find("C:\\F");
  EXPECT_EQ(record.times.creation_date,
            DosDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
  EXPECT_EQ(record.times.creation_time, DosTime(local.tm_hour, local.tm_min, local.tm_sec));
  // A stamp of another form is not a creation stamp.
  SetRawXattr(C("F"), "user.vexafix.created", "yesterday");
  // The attribute exists but cannot be read as a stamp, so the creation date is the same as before
  // it was written.
  EXPECT_EQ(Find("C:\\F").times.creation_date, record.times.creation_date);
}

TEST_F(HostDiskTest, FindRecordsCarrySizesAndAttributes) {
  machine.File("C:\\SUB\\FILE.BIN", std::string(5000, 'x'), 0x21);
  Open();
  const FindRecord file = Find("C:\\SUB\\FILE.BIN");
  EXPECT_EQ(file.size, 5000u);
  EXPECT_GE(file.allocated, 5000u);
  EXPECT_EQ(file.attributes, 0x21);
  EXPECT_EQ(file.name_length, 8);
  const FindRecord dir = Find("C:\\SUB", 0x10);
  // The host gives a directory a size of its own, but the program is shown 0.
  EXPECT_EQ(dir.size, 0u);
  EXPECT_EQ(dir.attributes, 0x10);
  EXPECT_EQ(dir.Name(), "SUB");
}

// Reading a file or a directory leaves its last access as it was: a
// preview must change no stamp, and a run reads as a preview does. The
// stamps lie years before the files' last writes, which relatime would
// bring up to date at the first read.
TEST_F(HostDiskTest, ReadingLeavesTheLastAccessAsItWas) {
  machine.File("C:\\DIR\\READ.BIN", "read me").File("C:\\DIR\\LEVEL.BIN", "in place", 0x21);
  const auto access_time = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(C(rel).c_str(), &st), 0) << rel;
    return st.st_atim.tv_sec;
  };
  // One billion seconds after the epoch. UTIME_OMIT leaves the last write at the present, so the
  // access stamp is older than the write stamp and would be updated by an ordinary read.
  const timespec old[2] = {{1000000000, 0}, {UTIME_OMIT, 0}};  // 2001
  for (const char* rel : {"DIR/READ.BIN", "DIR/LEVEL.BIN", "DIR"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, C(rel).c_str(), old, 0), 0) << rel;
  }
  const auto read_all = [&](HostDisk& d) {
    // The two files and the two dot entries make 4.
    EXPECT_EQ(Names("C:\\DIR\\*.*", 0x37).size(), 4u);  // reads the directory
    Handle handle = 0;
    char bytes[16];
    uint32_t moved = 0;
    // LEVEL.BIN is marked read-only and still opens for an update in place, so reading is checked
    // on both kinds of open.
    for (const auto& [name, access] :
         {std::pair{"C:\\DIR\\READ.BIN", kRead}, {"C:\\DIR\\LEVEL.BIN", Access::kUpdateInPlace}}) {
      ASSERT_EQ(d.OpenFile(name, kOpen, access, handle), 0) << name;
      EXPECT_EQ(d.ReadFile(handle, bytes, sizeof bytes, moved), 0);
      EXPECT_GT(moved, 0u);
      EXPECT_EQ(d.CloseFile(handle), 0);
    }
  };
  // Opens a fresh disk, which the search inside the lambda also uses through the fixture.
  read_all(Open());
  for (const char* rel : {"DIR/READ.BIN", "DIR/LEVEL.BIN", "DIR"}) {
    EXPECT_EQ(access_time(rel), 1000000000) << rel;
  }

  // Someone else's files, read by a process that may not spare their
  // stamps (no CAP_FOWNER), are read all the same.
  ASSERT_EQ(::chown(C("DIR/READ.BIN").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chown(C("DIR/LEVEL.BIN").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chown(C("DIR").c_str(), 4321, 4321), 0);
  // A failure recorded in the child does not reach the parent's test, so it is passed back as the
  // exit value.
  const int result = testing::InChildWithout(CAP_FOWNER, [&] {
    read_all(Open());
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (result == testing::kCannotGiveUp) GTEST_SKIP() << "capabilities cannot be given up here";
  // Here only the success of the reads is checked. The stamps are not compared, because this
  // process may be unable to keep them.
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace vexa
