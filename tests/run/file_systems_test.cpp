// Whole runs on drives whose file systems keep no extended attributes:
// exFAT and FAT through FUSE, and ramfs. There "not supported" means "none
// stored": a file is read-only when the file system keeps its write bits
// off, and nothing else is kept. Each run must replace every copy with the
// staged bytes and stamps, leave nothing beside a copy, keep a read-only
// copy read-only, update a service level file in place, and leave the
// machine ready for the next run, which must work as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/host_replacement.h"
#include "platform/host_stamps.h"
#include "tests/support/harness.h"
#include "tests/support/log_records.h"
#include "tests/support/machines.h"
#include "tests/support/mounts.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

enum class Kind { kExfat, kFat, kRamfs };

struct FileSystemCase {
  const char* name;
  Kind kind;
  // Drive C: (staging area, fix log, kernel) on such a file system too,
  // besides drive D:. Not on FAT through FUSE: that driver cannot add to
  // the end of a file it did not just write, so the fix log would take no
  // records there.
  bool drive_c_too;
  // FAT through FUSE keeps no last access: it shows the last write.
  bool access_kept = true;
};

const FileSystemCase kCases[] = {
    {"Exfat", Kind::kExfat, true},
    {"Fat", Kind::kFat, false, false},
    {"Ramfs", Kind::kRamfs, true},
};

void PrintTo(const FileSystemCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr size_t kImageBytes = 4 * 1024 * 1024;
const std::string kLevelPath = "D:\\APPS\\SYSLEVEL.APP";
const std::string kReadOnlyCopy = "D:\\RO\\MODA.DLL";
const std::string kCopies[] = {"C:\\VEXA\\MODA.DLL", "D:\\MODA.DLL", kReadOnlyCopy,
                               "D:\\TOOLS\\MODA.DLL"};
const std::string kCompleted =
    "\r\n--------------------------------\r\nZOR Remedial Patchwork Completed\r\n"
    "--------------------------------\r\n\x1a" +
    std::string(1, '\0');
const std::string kStamp("\xfe\0", 2);

// A SYSLEVEL.FIX whose one record, of kind L, names the file.
std::string LevelTable(std::string_view path) {
  std::string record(131, '\0');
  record[0] = 0x10;
  record[1] = 0x50;
  record.replace(3, path.size(), path);
  return record;
}

// A service level file whose header points at its level record, at offset
// 40: the product, then the current and the previous level.
std::string LevelFile(std::string_view levels) {
  std::string file(40, '\0');
  file[0] = file[1] = '\xff';
  file.replace(2, 8, "SYSLEVEL");
  file[33] = 40;
  return file + "VEXA110" + std::string(levels) + std::string(120, '.');
}

// A module of several blocks whose last one is partial, so that the new
// file grows by writes at its end.
std::string Module(char seed) {
  std::string bytes;
  for (int i = 0; bytes.size() < 20000; ++i) bytes += std::to_string(i * 7919) + seed;
  return bytes;
}

std::string Parent(std::string_view path) {
  return std::string(path.substr(0, path.rfind('\\')));
}

// Every host name in the directory of a drive path, hidden ones included.
std::set<std::string> NamesBeside(const TestMachine& machine, std::string_view path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(machine.HostPath(Parent(path)))) {
    names.insert(entry.path().filename());
  }
  return names;
}

// A file's bytes, read without setting its last access: the test's own
// reads must not change the stamps it compares.
std::string ReadLeavingAccessTime(const TestMachine& machine, std::string_view path) {
  std::string bytes;
  const int fd = ::open(machine.HostPath(path).c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return bytes;
  char block[65536];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, got);
  ::close(fd);
  return bytes;
}

struct statx StatxOf(const TestMachine& machine, std::string_view path) {
  struct statx st {};
  EXPECT_EQ(
      ::statx(AT_FDCWD, machine.HostPath(path).c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st), 0)
      << path;
  return st;
}

