// The run's disk as the phases see it: every call goes to the real disk,
// and first gives the console a moment to bring the terminal up to date.
// The long stretches of work (listing a drive, copying modules) are disk
// calls from end to end, so a module line written just before one shows
// while it runs, not only at the next wait. When the screen has not
// changed, the moment costs one comparison.
#pragma once

#include "platform/console.h"
#include "platform/forwarding_disk.h"

namespace vexa {

class ProgressDisk final : public ForwardingDisk {
 public:
  // Only keeps the references: `console` may still be under construction.
  ProgressDisk(Disk& disk, Console& console) : ForwardingDisk(disk), console_(console) {}

 protected:
  void Before() override { console_.KeepUp(); }

 private:
  Console& console_;
};

}  // namespace vexa
