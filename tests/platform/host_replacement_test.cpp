// Replacing a file on a drive: the new content goes into a new file beside
// the old one and is renamed into place; until then the old file is exactly
// as it was, and whatever happens, nothing is left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host_disk.h"
#include "platform/host_replacement.h"
#include "tests/support/privileges.h"
#include "tests/support/test_machine.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

std::string Xattr(const std::string& path, const char* name) {
  char value[256];
  const ssize_t len = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return len < 0 ? "<none>" : std::string(value, static_cast<size_t>(len));
}

// Any value of any size; nullopt when the file has no such attribute.
std::optional<std::string> XattrValue(const std::string& path, const char* name) {
  const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
  EXPECT_EQ(got, size) << name;
  return value;
}

// Every extended attribute of a file with its value.
std::map<std::string, std::string> Xattrs(const std::string& path) {
  std::map<std::string, std::string> all;
  const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return all;
  std::string names(static_cast<size_t>(size), '\0');
  EXPECT_EQ(::listxattr(path.c_str(), names.data(), names.size()), size);
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    all[name] = XattrValue(path, name.c_str()).value_or("<gone>");
  }
  return all;
}

// A POSIX ACL as the kernel keeps it in an extended attribute: a version,
// then entries (tag, permissions, id) in the order the kernel sorts them.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = ACL_UNDEFINED_ID;
};
std::string AclXattr(std::initializer_list<AclEntry> entries) {
  // The layout is little-endian, as is every host this builds for.
  static_assert(std::endian::native == std::endian::little);
  posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  std::string value(reinterpret_cast<const char*>(&header), sizeof header);
  for (const AclEntry& entry : entries) {
    posix_acl_xattr_entry raw{entry.tag, entry.perm, entry.id};
    value.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  return value;
}

// File capabilities: CAP_NET_RAW permitted and effective.
std::string NetRawCapability() {
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_NET_RAW;
  return std::string(reinterpret_cast<const char*>(&cap), XATTR_CAPS_SZ_2);
}

// Sets an attribute a test needs; the reason when this host refuses it.
std::optional<std::string> Refused(const std::string& path, const char* name,
                                   const std::string& value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return std::nullopt;
  return std::string(name) + " cannot be set here: " + std::strerror(errno);
}

// Every host name in a host directory, hidden ones included.
std::set<std::string> HostNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

struct StatOf {
  explicit StatOf(const std::string& path) { EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path; }
  struct stat st {};
};

// Runs each case with an unnamed new file and with a hidden named one.
class Replacement : public ::testing::TestWithParam<bool> {
 protected:
  Replacement() { machine.Drive('C'); }

  HostDisk& Open() {
    HostDiskOptions options;
    options.unnamed_new_files = GetParam();
    auto opened = HostDisk::Open(machine.dir(), 437, options);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    disk = std::move(*opened);
    return *disk;
  }

  std::string C(const std::string& rel) const { return machine.HostPath("C:\\") + rel; }

  // Writes `bytes` as the replacement of `name` up to the commit.
  Handle Prepare(std::string_view name, std::string_view bytes) {
    Handle handle = 0;
    FileId fresh;
    EXPECT_EQ(disk->CreateReplacement(name, Consent::kWritableOnly, handle, fresh), 0) << name;
    uint32_t moved = 0;
    EXPECT_EQ(disk->WriteFile(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), moved), 0);
    EXPECT_EQ(moved, bytes.size());
    EXPECT_EQ(disk->FlushFile(handle), 0);
    return handle;
  }

  // Replaces `name` as a run does: the new bytes in several writes, the
  // staged module's stamps, the flush and the commit.
  void Replace(std::string_view name) {
    Handle handle = 0;
    FileId fresh;
    ASSERT_EQ(disk->CreateReplacement(name, Consent::kReadOnlyToo, handle, fresh), 0) << name;
    const std::string block(40000, 'n');
    for (int i = 0; i < 5; ++i) {
      uint32_t moved = 0;
      ASSERT_EQ(disk->WriteFile(handle, block.data(), static_cast<uint32_t>(block.size()), moved),
                0);
      ASSERT_EQ(moved, block.size());
    }
    ASSERT_EQ(disk->SetFileTimes(handle, FileTimes{0x1E6F, 0x5000, 0x2C21, 0, 0x3A5C, 0xBF7D}), 0);
    ASSERT_EQ(disk->FlushFile(handle), 0);
    ASSERT_EQ(disk->CommitReplacement(handle), 0);
    EXPECT_EQ(StatOf(machine.HostPath(name)).st.st_size, 5 * block.size()) << name;
  }

  // Replaces `name` with the bytes "new" in a child process that has given
  // up the capability `cap`: 0 when the copy is in place, else the step
  // that failed (1 create, 2 write, 3 flush, 4 commit), or kCannotGiveUp.
  int ReplaceWithout(int cap, std::string_view name, Consent consent) {
    return testing::InChildWithout(cap, [&] {
      Handle handle = 0;
      FileId fresh;
      if (disk->CreateReplacement(name, consent, handle, fresh) != 0) return 1;
      uint32_t moved = 0;
      if (disk->WriteFile(handle, "new", 3, moved) != 0) return 2;
      if (disk->FlushFile(handle) != 0) {
        // As a run does: the new file goes with its handle.
        disk->CloseFile(handle);
        return 3;
      }
      return disk->CommitReplacement(handle) == 0 ? 0 : 4;
    });
  }

  std::vector<std::string> Listing(std::string_view pattern) {
    std::vector<std::string> names;
    FindRecord record;
    SearchHandle search = kNewSearch;
    if (disk->FindFirst(pattern, 0x37, record, search) != 0) return names;
    do {
      names.emplace_back(record.Name());
    } while (disk->FindNext(search, record) == 0);
    disk->FindClose(search);
    return names;
  }

  testing::TestMachine machine;
  std::unique_ptr<HostDisk> disk;
};

