#include "platform/directory_watch.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cstring>

namespace vexa::host {

namespace {

// Every change to the names a directory holds, or to the directory itself.
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirectoryWatch::DirectoryWatch() {
  // Without inotify (out of instances, or a kernel without it) every
  // lookup looks again, as it must.
  if (auto fd = os::InotifyInit()) notify_ = std::move(*fd);
}

void DirectoryWatch::Forget(const std::string& key) {
  known_.erase(key);
  const std::string below = key + "/";
  for (auto it = known_.lower_bound(below); it != known_.end() && it->first.starts_with(below);) {
    it = known_.erase(it);
  }
}

void DirectoryWatch::ForgetDrive(char drive) {
  const std::string prefix{drive, ':'};
  for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.starts_with(prefix);) {
    it = known_.erase(it);
  }
}

void DirectoryWatch::TakeReports() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    auto got = os::Read(notify_.get(), buffer, sizeof buffer);
    if (!got || *got == 0) return;  // EAGAIN: nothing reported
    for (size_t at = 0; at + sizeof(inotify_event) <= *got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += sizeof(inotify_event) + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        // Reports were lost: nothing can be trusted.
        known_.clear();
        continue;
      }
      const auto watched = paths_of_watch_.find(event.wd);
      if (watched == paths_of_watch_.end()) continue;
      const std::string name =
          event.len == 0 ? std::string() : std::string(buffer + at - event.len);
      for (const std::string& key : watched->second) {
        if (name.empty()) {
          // The directory itself moved or went: nothing below it holds.
          Forget(key);
        } else {
          // An entry of it changed: its names, and every path through
          // that entry.
          known_.erase(key);
          Forget(key + "/" + name);
        }
      }
      if (event.mask & IN_IGNORED) paths_of_watch_.erase(watched);
    }
  }
}

const std::vector<EntryName>* DirectoryWatch::Known(const std::string& key) {
  if (!enabled()) return nullptr;
  TakeReports();
  const auto it = known_.find(key);
  if (it == known_.end() || !it->second.names) return nullptr;
  return it->second.names.get();
}

bool DirectoryWatch::Watch(int dir, const std::string& key) {
  if (!enabled()) return false;
  auto watch = os::InotifyAddWatch(notify_.get(), ProcPath(dir), kChanges);
  if (!watch) return false;
  auto& paths = paths_of_watch_[*watch];
  if (std::find(paths.begin(), paths.end(), key) == paths.end()) paths.push_back(key);
  known_.insert_or_assign(key, Listing{*watch, nullptr});
  return true;
}

void DirectoryWatch::Keep(const std::string& key, std::vector<EntryName> names) {
  // A report since the watch began has forgotten it: what was read may be
  // old already.
  TakeReports();
  const auto it = known_.find(key);
  if (it == known_.end()) return;
  it->second.names = std::make_shared<const std::vector<EntryName>>(std::move(names));
}

}  // namespace vexa::host
