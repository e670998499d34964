// The state of one run of the installer: everything the phases share, owned
// by one object so that a process (a test) can hold many complete runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "console/colours.h"
#include "platform/console.h"
#include "platform/disk.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/progress_disk.h"
#include "run/run_events.h"
#include "text/text_tables.h"

namespace vexa {

// Thrown by ExitProgram; unwinds the run to RunProgram, which returns the code.
struct ProgramExit {
  int code;
};

// The seven insertion texts %1 to %7.
using InsertionTable = std::array<std::string, 7>;
namespace insert {
inline constexpr size_t kDrive = 0;    // %1, the drive being processed
inline constexpr size_t kCount = 1;    // %2, copies replaced
inline constexpr size_t kStaging = 2;  // %3, the staging subdirectory
inline constexpr size_t kBypass = 3;   // %4, the bypassed directory
inline constexpr size_t kTag = 4;      // %5, the ServiceTag
inline constexpr size_t kModule = 5;   // %6, the module name, padded
inline constexpr size_t kTarget = 6;   // %7, a copy's or a file's path
}  // namespace insert

inline constexpr size_t kMessageBufferSize = 1500;

struct DisplayCodes {
  uint16_t adapter_type = 0;
  uint16_t display_type = 0;
  uint32_t adapter_memory = 0;
  uint8_t machine_model = 0;
  uint8_t machine_submodel = 0;
};

struct Run {
  explicit Run(Platform& p)
      : platform(p),
        screen(p.screen),
        disk(progress_disk),
        console(p.screen, p.keys, p.display, p.clock,
                [this](uint8_t byte) { return IsLeadByte(*this, byte); }),
        progress_disk(p.disk, console),
        inventory(p.memory) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Platform& platform;
  Screen& screen;
  // The platform's disk, each call of which is also a moment to bring the
  // terminal up to date (progress_disk).
  Disk& disk;
  Console console;
  ProgressDisk progress_disk;

  // Who watches the run; nobody unless a way of running asks for it.
  RunEvents quiet;
  RunEvents* events = &quiet;

  // Console dialogue.
  InsertionTable insertions{"C", "", "", "", "", "", ""};
  // The catalog message last shown on the screen: what the run asks, when
  // it waits.
  int last_message = -1;
  // The finished text of the last message retrieved; box highlighting reads
  // its top border from here.
  std::string message_buffer;
  ColourScheme scheme;
  uint8_t answer_code = 2;

  // Text handling.
  TextTables text;

  // Run control.
  CursorShape saved_cursor_shape;
  DisplayCodes display;
  std::string display_driver_name = "ZOR GA.DLL";
  // One to three characters once read; insertion %5.
  std::string service_tag;
  std::string rpd_file_pattern;
  std::string rpd_diskette_pattern;

  // Fix log.
  std::string fix_log_name = "C:\\FIXLOG.   ";
  bool fix_log_open = false;
  Handle fix_log_handle = 0;
  bool source_error_flag = false;
  bool target_error_flag = false;
  bool errors_logged_flag = false;
  // A write to the log was cut short by a full drive; what to do then.
  bool fix_log_full = false;
  std::function<void()> on_log_full;

  // Module replacement.
  char current_drive = 'C';
  std::string declined_drives;
  std::string bypass_path;
  // The bypassed directory itself, however the inventory reaches it.
  FileId bypass_id;
  // "C:", "C:\*.*" and "C:\WORKBNC" with the current drive's letter.
  std::string drive_root = "C:\\";
  std::string seed_pattern = "C:\\*.*";
  std::string workbench_prefix = "C:\\WORKBNC";

  // The directory inventory: 128-byte slots in blocks of 65,536 bytes.
  HugeArray inventory;
  uint16_t inventory_block_count = 1;
  uint32_t write_cursor = 0;
  uint32_t read_cursor = 0;
  // The directories listed, and the trees the listing may not enter, by
  // identity: a directory reached twice, through a link, is listed once.
  std::set<FileId> listed_directories;
  std::set<FileId> excluded_trees;

  // The module list and the copies of the current staged module.
  int module_row = 6;
  int module_region_top = 6;
  CursorPosition module_line_position;
  bool module_in_progress = false;
  // Four decimal digits, the least significant first; stops at 9999.
  std::array<char, 4> replaced_count{'0', '0', '0', '0'};
  // The new files this run put in place, each with the staged module it
  // came from: a file reached again by another path is new already.
  std::map<FileId, FileId> placed_copies;

  // The staging walk.
  bool display_driver_seen = false;
  bool display_pass_active = false;
};

}  // namespace vexa
