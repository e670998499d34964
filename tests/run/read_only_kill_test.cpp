// A whole run killed at every host call of the replacement of a read-only
// copy the operator let replace, one run per call: whenever the process
// ends, the copy is the old file or the new one, whole and read-only, its
// other name outside the inventory keeps the old file, and the next run
// puts the new copy in place and leaves nothing beside it. Run by root and
// by an operator whom permission bits stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/host_calls.h"
#include "platform/host_replacement.h"
#include "tests/support/harness.h"
#include "tests/support/machines.h"
#include "tests/support/privileges.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCopy = "C:\\A\\MODA.DLL";
// The same file under a second name, in a hidden directory the inventory
// leaves out.
const std::string kOtherName = "C:\\HID\\MODA.DLL";
// A writable copy that the inventory finds first: it is put in place
// before the operator is asked about the read-only one.
const std::string kWritableCopy = "C:\\MODA.DLL";
const std::string kOld = "the old module, read-only";
const std::string kNew = "the staged module, a little longer than the old one";
// The install question, the title screen, no bypass, the read-only
// question (yes, and sure), the completion box and the final instructions.
const std::string kKeys = std::string(kToReplacement) + std::string(kNoBypass) + "yy\r\r";

// The child's countdown: the observer of host calls is a plain function.
struct Countdown {
  bool armed = false;
  long left = 0;
  int report = -1;  // where the child names the call it was killed at
} countdown;

void KillWhenDue(const char* call) {
  if (!countdown.armed || countdown.left-- > 0) return;
  (void)!::write(countdown.report, call, std::strlen(call));
  ::raise(SIGKILL);
}

struct Outcome {
  bool killed = false;
  std::string call;  // the host call the child was killed before
  int exit_code = -1;
};

void BuildMachine(TestMachine& machine) {
  BuildPassingMachine(machine);
  machine.File("C:\\ZORTEMP\\VEX\\MODA.DLL", kNew);
  machine.File(kCopy, kOld, 0x21);
  machine.File(kWritableCopy, "the old writable copy");
  machine.Directory("C:\\HID", 0x12);
  fs::create_hard_link(machine.HostPath(kCopy), machine.HostPath(kOtherName));
}

// Who runs the installer: root, or an operator whom permission bits stop
// (a root without CAP_DAC_OVERRIDE, which any other user also lacks).
struct Road {
  bool unnamed;
  bool bounded;
};