INSTANTIATE_TEST_SUITE_P(NewFiles, Replacement, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(Replacement, TheNewFileTakesThePlaceWithTheOldFilesAttributesOwnerAndMode) {
  machine.File("C:\\SYS\\MODA.DLL", "old bytes");
  const std::string host = C("SYS/MODA.DLL");
  ASSERT_EQ(::setxattr(host.c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0);
  ASSERT_EQ(::setxattr(host.c_str(), "user.comment", "kept", 4, 0), 0);
  ASSERT_EQ(::chmod(host.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(host.c_str(), 1234, 5678), 0);
  }
  const StatOf before(host);
  Open();

  const Handle handle = Prepare("C:\\SYS\\MODA.DLL", "new bytes, longer");
  // Until the commit the old file is all there is.
  EXPECT_EQ(machine.Read("C:\\SYS\\MODA.DLL"), "old bytes");
  EXPECT_EQ(Listing("C:\\SYS\\*.*"), (std::vector<std::string>{".", "..", "MODA.DLL"}));
  const FileTimes stamps{0x1E6F, 0x5000, 0x2C21, 0, 0x3A5C, 0xBF7D};
  ASSERT_EQ(disk->SetFileTimes(handle, stamps), 0);
  ASSERT_EQ(disk->CommitReplacement(handle), 0);

  // The stamps first: reading the bytes would move the access time.
  FindRecord record;
  SearchHandle search = kNewSearch;
  ASSERT_EQ(disk->FindFirst("C:\\SYS\\MODA.DLL", 0x01, record, search), 0);
  disk->FindClose(search);
  EXPECT_EQ(record.times, stamps);
  EXPECT_EQ(record.attributes, 0x20);
  EXPECT_EQ(machine.Read("C:\\SYS\\MODA.DLL"), "new bytes, longer");
  EXPECT_EQ(HostNames(C("SYS")), (std::set<std::string>{"MODA.DLL"}));
  const StatOf after(host);
  EXPECT_NE(after.st.st_ino, before.st.st_ino);
  EXPECT_EQ(after.st.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st.st_uid, before.st.st_uid);
  EXPECT_EQ(after.st.st_gid, before.st.st_gid);
  EXPECT_EQ(Xattr(host, "user.comment"), "kept");
  EXPECT_EQ(Xattr(host, "user.DOSATTRIB"), "0x20");
  // The handle is gone with the commit.
  EXPECT_EQ(disk->CloseFile(handle), err::kInvalidHandle);
}

TEST_P(Replacement, AReplacementNotCommittedLeavesTheOldFileAsItWas) {
  machine.File("C:\\MODB.EXE", "old");
  const StatOf before(C("MODB.EXE"));
  Open();
  const Handle handle = Prepare("C:\\MODB.EXE", "half of the new");
  ASSERT_EQ(disk->CloseFile(handle), 0);
  EXPECT_EQ(machine.Read("C:\\MODB.EXE"), "old");
  EXPECT_EQ(HostNames(C("")), (std::set<std::string>{"MODB.EXE"}));
  const StatOf after(C("MODB.EXE"));
  EXPECT_EQ(after.st.st_ino, before.st.st_ino);
  EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);

  // The same when the disk goes away with a replacement still open.
  Prepare("C:\\MODB.EXE", "also never committed");
  disk.reset();
  EXPECT_EQ(machine.Read("C:\\MODB.EXE"), "old");
  EXPECT_EQ(HostNames(C("")), (std::set<std::string>{"MODB.EXE"}));
}

TEST_P(Replacement, ACopyReachedThroughASymlinkIsReplacedWhereItLives) {
  machine.File("C:\\REAL\\DISPLAY.DLL", "old driver");
  fs::create_directories(C("LINKS"));
  fs::create_symlink("../REAL/DISPLAY.DLL", C("LINKS/DISPLAY.DLL"));
  // An absolute link resolves inside the drive as well.
  fs::create_symlink("/REAL", C("ALIAS"));
  Open();
  ASSERT_EQ(disk->CommitReplacement(Prepare("C:\\LINKS\\DISPLAY.DLL", "driver 2")), 0);
  EXPECT_TRUE(fs::is_symlink(C("LINKS/DISPLAY.DLL")));
  EXPECT_EQ(fs::read_symlink(C("LINKS/DISPLAY.DLL")), "../REAL/DISPLAY.DLL");
  EXPECT_EQ(machine.Read("C:\\REAL\\DISPLAY.DLL"), "driver 2");
  ASSERT_EQ(disk->CommitReplacement(Prepare("C:\\ALIAS\\DISPLAY.DLL", "driver 3")), 0);
  EXPECT_TRUE(fs::is_symlink(C("ALIAS")));
  EXPECT_EQ(machine.Read("C:\\REAL\\DISPLAY.DLL"), "driver 3");
  EXPECT_EQ(HostNames(C("REAL")), (std::set<std::string>{"DISPLAY.DLL"}));
  EXPECT_EQ(HostNames(C("LINKS")), (std::set<std::string>{"DISPLAY.DLL"}));
}

TEST_P(Replacement, WhatCannotBeReplacedIsRefusedBeforeAnythingIsWritten) {
  machine.File("C:\\RO.DLL", "read-only", 0x21);
  machine.File("C:\\HELD.DLL", "held");
  machine.Directory("C:\\DIR.DLL");
  Open();
  Handle handle = 0;
  FileId fresh;
  EXPECT_EQ(disk->CreateReplacement("C:\\RO.DLL", Consent::kWritableOnly, handle, fresh),
            err::kAccessDenied);
  EXPECT_EQ(disk->CreateReplacement("C:\\DIR.DLL", Consent::kWritableOnly, handle, fresh),
            err::kAccessDenied);
  EXPECT_EQ(disk->CreateReplacement("C:\\NONE.DLL", Consent::kWritableOnly, handle, fresh),
            err::kFileNotFound);
  EXPECT_EQ(disk->CreateReplacement("C:\\*.DLL", Consent::kWritableOnly, handle, fresh),
            err::kFileNotFound);
  Handle held = 0;
  ASSERT_EQ(disk->OpenFile("C:\\HELD.DLL", OpenAction::kOpenExisting, Access::kReadDenyAll, held),
            0);
  EXPECT_EQ(disk->CreateReplacement("C:\\HELD.DLL", Consent::kWritableOnly, handle, fresh),
            err::kSharingViolation);
  ASSERT_EQ(disk->CloseFile(held), 0);
  EXPECT_EQ(HostNames(C("")), (std::set<std::string>{"DIR.DLL", "HELD.DLL", "RO.DLL"}));
  EXPECT_EQ(machine.Read("C:\\RO.DLL"), "read-only");
}

TEST_P(Replacement, TheCommitRefusesAnOldFileThatChangedMeanwhile) {
  machine.File("C:\\MODA.DLL", "old").File("C:\\OTHER.DLL", "swapped in").File("C:\\RO.DLL", "ro");
  Open();
  // Another file renamed over the old one: it is not what was replaced.
  Handle handle = Prepare("C:\\MODA.DLL", "new");
  fs::rename(C("OTHER.DLL"), C("MODA.DLL"));
  EXPECT_EQ(disk->CommitReplacement(handle), err::kAccessDenied);
  EXPECT_EQ(machine.Read("C:\\MODA.DLL"), "swapped in");
  // Made read-only after the replacement was begun.
  handle = Prepare("C:\\RO.DLL", "new");
  ASSERT_EQ(disk->SetFileAttributes("C:\\RO.DLL", 0x21), 0);
  EXPECT_EQ(disk->CommitReplacement(handle), err::kAccessDenied);
  EXPECT_EQ(machine.Read("C:\\RO.DLL"), "ro");
  EXPECT_EQ(HostNames(C("")), (std::set<std::string>{"MODA.DLL", "RO.DLL"}));
}

TEST_P(Replacement, WhatAKilledRunLeftBesideACopyIsNeverSeenAndGoesWithTheNextReplacement) {
  machine.File("C:\\SYS\\MODA.DLL", "old");
  // The hidden name a run killed between the naming and the rename leaves.
  const std::string left = host::NewFileName("MODA.DLL");
  std::ofstream(C("SYS/" + left)) << "stale";
  Open();
  EXPECT_EQ(Listing("C:\\SYS\\*.*"), (std::vector<std::string>{".", "..", "MODA.DLL"}));
  Handle probe = 0;
  EXPECT_EQ(
      disk->OpenFile("C:\\SYS\\" + left, OpenAction::kOpenExisting, Access::kReadDenyAll, probe),
      err::kFileNotFound);
  ASSERT_EQ(disk->CommitReplacement(Prepare("C:\\SYS\\MODA.DLL", "new")), 0);
  EXPECT_EQ(machine.Read("C:\\SYS\\MODA.DLL"), "new");
  EXPECT_EQ(HostNames(C("SYS")), (std::set<std::string>{"MODA.DLL"}));
}

// The program removes only what it made itself: a user's file named like
// a new file, or anything at the program's own name that is not a file,
// stays as it is, and the replacement goes on beside it.
TEST_P(Replacement, AUsersOwnFileOrDirectoryNamedLikeANewFileIsLeftAlone) {
  machine.File("C:\\A\\HELLO.DLL", "old a").File("C:\\B\\HELLO.DLL", "old b");
  std::ofstream(C("A/.vexafix-HELLO.DLL.new")) << "the user's own";
  fs::create_directory(C("B/" + host::NewFileName("HELLO.DLL")));
  Open();
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(disk->CommitReplacement(Prepare("C:\\A\\HELLO.DLL", "new a")), 0);
    ASSERT_EQ(disk->CommitReplacement(Prepare("C:\\B\\HELLO.DLL", "new b")), 0);
  }
  EXPECT_EQ(machine.Read("C:\\A\\HELLO.DLL"), "new a");
  EXPECT_EQ(machine.Read("C:\\B\\HELLO.DLL"), "new b");
  EXPECT_EQ(HostNames(C("A")), (std::set<std::string>{".vexafix-HELLO.DLL.new", "HELLO.DLL"}));
  std::ifstream kept(C("A/.vexafix-HELLO.DLL.new"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own");
  EXPECT_EQ(HostNames(C("B")),
            (std::set<std::string>{host::NewFileName("HELLO.DLL"), "HELLO.DLL"}));
  EXPECT_TRUE(fs::is_directory(C("B/" + host::NewFileName("HELLO.DLL"))));
}

// --- what the new file carries ----------------------------------------------

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// A directory whose default ACL lets another user write: a new file made
// there is handed that ACL, which the copy it replaces never had.
TEST_P(Replacement, ACopyWithoutAnAclGainsNoneFromItsDirectory) {
  machine.File("C:\\SYS\\MODA.DLL", "old");
  const std::string host = C("SYS/MODA.DLL");
  ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
  if (auto why = Refused(C("SYS"), kDefaultAcl,
                         AclXattr({{ACL_USER_OBJ, 7},
                                   {ACL_USER, 7, 4321},
                                   {ACL_GROUP_OBJ, 5},
                                   {ACL_MASK, 7},
                                   {ACL_OTHER, 5}}))) {
    GTEST_SKIP() << *why;
  }
  // The directory does hand it down.
  std::ofstream(C("SYS/PROBE")) << "probe";
  ASSERT_TRUE(XattrValue(C("SYS/PROBE"), kAccessAcl)) << "no ACL inherited here";
  fs::remove(C("SYS/PROBE"));
  Open();
  Replace("C:\\SYS\\MODA.DLL");
  EXPECT_EQ(XattrValue(host, kAccessAcl), std::nullopt);
  EXPECT_EQ(StatOf(host).st.st_mode & 07777, 0644u);
  EXPECT_EQ(HostNames(C("SYS")), (std::set<std::string>{"MODA.DLL"}));
}

// A copy with an ACL of its own keeps exactly that ACL, also in a
// directory that hands down another.
TEST_P(Replacement, ACopyWithAnAclKeepsExactlyThatAcl) {
  machine.File("C:\\SYS\\MODA.DLL", "old").File("C:\\PLAIN\\MODB.DLL", "old");
  const std::string acl = AclXattr({{ACL_USER_OBJ, 6},
                                    {ACL_USER, 4, 4321},
                                    {ACL_GROUP_OBJ, 4},
                                    {ACL_GROUP, 4, 8765},
                                    {ACL_MASK, 4},
                                    {ACL_OTHER, 0}});
  for (const char* file : {"SYS/MODA.DLL", "PLAIN/MODB.DLL"}) {
    if (auto why = Refused(C(file), kAccessAcl, acl)) GTEST_SKIP() << *why;
  }
  if (auto why = Refused(C("SYS"), kDefaultAcl,
                         AclXattr({{ACL_USER_OBJ, 7},
                                   {ACL_USER, 7, 999},
                                   {ACL_GROUP_OBJ, 5},
                                   {ACL_MASK, 7},
                                   {ACL_OTHER, 5}}))) {
    GTEST_SKIP() << *why;
  }
  for (const char* file : {"SYS/MODA.DLL", "PLAIN/MODB.DLL"}) {
    SCOPED_TRACE(file);
    const std::string host = C(file);
    const auto before = XattrValue(host, kAccessAcl);
    ASSERT_TRUE(before);
    const mode_t mode = StatOf(host).st.st_mode & 07777;
    Open();
    Replace(std::string("C:\\") + (file[0] == 'S' ? "SYS\\MODA.DLL" : "PLAIN\\MODB.DLL"));
    EXPECT_EQ(XattrValue(host, kAccessAcl), before);
    EXPECT_EQ(StatOf(host).st.st_mode & 07777, mode);
  }
}

// File capabilities go with any change of owner and any write, so they
// are given after both; the owner here differs from the program's.
TEST_P(Replacement, ACopyKeepsItsFileCapabilities) {
  machine.File("C:\\BIN\\PING.EXE", "old");
  const std::string host = C("BIN/PING.EXE");
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  ASSERT_EQ(::chown(host.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
  if (auto why = Refused(host, "security.capability", NetRawCapability())) GTEST_SKIP() << *why;
  const auto before = XattrValue(host, "security.capability");
  ASSERT_TRUE(before);
  Open();
  Replace("C:\\BIN\\PING.EXE");
  EXPECT_EQ(XattrValue(host, "security.capability"), before);
  const StatOf after(host);
  EXPECT_EQ(after.st.st_uid, 1234u);
  EXPECT_EQ(after.st.st_gid, 5678u);
  EXPECT_EQ(after.st.st_mode & 07777, 0755u);
}

// A run that may not give a file capabilities (a root without
// CAP_SETFCAP, in a container) cannot carry them over: it does not put a
// new copy without them in the old one's place, but leaves the old copy as
// it was, capabilities and all, and nothing beside it.
TEST_P(Replacement, CapabilitiesThatCannotBeCarriedOverKeepTheOldCopy) {
  machine.File("C:\\BIN\\PING.EXE", "old");
  const std::string host = C("BIN/PING.EXE");
  if (auto why = Refused(host, "security.capability", NetRawCapability())) GTEST_SKIP() << *why;
  const auto before = XattrValue(host, "security.capability");
  ASSERT_TRUE(before);
  const StatOf was(host);
  Open();
  const int step = ReplaceWithout(CAP_SETFCAP, "C:\\BIN\\PING.EXE", Consent::kWritableOnly);
  if (step == testing::kCannotGiveUp) GTEST_SKIP() << "capabilities cannot be given up here";
  EXPECT_EQ(XattrValue(host, "security.capability"), before);
  if (step == 0) {
    EXPECT_EQ(machine.Read("C:\\BIN\\PING.EXE"), "new") << "replaced, capabilities and all";
  } else {
    EXPECT_EQ(step, 3) << "the new file takes the old file's attributes when it is flushed";
    EXPECT_EQ(machine.Read("C:\\BIN\\PING.EXE"), "old");
    EXPECT_EQ(StatOf(host).st.st_ino, was.st.st_ino);
  }
  EXPECT_EQ(HostNames(C("BIN")), (std::set<std::string>{"PING.EXE"}));
}

// An operator whom permission bits stop (any user but root; here a root
// without CAP_DAC_OVERRIDE) replaces a read-only copy as root does: the
// new file is given its extended attributes while it can still take them,
// and only then its read-only mode and ACL.
TEST_P(Replacement, AReadOnlyCopyIsReplacedByAnOperatorWhomPermissionBitsStop) {
  machine.File("C:\\SYS\\MODA.DLL", "old").File("C:\\SYS\\MODB.DLL", "old");
  const std::string plain = C("SYS/MODA.DLL");
  const std::string with_acl = C("SYS/MODB.DLL");
  for (const std::string& host : {plain, with_acl}) {
    if (auto why = Refused(host, "user.comment", "kept")) GTEST_SKIP() << *why;
    if (auto why = Refused(host, "user.DOSATTRIB", "0x21")) GTEST_SKIP() << *why;
  }
  ASSERT_EQ(::chmod(plain.c_str(), 0444), 0);
  const std::string acl = AclXattr(
      {{ACL_USER_OBJ, 4}, {ACL_USER, 4, 4321}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 4}});
  if (auto why = Refused(with_acl, kAccessAcl, acl)) GTEST_SKIP() << *why;
  Open();
  for (const std::string& host : {plain, with_acl}) {
    SCOPED_TRACE(host);
    const std::map<std::string, std::string> before = Xattrs(host);
    const mode_t mode = StatOf(host).st.st_mode & 07777;
    ASSERT_EQ(mode & 0222, 0u);
    const std::string name = host == plain ? "C:\\SYS\\MODA.DLL" : "C:\\SYS\\MODB.DLL";
    const int step = ReplaceWithout(CAP_DAC_OVERRIDE, name, Consent::kReadOnlyToo);
    if (step == testing::kCannotGiveUp) GTEST_SKIP() << "capabilities cannot be given up here";
    EXPECT_EQ(step, 0);
    EXPECT_EQ(machine.Read(name), "new");
    EXPECT_EQ(Xattrs(host), before);
    EXPECT_EQ(StatOf(host).st.st_mode & 07777, mode);
  }
  EXPECT_EQ(HostNames(C("SYS")), (std::set<std::string>{"MODA.DLL", "MODB.DLL"}));
}

// Every extended attribute a user or the program keeps comes along, values
// of any size and content; only the creation stamp is the new one's.
TEST_P(Replacement, ACopyKeepsEveryUserAttribute) {
  machine.File("C:\\SYS\\MODA.DLL", "old");
  const std::string host = C("SYS/MODA.DLL");
  const std::vector<std::pair<const char*, std::string>> attributes = {
      {"user.DOSATTRIB", "0x21"},
      {"user.empty", ""},
      {"user.binary", std::string("a\0b\0\xff", 5)},
      {"user.large", std::string(3000, 'L')},
      {"user.vexafix.created", "the old file's creation stamp"},
  };
  for (const auto& [name, value] : attributes) {
    if (auto why = Refused(host, name, value)) GTEST_SKIP() << *why;
  }
  ASSERT_EQ(::chmod(host.c_str(), 0444), 0);
  std::map<std::string, std::string> before = Xattrs(host);
  Open();
  Replace("C:\\SYS\\MODA.DLL");
  std::map<std::string, std::string> after = Xattrs(host);
  EXPECT_NE(after.at("user.vexafix.created"), before.at("user.vexafix.created"));
  before.erase("user.vexafix.created");
  after.erase("user.vexafix.created");
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.at("user.DOSATTRIB"), "0x21");
}

// The owner, the group and every permission bit, set-user-ID, set-group-ID
// and sticky included, which a change of owner or a write would clear.
TEST_P(Replacement, ACopyKeepsItsOwnerGroupAndEverySpecialBit) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 1234 : ::geteuid();
  const gid_t group = root ? 5678 : ::getegid();
  const std::vector<mode_t> modes = {04755, 02750, 06711, 01644, 0400, 04000};
  for (size_t i = 0; i < modes.size(); ++i) {
    machine.File("C:\\SYS\\MOD" + std::to_string(i) + ".DLL", "old");
  }
  for (size_t i = 0; i < modes.size(); ++i) {
    const std::string host = C("SYS/MOD" + std::to_string(i) + ".DLL");
    if (root) {
      ASSERT_EQ(::chown(host.c_str(), owner, group), 0);
    }
    ASSERT_EQ(::chmod(host.c_str(), modes[i]), 0);
  }
  Open();
  for (size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    Replace("C:\\SYS\\MOD" + std::to_string(i) + ".DLL");
    const StatOf after(C("SYS/MOD" + std::to_string(i) + ".DLL"));
    EXPECT_EQ(after.st.st_mode & 07777, modes[i]);
    EXPECT_EQ(after.st.st_uid, owner);
    EXPECT_EQ(after.st.st_gid, group);
  }
}

}  // namespace
}  // namespace vexa
