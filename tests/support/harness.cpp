/*
 * Runs the program inside the test process on a machine directory, then gives back its screen as
 * text that a test can compare. Run puts together the disk, country and platform for one run;
 * RunKilledMidway does the same in a forked child and kills it, leaving what it wrote in the
 * directory for the parent to inspect.
 */
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/platform.h"
#include "run/driver.h"

namespace vexa::testing {

int Harness::Run() {
  auto info = LoadMachineInfo(machine_.dir());
  if (!info) throw std::runtime_error(info.error());
  std::unique_ptr<HostDisk> host;
  std::unique_ptr<FaultInjectingDisk> fault_disk;
  // An override replaces the whole disk stack: the fault hooks are not installed and FinishKeeping
  // is not called.
  Disk* disk = disk_override;
  if (disk == nullptr) {
    auto opened = HostDisk::Open(machine_.dir(), info->codepage, disk_options);
    if (!opened) throw std::runtime_error(opened.error());
    host = std::move(*opened);
    disk = host.get();
    if (faults) {
      fault_disk = std::make_unique<FaultInjectingDisk>(*host);
      faults(*fault_disk);
      disk = fault_disk.get();
    }
  }
  CodePageCountry country(info->codepage);
  Platform platform{screen, keys_override ? *keys_override : keys,          display, *disk, memory,
                    clock,  country_override ? *country_override : country, *info};
  const int code = RunProgram(platform, options);
  // As main() ends a run: one that kept anything for an undo says so.
  if (host) host->FinishKeeping(code);
  return code;
}

void Harness::RunKilledMidway(
    std::function<void(FaultInjectingDisk&, std::function<void()> ready)> hooks) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Set in the child only, so the parent's own hooks stay as they were. The ready call just
    // writes a byte and returns; a hook that must stop the run at that point has to block
    // afterwards.
    faults = [&](FaultInjectingDisk& disk) {
      hooks(disk, [&] { (void)!::write(ready[1], "k", 1); });
    };
    // No exception may unwind into the child's copy of the test runner.
    try {
      Run();
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the byte comes, or gives 0 once the child has exited. That end of file needs the
  // parent's write end closed first.
  const bool signalled = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaped before the signalled check, which may return early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(signalled) << "the run ended before the moment to kill it came";
  ASSERT_TRUE(WIFSIGNALED(status));
}

std::string Harness::RowText(int row) const {
  std::string text = Utf8FromCp437(screen.RowText(row));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Harness::ScreenText() const {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    // Blank rows stay as empty lines, so line n is row n.
    if (row) text += '\n';
    text += RowText(row);
  }
  return text;
}

// Takes raw code page 437 rows split by newlines: "AB  \nC" gives "AB\nC". Rows past kRows are
// dropped.
std::string Harness::Readable(const std::string& screen_text) {
  std::string text;
  size_t start = 0;
  for (int row = 0; row < kRows && start <= screen_text.size(); ++row) {
    const size_t end = std::min(screen_text.find('\n', start), screen_text.size());
    std::string line = Utf8FromCp437(screen_text.substr(start, end - start));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (row) text += '\n';
    text += line;
    start = end + 1;
  }
  return text;
}

std::string Harness::Attrs(int row, int column, int count) const {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Two digits and the terminator fit; attributes 0x07 and 0x1F give "07 1F".
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", At(row, column + i).attr);
    if (i) out += ' ';
    out += hex;
  }
  return out;
}

}  // namespace vexa::testing