// Runs the installer in a child process that kills itself before the
// `calls`-th host call (from 0) after the replacement of the read-only
// copy began, unless that replacement is in place by then.
Outcome RunKilledAt(TestMachine& machine, Road road, long calls) {
  Outcome outcome;
  int report[2];
  if (::pipe(report) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return outcome;
  }
  if (child == 0) {
    ::close(report[0]);
    if (road.bounded && !GiveUp(CAP_DAC_OVERRIDE)) ::_exit(kCannotGiveUp);
    countdown = Countdown{false, calls, report[1]};
    bool in_place = false;
    Harness h(machine);
    h.disk_options.unnamed_new_files = road.unnamed;
    h.keys.Type(kKeys);
    h.faults = [&](FaultInjectingDisk& disk) {
      disk.on_create_replacement = [](const std::string& name) {
        if (name == kCopy) countdown.armed = true;
        return 0;
      };
      disk.after_commit = [&](const std::string& name, int result) {
        if (name != kCopy) return;
        countdown.armed = false;
        in_place = result == 0;
      };
    };
    host::os::ObserveCalls(KillWhenDue);
    int code = 100;
    try {
      code = h.Run();
    } catch (...) {
    }
    ::_exit(code == 0 && in_place ? 0 : code == 0 ? 101 : code);
  }
  ::close(report[1]);
  char name[64];
  ssize_t got = 0;
  for (ssize_t n; (n = ::read(report[0], name + got, sizeof name - got)) > 0;) got += n;
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return outcome;
  }
  outcome.call.assign(name, static_cast<size_t>(got));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the run died of another signal";
    outcome.killed = true;
  } else {
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

std::string Xattr(const std::string& path, const char* name) {
  char value[256];
  const ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
  return len < 0 ? "<none>" : std::string(value, static_cast<size_t>(len));
}

std::set<std::string> HostNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Read-only exactly as the copy was made: the DOS attributes in their
// attribute and no write bit for host tools.
void ExpectReadOnly(const TestMachine& machine, const std::string& path, mode_t mode) {
  const std::string host = machine.HostPath(path);
  EXPECT_EQ(Xattr(host, "user.DOSATTRIB"), "0x21") << path;
  EXPECT_EQ(StatOf(host).st_mode & 07777, mode) << path;
}

class KilledReplacement : public ::testing::TestWithParam<Road> {};

INSTANTIATE_TEST_SUITE_P(Roads, KilledReplacement,
                         ::testing::Values(Road{true, false}, Road{false, false}, Road{true, true},
                                           Road{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.unnamed ? "Unnamed" : "Named") +
                                  (info.param.bounded ? "ByABoundedOperator" : "ByRoot");
                         });

TEST_P(KilledReplacement, AReadOnlyCopyKilledAtAnyHostCallStaysWholeAndReadOnly) {
  const Road road = GetParam();
  const bool unnamed = road.unnamed;
  const std::string left_behind = host::NewFileName("MODA.DLL");
  long kills = 0;
  for (long calls = 0;; ++calls) {
    ASSERT_LT(calls, 2000) << "the replacement never ended";
    TestMachine machine;
    BuildMachine(machine);
    const std::string copy = machine.HostPath(kCopy);
    const std::string other = machine.HostPath(kOtherName);
    const struct stat before = StatOf(copy);
    const mode_t mode = before.st_mode & 07777;
    ASSERT_EQ(mode & 0222, 0u);

    const Outcome outcome = RunKilledAt(machine, road, calls);
    if (outcome.exit_code == kCannotGiveUp) GTEST_SKIP() << "capabilities cannot be given up here";
    SCOPED_TRACE("killed before host call " + std::to_string(calls) + " of the replacement (" +
                 (outcome.killed ? outcome.call : "not killed") + ")");
    if (!outcome.killed) {
      ASSERT_EQ(outcome.exit_code, 0) << "the run did not put the copy in place";
    }
    // The copy is the old file or the new one, never a mix, never missing,
    // and read-only at every moment.
    const std::string bytes = machine.Read(kCopy);
    EXPECT_TRUE(bytes == kOld || bytes == kNew) << bytes;
    if (!outcome.killed) {
      EXPECT_EQ(bytes, kNew);
    }
    ExpectReadOnly(machine, kCopy, mode);
    // Its other name is the old file, untouched.
    EXPECT_EQ(machine.Read(kOtherName), kOld);
    ExpectReadOnly(machine, kOtherName, mode);
    EXPECT_EQ(StatOf(other).st_ino, before.st_ino);
    EXPECT_EQ(HostNames(machine.HostPath("C:\\HID")), std::set<std::string>{"MODA.DLL"});
    // Nothing beside the copy but the program's own new file, which the
    // next run removes. An unnamed new file gets that name only for the
    // rename, the one step Linux cannot do in one call.
    std::set<std::string> beside = HostNames(machine.HostPath("C:\\A"));
    const bool may_leave = !unnamed || outcome.call == "renameat";
    if (outcome.killed && may_leave) beside.erase(left_behind);
    EXPECT_EQ(beside, std::set<std::string>{"MODA.DLL"});
    if (!outcome.killed) break;
    ++kills;

    const auto next_run = [&] {
      Harness next(machine);
      next.disk_options.unnamed_new_files = unnamed;
      next.keys.Type(kKeys);
      try {
        return next.Run();
      } catch (...) {
        return 100;
      }
    };
    ASSERT_EQ(road.bounded ? InChildWithout(CAP_DAC_OVERRIDE, next_run) : next_run(), 0);
    EXPECT_EQ(machine.Read(kCopy), kNew);
    ExpectReadOnly(machine, kCopy, mode);
    EXPECT_EQ(machine.Read(kWritableCopy), kNew);
    EXPECT_EQ(HostNames(machine.HostPath("C:\\A")), std::set<std::string>{"MODA.DLL"});
    EXPECT_EQ(machine.Read(kOtherName), kOld);
    ExpectReadOnly(machine, kOtherName, mode);
    if (HasFailure()) break;  // one broken moment is enough to show
  }
  // A kill at every call of the replacement, from its first lookup to the
  // rename that puts it in place.
  EXPECT_GT(kills, 10);
  RecordProperty("kills", static_cast<int>(kills));
}

}  // namespace
}  // namespace vexa::testing
