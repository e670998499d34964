// --undo: puts back what the last run on the machine changed, from what it
// kept, and says line by line what it did.
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/codepage.h"
#include "platform/host_disk.h"
#include "platform/host_names.h"
#include "platform/machine.h"
#include "run/modes.h"

namespace vexa {

namespace {

// Paths as the program names them, in the code page, shown on a UTF-8
// terminal.
class PathText {
 public:
  explicit PathText(uint16_t codepage) : codepage_(codepage) {
    if (codepage_ == 932) ready_ = from_page_.Open("UTF-8", "CP932");
  }
  std::string operator()(const std::string& path) const {
    if (codepage_ != 932) return Utf8FromCp437(path);
    if (ready_) {
      if (auto text = from_page_(path)) return ShowableText(*text);
    }
    return ShowableText(path);
  }

 private:
  uint16_t codepage_;
  host::Converter from_page_;
  bool ready_ = false;
};

std::string LocalTimeText(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm local{};
  char text[32] = "an unknown time";
  if (::localtime_r(&when, &local) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  }
  return text;
}

std::string NoteLine(const UndoNote& note, const std::string& path) {
  switch (note.kind) {
    case UndoNote::Kind::kRestored:
      return "Restored " + path;
    case UndoNote::Kind::kRestoredChanged:
      return "Restored " + path + " (it had changed since the run)";
    case UndoNote::Kind::kLeftChanged:
      return "Left " + path + " as it is: it has changed since the run (--force restores it)";
    case UndoNote::Kind::kNotKept:
      return "Cannot restore " + path +
             ": the run kept no old copy of it, as its drive needed the room for the new copies";
    case UndoNote::Kind::kKeepFailed:
      return "Cannot restore " + path + ": the run could not keep its old copy";
    case UndoNote::Kind::kKeptGone:
      return "Cannot restore " + path + ": the old copy the run kept of it is gone";
    case UndoNote::Kind::kUnreachable:
      return "Cannot reach " + path + " now (" + note.detail + ")";
    case UndoNote::Kind::kFailed:
      return "Could not restore " + path + " (" + note.detail + ")";
  }
  return path;
}

}  // namespace

int RunUndoMode(const CommandLine& line) {
  auto machine = LoadMachineInfo(line.machine_dir);
  if (!machine) return FailLine(machine.error());
  auto disk = HostDisk::Open(line.machine_dir, machine->codepage);
  if (!disk) return FailLine(disk.error());
  const PathText shown(machine->codepage);

  UndoListener listener;
  listener.found = [&](const UndoResult& run) {
    const std::string when = LocalTimeText(run.started);
    if (run.exit_code) {
      std::printf("Undoing the run of %s, which ended with exit code %d.\n", when.c_str(),
                  *run.exit_code);
    } else {
      std::printf(
          "Undoing the run of %s, which was interrupted: what it changed before it "
          "stopped is put back.\n",
          when.c_str());
    }
  };
  size_t left = 0;    // changed since the run: --force restores them
  size_t missed = 0;  // not reached, or failed: another undo tries again
  listener.tell = [&](const UndoNote& note) {
    if (note.kind == UndoNote::Kind::kLeftChanged) ++left;
    if (note.kind == UndoNote::Kind::kUnreachable || note.kind == UndoNote::Kind::kFailed) {
      ++missed;
    }
    std::printf("%s\n", NoteLine(note, shown(note.path)).c_str());
  };
  const UndoResult result = (*disk)->UndoLastRun(line.force, listener);
  std::fflush(stdout);
  if (!result.found) {
    if (!result.problem.empty()) {
      return FailLine("cannot read what the last run kept (" + line.machine_dir +
                      "/.vexafix-undo): " + result.problem);
    }
    return FailLine("nothing to undo in " + line.machine_dir +
                    ": no run has kept what it changed since the last undo");
  }
  const auto files = [](size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
  };
  if (result.not_restored == 0) {
    std::printf(
        "Restored %s: the drives are as they were before the run, apart from its fix log "
        "and the staging area it removed.\n",
        files(result.restored).c_str());
  } else {
    std::printf("Restored %s; %s not restored.\n", files(result.restored).c_str(),
                files(result.not_restored).c_str());
    if (left != 0) {
      std::printf("vexafix --undo --force restores the %s left as %s.\n", files(left).c_str(),
                  left == 1 ? "it is" : "they are");
    }
    if (missed != 0) {
      std::printf("Another vexafix --undo tries again the %s it could not %s.\n",
                  files(missed).c_str(), "reach or restore");
    }
  }
  std::fflush(stdout);
  if (!result.problem.empty()) {
    return FailLine("cannot write again what is left to undo (" + line.machine_dir +
                    "/.vexafix-undo): " + result.problem);
  }
  return result.not_restored == 0 ? 0 : 1;
}

}  // namespace vexa
