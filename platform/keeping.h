// What a run keeps so that --undo can put the machine back as it was: the
// old file of every copy it replaces, kept under a hidden name beside the
// copy (a second name of the same file, so that no byte is copied), the
// bytes a service level file had where the run writes into it, and the
// times of every directory before the run first changed it, all described
// in the manifest (keeping_manifest.h) in the machine directory. Only the
// last run's are kept: the first change of a run drops what the run before
// it kept. Keeping never costs a run its work: where it would leave a drive
// too little room, it stops there and says so in the manifest.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_calls.h"
#include "platform/host_replacement.h"
#include "platform/keeping_manifest.h"

namespace vexa::host {

class DriveMap;

// Opens the directory at `place` again, as an O_PATH descriptor, confined
// to its drive.
Os<Fd> OpenKeptPlace(DriveMap& map, const keeping::Place& place);

// Opens a file to read it without stamping its last access, where the
// host lets the program ask for that; `flags` may add O_NOFOLLOW.
Os<Fd> OpenToRead(int dir, const char* name, int flags = 0);

class Keeper {
 public:
  // `machine_dir` (a descriptor the caller keeps open) holds the manifest;
  // `map` reaches the drives.
  Keeper(int machine_dir, DriveMap& map);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // A new file is about to be made in `dir`, the directory at `place`
  // where a copy really lives: the run's keeping begins if it has not (the
  // manifest is started and the run before's kept files are dropped), and
  // the directory's times are noted before its first change.
  void BeforeNewFile(const keeping::Place& place, int dir);

  // The new file `file` of the copy `dos_path`, written in full (`new_size`
  // bytes of CRC-32 `new_crc`), is about to be renamed over its old file:
  // the old file is kept and the change noted in the manifest, which is
  // flushed by Flush() before the rename. Returns the change's number (0
  // when keeping has stopped for the whole run).
  uint32_t KeepOld(const keeping::Place& place, const NewFile& file, std::string_view dos_path,
                   uint64_t new_size, uint32_t new_crc);
  // Puts every change noted so far on the disk: once for a batch of
  // renames.
  void Flush();
  // The new file of change `number` never took its old file's place: the
  // kept name in `dir` goes.
  void Withdraw(uint32_t number, int dir);
  // The file system `device` has too little room for the next new copy:
  // keeping stops there, and what was kept there is given back. True when
  // any room was given back.
  bool ReleaseRoom(uint64_t device);

  // `bytes` are about to be written at `offset` into the file open as
  // `reader` (which reads it; its position is left anywhere), which lives
  // in `dir` at `place` under the host name `name`: what stood there, and
  // the file's attributes, mode and times, are noted and flushed first.
  void BeforeWriteInPlace(const keeping::Place& place, int dir, std::string_view name,
                          std::string_view dos_path, int reader, uint64_t offset,
                          std::string_view bytes);

  // The run has ended with `code`: the manifest says so.
  void Finish(int code);

 private:
  struct Kept {
    uint32_t number;
    uint64_t device;
    keeping::Place place;
    std::string keep;
  };

  // Starts the manifest, once: false when keeping is off for the run.
  bool Begin();
  void Append(const std::string& line);
  // The times of `dir` before its first change, as a manifest line; empty
  // when they are noted already or cannot be read.
  std::string NoteDirectory(const keeping::Place& place, int dir);
  // The old file, copied under the name `keep` where no second name can be
  // given: false when it could not be; `full` when the disk had no room.
  bool CopyOld(const NewFile& file, const std::string& keep, bool& full);

  int machine_dir_;
  DriveMap& map_;
  int64_t started_ = 0;
  std::string token_;
  Fd manifest_;
  bool begun_ = false;
  // The manifest cannot be written: nothing more is kept in this run.
  bool broken_ = false;
  bool unflushed_ = false;
  uint32_t next_number_ = 1;
  std::set<std::pair<uint64_t, uint64_t>> noted_;
  std::set<uint64_t> stopped_;  // file systems where keeping has stopped
  std::vector<Kept> kept_;      // this run's kept files, not given back
  std::vector<char> buffer_;
};

}  // namespace vexa::host