class FileSystems : public ::testing::TestWithParam<FileSystemCase> {
 protected:
  bool Mount(char drive) {
    const std::string dir = machine.HostPath(std::string(1, drive) + ":");
    switch (GetParam().kind) {
      case Kind::kExfat:
        return mounts.FuseExfat(dir, kImageBytes);
      case Kind::kFat:
        return mounts.FuseFat(dir, kImageBytes);
      case Kind::kRamfs:
        return mounts.Ramfs(dir);
    }
    return false;
  }

  // The module staged in VEX, with stamps of its own that its copies must
  // take, and a delivery whose new level is `level`.
  void Stage(char seed, const std::string& level) {
    staged = Module(seed);
    machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", staged);
    // A last access later than every other stamp, which no read moves
    // (relatime), so the copies must show it.
    const timespec times[2] = {{LocalTime(2099, 1, 2, 3, 4, 6), 0},
                               {LocalTime(2003, 4, 5, 6, 7, 8), 0}};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, machine.HostPath("C:\\ZORTEMP\\VEX\\MODA.DLL").c_str(), times, 0), 0);
    staged_times = Look(machine, "C:\\ZORTEMP\\VEX\\MODA.DLL").times;
    machine.File("C:\\ZORTEMP\\X" + level + ".001", RpdFile("L10"));
    machine.File("C:\\ZORTEMP\\SYSLEVEL.FIX", LevelTable(kLevelPath));
  }

  // What each copy is before a run.
  void TakeStock() {
    for (const std::string& path : kCopies) {
      inodes[path] = StatxOf(machine, path).stx_ino;
      attributes[path] = Look(machine, path).attributes;
      beside[path] = NamesBeside(machine, path);
    }
  }

  // The log records of one run: C:'s copy, then D:'s in the inventory's
  // order, the read-only one put to the operator where it is read-only.
  std::string Records() const {
    std::string records = DriveHeader('C') + ModuleLine("MODA.DLL") +
                          Replaced("C:\\VEXA\\MODA.DLL") + Count(1) + DriveHeader('D') +
                          ModuleLine("MODA.DLL") + Replaced("D:\\MODA.DLL");
    if (read_only) records += "The following READ-ONLY file was found.\r\n";
    return records + Replaced(kReadOnlyCopy) + Replaced("D:\\TOOLS\\MODA.DLL") + Count(3);
  }

  // One whole run: both drives, no bypass, the read-only copy let replace.
  // `meanwhile` changes the machine after its copies were taken stock of.
  int Execute(const std::function<void()>& meanwhile = {}) {
    TakeStock();
    if (meanwhile) meanwhile();
    Harness h(machine);
    h.keys.Type(kToReplacement).Type(kNoBypass).Type("yy").Type(kNoBypass);
    if (read_only) h.keys.Type("yy");
    h.keys.Type("\r\r");
    return h.Run();
  }

  // Each copy is a new file holding the staged bytes, with the staged
  // stamps and its own attributes, and nothing is left beside it.
  void ExpectReplaced() {
    for (const std::string& path : kCopies) {
      SCOPED_TRACE(path);
      // Stamps first: a FUSE driver may set the last access at any read.
      const FindRecord found = Look(machine, path);
      const struct statx st = StatxOf(machine, path);
      EXPECT_EQ(ReadLeavingAccessTime(machine, path), staged);
      EXPECT_NE(st.stx_ino, inodes.at(path));
      EXPECT_EQ(found.attributes, attributes.at(path));
      EXPECT_EQ(found.times.write_date, staged_times.write_date);
      EXPECT_EQ(found.times.write_time, staged_times.write_time);
      const bool mounted = path.starts_with("D:") || GetParam().drive_c_too;
      const bool access_kept = GetParam().access_kept || !mounted;
      EXPECT_EQ(found.times.access_date,
                access_kept ? staged_times.access_date : staged_times.write_date);
      EXPECT_EQ(found.times.access_time,
                access_kept ? staged_times.access_time : staged_times.write_time);
      // Where no stamp of the program's own can be kept: the file
      // system's birth time, or else the last write.
      FileTimes creation = staged_times;
      if (mounted && (st.stx_mask & STATX_BTIME)) {
        host::ToDos(st.stx_btime.tv_sec, creation.creation_date, creation.creation_time);
      } else if (mounted) {
        creation.creation_date = found.times.write_date;
        creation.creation_time = found.times.write_time;
      }
      EXPECT_EQ(found.times.creation_date, creation.creation_date);
      EXPECT_EQ(found.times.creation_time, creation.creation_time);
      EXPECT_EQ(NamesBeside(machine, path), beside.at(path));
    }
    if (read_only) {
      EXPECT_EQ(StatxOf(machine, kReadOnlyCopy).stx_mode & 0222, 0u) << "writable to host tools";
    }
  }

  // The level file took the new level in place, and is read-only where the
  // file system keeps write bits.
  void ExpectLevel(const std::string& levels) {
    EXPECT_EQ(machine.Read(kLevelPath), LevelFile(levels));
    const struct statx st = StatxOf(machine, kLevelPath);
    EXPECT_EQ(st.stx_ino, level_inode);
    EXPECT_EQ((st.stx_mode & 0222) == 0, read_only);
    EXPECT_EQ(Look(machine, kLevelPath).attributes, read_only ? 0x21 : 0x20);
    EXPECT_EQ(NamesBeside(machine, kLevelPath), level_beside);
  }

  TestMachine machine;
  Mounts mounts;  // after the machine: unmounted before it is removed
  std::string staged;
  FileTimes staged_times;
  // Whether the file system keeps write bits off (the copy kReadOnlyCopy
  // is then read-only).
  bool read_only = false;
  ino_t level_inode = 0;
  std::set<std::string> level_beside;
  std::map<std::string, ino_t> inodes;
  std::map<std::string, uint16_t> attributes;
  std::map<std::string, std::set<std::string>> beside;
};

