#include "run/startup_checks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "console/message_names.h"
#include "log/fix_log.h"
#include "run/driver.h"

namespace vexa {

namespace {

constexpr std::string_view kKernelFile = "C:\\VEXKRNL";
constexpr std::string_view kOtherSystemFile = "C:\\ZORDOS.COM";
constexpr std::string_view kDisketteStartup = "A:\\STARTUP.CMD";
constexpr std::string_view kDisketteConfig = "A:\\CONFIG.SYS";
constexpr std::string_view kStagingArea = "C:\\ZORTEMP";
constexpr std::string_view kLevelTable = "C:\\ZORTEMP\\SYSLEVEL.FIX";
constexpr std::array<int32_t, 3> kKernelDateOffsets = {52366, 52368, 52408};
constexpr std::array<std::string_view, 4> kAcceptedStamps = {"E8", "E9", "88", "89"};

// Each check needs only the first match; its search is closed at once.
bool Found(Run& run, std::string_view pattern, uint16_t mask, FindRecord& record) {
  SearchHandle search = kNewSearch;
  if (run.disk.FindFirst(pattern, mask, record, search) != 0) return false;
  run.disk.FindClose(search);
  return true;
}

bool Found(Run& run, std::string_view pattern, uint16_t mask) {
  FindRecord record;
  return Found(run, pattern, mask, record);
}

bool OpenForReading(Run& run, std::string_view name, Handle& handle) {
  return run.disk.OpenFile(name, OpenAction::kOpenExisting, Access::kReadDenyAll, handle) == 0;
}

void KernelDateProbe(Run& run) {
  Handle kernel;
  if (!OpenForReading(run, kKernelFile, kernel)) {
    Handle other;
    if (!OpenForReading(run, kOtherSystemFile, other)) ErrorExit(run, msg::kKernelDateUnreadable);
    run.disk.CloseFile(other);
    ErrorExit(run, msg::kIncorrectVersion);
  }
  // Zero at the start only: a short read keeps what the earlier reads left.
  char probe[5] = {};
  for (int32_t offset : kKernelDateOffsets) {
    uint32_t position = 0;
    uint32_t moved = 0;
    run.disk.SeekFile(kernel, offset, SeekOrigin::kStart, position);
    if (run.disk.ReadFile(kernel, probe, sizeof probe, moved) != 0) {
      run.disk.CloseFile(kernel);
      ErrorExit(run, msg::kKernelDateUnreadable);
    }
    const std::string_view stamp(probe, 2);
    for (std::string_view accepted : kAcceptedStamps) {
      if (stamp == accepted) {
        run.disk.CloseFile(kernel);
        return;
      }
    }
  }
  // The kernel stays open; the end of the run closes it.
  ErrorExit(run, msg::kKernelDateUnreadable);
}

// A ServiceTag names the fix log, so each of its characters must be able to
// stand in a file name.
bool FitsInFileName(char c) {
  const auto byte = static_cast<uint8_t>(c);
  if (byte < 0x20 || byte == 0x7F) return false;
  return std::strchr(" \"*./:<>?\\|", c) == nullptr;
}

// "VX \r" becomes "VX\r": the log is C:\FIXLOG.VX either way, and the
// tag shown in messages carries no blanks.
void DropTrailingBlanks(char (&tag)[4]) {
  size_t end = std::find(tag, tag + sizeof tag, '\r') - tag;
  while (end > 0 && tag[end - 1] == ' ') --end;
  tag[end] = '\r';
  std::fill(tag + end + 1, tag + sizeof tag, '\0');
}

void ReadServiceTag(Run& run, char (&tag)[4]) {
  FindRecord rpd;
  if (!Found(run, run.rpd_file_pattern, search::kFiles, rpd)) ErrorExit(run, msg::kRpdNotFound);
  run.disk.SelectDrive(3);
  run.disk.ChangeDirectory(kStagingArea);
  Handle file;
  if (!OpenForReading(run, rpd.Name(), file)) ErrorExit(run, msg::kRpdUnreadable);
  uint32_t position = 0;
  uint32_t moved = 0;
  run.disk.SeekFile(file, 16, SeekOrigin::kStart, position);
  const int read = run.disk.ReadFile(file, tag, sizeof tag, moved);
  run.disk.CloseFile(file);
  // A short file or one without the CR would give the log a name made of
  // whatever followed; refuse it like an unreadable file.
  if (read != 0 || !IsServiceTag(tag, moved)) ErrorExit(run, msg::kRpdUnreadable);
  DropTrailingBlanks(tag);
}

}  // namespace

// As in any name, trailing blanks do not count; a blank before another
// character would put a blank inside the log's name.
bool IsServiceTag(const char (&bytes)[4], uint32_t moved) {
  if (moved < sizeof bytes) return false;
  bool blank_seen = false;
  for (uint32_t i = 0; i < sizeof bytes; ++i) {
    if (bytes[i] == '\r') return i >= 1 && bytes[0] != ' ';
    if (bytes[i] == ' ') {
      blank_seen = true;
    } else if (blank_seen || !FitsInFileName(bytes[i])) {
      return false;
    }
  }
  return false;
}

void DetectDisplay(Run& run) {
  const MachineInfo& machine = run.platform.machine;
  DisplayCodes& codes = run.display;
  codes.adapter_type = machine.adapter_type;
  codes.display_type = machine.display_type;
  codes.adapter_memory = machine.adapter_memory;
  codes.machine_model = machine.machine_model;
  codes.machine_submodel = machine.machine_model == 0xFC ? machine.machine_submodel : 0;

  const uint8_t sub = codes.machine_submodel;
  const bool class_a =
      codes.machine_model == 0xFC && (sub == 0 || sub == 1 || sub == 2 || sub == 6 || sub == 9);
  const uint32_t memory_field = (codes.adapter_memory >> 8) & 0xFFFF;
  char letter = ' ';
  if (class_a) {
    switch (codes.adapter_type) {
      case 3:
        letter = 'V';
        break;
      case 2:
        letter = (memory_field == 0x0100 || codes.display_type == 1) ? 'C' : 'E';
        break;
      case 1:
        letter = 'C';
        break;
      default:
        break;
    }
  } else {
    letter =
        (codes.adapter_type == 7 && memory_field == 0x1000 && codes.display_type == 9) ? 'B' : 'V';
  }
  run.display_driver_name[3] = letter;
}

bool ScanDisketteConfig(Run& run) {
  Handle file;
  if (!OpenForReading(run, kDisketteConfig, file)) return false;
  uint32_t size = 0;
  uint32_t position = 0;
  // A file whose end cannot be reached (4 GiB and more) cannot be examined
  // whole, and a file that is not examined whole does not pass.
  if (run.disk.SeekFile(file, 0, SeekOrigin::kEnd, size) != 0 ||
      run.disk.SeekFile(file, 0, SeekOrigin::kStart, position) != 0) {
    run.disk.CloseFile(file);
    return false;
  }
  // The whole file is examined, however long, one block at a time: a drive
  // named past the first 64 KiB must fail the check as surely as one near
  // the start, and a large file must not be held in memory whole.
  const uint32_t block_size = std::clamp<uint32_t>(size, 1, kConfigScanBlock);
  std::byte* block = run.platform.memory.AllocateBlock(block_size);
  if (block == nullptr) {
    run.disk.CloseFile(file);
    return false;
  }
  const auto* text = reinterpret_cast<const uint8_t*>(block);
  // The last byte is never examined, nor anything after the first zero
  // byte; a shorter read leaves the rest unread, as if it were zero.
  const uint32_t examined = size == 0 ? 0 : size - 1;
  uint8_t previous = 0;  // the byte before, upper-cased; none at the start
  bool ended = false;
  bool read_failed = false;
  bool names_hard_disk = false;
  for (uint32_t done = 0; done < size && !ended;) {
    const uint32_t count = std::min(size - done, block_size);
    uint32_t moved = 0;
    if (run.disk.ReadFile(file, block, count, moved) != 0) {
      read_failed = true;
      break;
    }
    ended = moved < count;
    for (uint32_t i = 0; i < moved && done + i < examined; ++i) {
      uint8_t byte = text[i];
      if (byte == 0) {
        ended = true;
        break;
      }
      if (byte >= 'a' && byte <= 'z') byte -= 0x20;
      if (byte == ':' && previous >= 'C' && previous <= 'Z') {
        names_hard_disk = true;
        ended = true;
        break;
      }
      previous = byte;
    }
    done += count;
  }
  run.disk.CloseFile(file);
  run.platform.memory.FreeBlock(block);
  return !read_failed && !names_hard_disk;
}

void StartUpChecks(Run& run) {
  KernelDateProbe(run);
  run.rpd_file_pattern = "C:\\ZORTEMP\\XR*.*";
  run.rpd_diskette_pattern = "A:\\XR*.001";
  if (Found(run, kDisketteStartup, search::kAllFiles)) BoxErrorExit(run, msg::kStartupCmdBox);
  if (Found(run, kDisketteConfig, search::kAllFiles) && !ScanDisketteConfig(run)) {
    BoxErrorExit(run, msg::kConfigSysBox);
  }
  char tag[4] = {};
  ReadServiceTag(run, tag);
  NameFixLog(run, std::string_view(tag, sizeof tag));
  if (!Found(run, kLevelTable, search::kFiles)) ErrorExit(run, msg::kSysLevelFixNotFound);
}

}  // namespace vexa
