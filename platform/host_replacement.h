// The new file that takes an existing file's place: made beside it, where
// the old file really lives, given everything the old file has beyond its
// bytes and times once its data is written, and renamed over it in one
// step. The old file is never changed, so whatever ends the program, the
// file at that name is the old one or the new one, with its attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_calls.h"
#include "platform/host_stamps.h"

namespace vexa::host {

// The name a new file has beside the file `host_name` while it has one: a
// hidden name no search shows, which also tells the next run that a file
// of that name left behind by a killed run is its own to remove. A user's
// file cannot have it by chance: it carries a check of the name.
std::string NewFileName(std::string_view host_name);
// Whether a host name is one of the program's new files, which no search,
// listing or lookup shows.
bool IsNewFileName(std::string_view host_name);

class NewFile {
 public:
  // Makes the new file in `dir`, the directory where the old file `old`
  // really lives under the host name `name`. Without `unnamed` (file
  // systems that cannot make a file without a name, such as FAT) it gets
  // its hidden name at once.
  static Os<NewFile> Create(Fd dir, std::string name, Object old, bool unnamed);
  // Makes a file that is to hold a copy of `old`, under the hidden name
  // `hidden` beside it, which must be free: how an old file is kept where
  // the file system has no hard links.
  static Os<NewFile> CreateNamed(Fd dir, std::string name, std::string hidden, Object old);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { Discard(); }

  int fd() const { return fd_.get(); }
  // The directory the new file is in, the old file's host name there, and
  // the old file as it was found.
  int dir() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  const Object& old() const { return old_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // The program set the new file's creation stamp itself, so the old
  // file's does not come along.
  void set_own_creation() { own_creation_ = true; }

  // Gives the new file the old file's owner and group, extended attributes
  // (its DOS attributes among them), permission bits, ACL and file
  // capabilities, in that order and after its data: a change of owner
  // clears file capabilities and the set-user-ID bit, a write clears
  // capabilities too, and a read-only mode keeps anyone whom permission
  // bits stop from setting a user's attributes. What the directory would
  // have handed down (a default ACL) does not stay.
  Os<void> TakeOver();

  // Renames the new file over the old one, which must still be the file it
  // was made for; a read-only one only with `read_only_allowed`. The new
  // file has no other name afterwards.
  Os<void> Commit(bool read_only_allowed);

  // Leaves the new file under its hidden name, where it stays.
  void Keep() { named_ = false; }

 private:
  NewFile() = default;
  // Throws the new file away; an unnamed one goes with its descriptor.
  void Discard();
  // Gives an unnamed new file its hidden name.
  Os<void> Name();
  // Takes `temp_` for the new file, removing a file of the program's own
  // left there by a killed run; a name taken by anything else is left
  // alone and another one chosen.
  template <typename Make>
  Os<void> TakeName(Make make);

  Fd fd_;
  Fd dir_;
  std::string name_;  // the old file's host name in dir_
  std::string temp_;  // the new file's name while it has one
  bool named_ = false;
  bool fixed_name_ = false;  // temp_ is given, and no other name will do
  bool own_creation_ = false;
  Object old_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace vexa::host