TEST_P(FileSystems, EveryCopyIsReplacedAndTheLevelUpdatedRunAfterRun) {
  machine.Drive('C').Drive('D');
  if (GetParam().drive_c_too && !Mount('C')) GTEST_SKIP() << mounts.why();
  if (!Mount('D')) GTEST_SKIP() << mounts.why();
  BuildPassingMachine(machine);
  const std::string log_before = "FIX LOG of the runs before this one\r\n";
  machine.File("C:\\FIXLOG.L10", log_before);
  machine.File(kLevelPath, LevelFile("XR10400_XR10300_"));
  level_inode = StatxOf(machine, kLevelPath).stx_ino;
  level_beside = NamesBeside(machine, kLevelPath);
  for (const std::string& path : kCopies) {
    machine.File(path, "old " + path);
    const timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, machine.HostPath(path).c_str(), times, 0), 0);
  }
  // Without its write bits where the file system keeps them (ramfs);
  // FUSE FAT refuses the change and FUSE exFAT shows every file writable.
  (void)::chmod(machine.HostPath(kReadOnlyCopy).c_str(), 0444);
  read_only = (StatxOf(machine, kReadOnlyCopy).stx_mode & 0222) == 0;
  EXPECT_EQ(read_only, GetParam().kind == Kind::kRamfs);
  EXPECT_EQ(Look(machine, kReadOnlyCopy).attributes, read_only ? 0x21 : 0x20);

  Stage('a', "R10501_");
  ASSERT_EQ(Execute(), 0);
  std::string log = log_before + Records() + kCompleted;
  log.replace(0, 2, kStamp);
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), log);
  ExpectReplaced();
  ExpectLevel("XR10501_XR10400_");
  EXPECT_TRUE(fs::is_empty(machine.HostPath("C:\\ZORTEMP")));

  // The next delivery, over what the first left and the new file a killed
  // run would have left beside a copy, which goes.
  Stage('b', "R10502_");
  ASSERT_EQ(Execute([&] {
              machine.File("D:\\TOOLS\\" + host::NewFileName("MODA.DLL"), "half a module");
            }),
            0);
  log += Records() + kCompleted;
  log.replace(0, 2, kStamp);
  EXPECT_EQ(machine.Read("C:\\FIXLOG.L10"), log);
  ExpectReplaced();
  ExpectLevel("XR10502_XR10501_");
  EXPECT_TRUE(fs::is_empty(machine.HostPath("C:\\ZORTEMP")));
}

INSTANTIATE_TEST_SUITE_P(WithoutExtendedAttributes, FileSystems, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vexa::testing
