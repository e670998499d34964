// What happens in a run, told as it happens to whoever watches it: the
// plain and JSON transcripts of an unattended run, and the report of a
// preview. Watching changes nothing: the run does the same with or without
// a watcher. Texts are code page bytes, as the run has them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/disk.h"

namespace vexa {

// What became of a copy of a staged module.
enum class CopyFate : uint8_t {
  kReplaced,     // message 48
  kKept,         // message 47: a read-only copy the operator kept
  kOpenFailed,   // message 55
  kWriteFailed,  // message 56
};

// Why the inventory left a directory out, with everything below it.
enum class LeftOut : uint8_t {
  kStagingArea,
  kBypassedTree,
  kWorkbench,
  kPathTooLong,
  // Listed already: reached again through a link.
  kListedAlready,
  // A link into the staging area, the bypassed tree or the workbench.
  kInExcludedTree,
};

// Where text that came from a file or a typed line (an insertion: a path, a
// module's name, the ServiceTag) stands in a message's finished text, as
// (start, length); the rest is the catalog's own, line breaks and colour
// sequences included.
using InsertedTextSpans = std::span<const std::pair<size_t, size_t>>;

class RunEvents {
 public:
  virtual ~RunEvents() = default;

  // A catalog message (or the disk-full text, 112) written to the screen,
  // as its finished text.
  virtual void MessageShown(int /*message*/, std::string_view /*text*/,
                            InsertedTextSpans /*inserted*/) {}
  // The key (two bytes for a double-byte one) that answered a prompt.
  virtual void Answered(int /*message*/, std::string_view /*answer*/) {}
  // A line typed into a field, without its CR.
  virtual void LineTyped(int /*message*/, std::string_view /*line*/) {}

  // A staged module's copies are about to be looked for on `drive`; in the
  // display pass `shown_as` is DISPLAY.DLL.
  virtual void ModuleStarted(std::string_view /*module*/, std::string_view /*shown_as*/,
                             char /*drive*/) {}
  // A copy found in the inventory, before anything is done with it, with
  // the identity of the file it is.
  virtual void CopyFound(std::string_view /*path*/, bool /*read_only*/, FileId /*id*/) {}
  // What became of it; `reached_again` when it was the very file this
  // module had replaced through another path.
  virtual void CopyFinished(std::string_view /*path*/, CopyFate /*fate*/, bool /*reached_again*/) {}
  virtual void ModuleFinished(std::string_view /*module*/, std::string_view /*shown_as*/,
                              char /*drive*/, bool /*completed*/, int /*replaced*/) {}
  virtual void DirectoryLeftOut(std::string_view /*directory*/, LeftOut /*why*/) {}

  // A service level file's level record updated: its current and previous
  // levels (record offsets 7 to 22) before and after.
  virtual void LevelStamped(std::string_view /*path*/, std::string_view /*before*/,
                            std::string_view /*after*/) {}

  // The run ended with this exit code.
  virtual void Ended(int /*code*/) {}
};

}  // namespace vexa
